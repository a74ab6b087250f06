// Layout pictures: decoded back from the PNG bytes, points land where the
// layout puts them, density and colour modes shade as documented, and the
// file appears only when complete.
#include "output/layout_plot.hpp"

#include <png.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using tessel_script::Picture;

Picture decode(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) throw std::runtime_error(image.message);
  image.format = PNG_FORMAT_RGB;
  Picture p{static_cast<int>(image.width), static_cast<int>(image.height),
            std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) throw std::runtime_error(image.message);
  return p;
}

bool white(const Picture& p, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * p.width + x) * 3;
  return p.rgb[at] == 255 && p.rgb[at + 1] == 255 && p.rgb[at + 2] == 255;
}

int brightness(const Picture& p, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * p.width + x) * 3;
  return p.rgb[at] + p.rgb[at + 1] + p.rgb[at + 2];
}

// Two clusters, bottom left and top right; the second much denser.
tessel::FloatMatrix two_clusters(std::size_t sparse, std::size_t dense) {
  tessel::FloatMatrix layout(sparse + dense, 2);
  for (std::size_t r = 0; r < sparse + dense; ++r) {
    const bool second = r >= sparse;
    layout(r, 0) = (second ? 10.0f : 0.0f) + 0.001f * static_cast<float>(r % 7);
    layout(r, 1) = (second ? 10.0f : 0.0f) + 0.001f * static_cast<float>(r % 5);
  }
  return layout;
}

TEST(LayoutPlot, DensityShadingPlacesPointsAndMarksDenseRegions) {
  const auto layout = two_clusters(20, 2000);
  const Picture p = decode(tessel_script::encode_png(tessel_script::render_layout(layout, nullptr, {200, 100})));
  ASSERT_EQ(p.width, 200);
  ASSERT_EQ(p.height, 100);
  // y grows upwards: the first cluster sits bottom left, the second top right.
  EXPECT_FALSE(white(p, 6, 96));
  EXPECT_FALSE(white(p, 193, 3));
  EXPECT_TRUE(white(p, 100, 50));
  EXPECT_TRUE(white(p, 193, 96));
  // Denser pixels are lighter on this scale (dark blue to yellow).
  EXPECT_GT(brightness(p, 193, 3), brightness(p, 6, 96));
}

TEST(LayoutPlot, ColourModeFollowsTheChannelNotTheDensity) {
  const auto layout = two_clusters(1000, 1000);
  std::vector<float> channel(2000);
  for (std::size_t r = 0; r < 2000; ++r) channel[r] = r < 1000 ? 5.0f : -5.0f;
  channel[3] = 1e30f;  // one extreme event must not flatten the scale
  channel[4] = NAN;
  const Picture p = decode(tessel_script::encode_png(tessel_script::render_layout(layout, &channel, {100, 100})));
  EXPECT_GT(brightness(p, 3, 96), brightness(p, 96, 3));
}

TEST(LayoutPlot, RefusesWhatCannotBeDrawn) {
  tessel::FloatMatrix one_column(3, 1);
  tessel::FloatMatrix no_finite(2, 2);
  no_finite(0, 0) = NAN;
  no_finite(1, 1) = INFINITY;
  std::vector<float> short_channel(1);
  const auto layout = two_clusters(2, 2);
  EXPECT_THROW(tessel_script::render_layout(one_column), std::invalid_argument);
  EXPECT_THAT([&] { tessel_script::render_layout(no_finite); },
              testing::ThrowsMessage<std::invalid_argument>(testing::HasSubstr("no point with finite coordinates")));
  EXPECT_THROW(tessel_script::render_layout(layout, &short_channel), std::invalid_argument);
  EXPECT_THROW(tessel_script::render_layout(layout, nullptr, {8, 100}), std::invalid_argument);
  // A single point or a line still draws (the empty range is widened).
  tessel::FloatMatrix single(1, 2);
  EXPECT_EQ(tessel_script::render_layout(single, nullptr, {16, 16}).rgb.size(), 16u * 16u * 3u);
}

TEST(LayoutPlot, FileAppearsOnlyWhenComplete) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("tessel_plot_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path path = folder / "map.png";
  std::ofstream(path) << "keep me";
  // A failure (here: no point to draw) leaves the earlier file as it was.
  tessel::FloatMatrix bad(1, 2);
  bad(0, 0) = NAN;
  EXPECT_THROW(tessel_script::write_layout_plot(path.string(), bad), std::invalid_argument);
  std::ifstream kept(path);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
  tessel_script::write_layout_plot(path.string(), two_clusters(10, 10));
  std::ifstream png(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>());
  EXPECT_EQ(decode(bytes).width, 1000);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_THROW(tessel_script::write_layout_plot((folder / "missing" / "x.png").string(), two_clusters(2, 2)),
               std::runtime_error);
  fs::remove_all(folder);
}

}  // namespace
