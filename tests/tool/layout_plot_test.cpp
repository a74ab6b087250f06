// Layout pictures: decoded back from the PNG bytes, points land where the
// layout puts them, density and colour modes shade as documented, and the
// file appears only when complete.
#include "output/layout_plot.hpp"

#include "output/bitmap_font.hpp"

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

namespace {

using tessel_script::Frame;
using tessel_script::PlotOptions;

tessel::FloatMatrix points(std::initializer_list<std::pair<float, float>> xy) {
  tessel::FloatMatrix layout(xy.size(), 2);
  std::size_t r = 0;
  for (const auto& [x, y] : xy) {
    layout(r, 0) = x;
    layout(r++, 1) = y;
  }
  return layout;
}

std::vector<std::pair<int, int>> coloured_pixels(const Picture& p) {
  std::vector<std::pair<int, int>> found;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      if (!white(p, x, y)) found.emplace_back(x, y);
    }
  }
  return found;
}

}  // namespace

TEST(LayoutPlot, AGivenFrameFixesWhereAnEventLandsWhateverElseIsDrawn) {
  PlotOptions options{101, 101, Frame{0, 10, 0, 10}};
  // The same event beside a tight cluster, or beside an outlier far off.
  const Picture tight = tessel_script::render_layout(points({{5, 5}}), nullptr, options);
  const Picture spread = tessel_script::render_layout(points({{5, 5}, {400, -300}}), nullptr, options);
  const auto pixels = coloured_pixels(tight);
  ASSERT_FALSE(pixels.empty());
  EXPECT_EQ(pixels, coloured_pixels(spread));  // the outlier is left out, nothing moved
  // (5, 5) is the middle of a 0..10 frame 101 pixels wide: pixel (50, 50).
  for (const auto& [x, y] : pixels) {
    EXPECT_LE(std::abs(x - 50), 3);
    EXPECT_LE(std::abs(y - 50), 3);
  }
  // Without a frame each layout fills the picture: the event moves.
  EXPECT_NE(coloured_pixels(tessel_script::render_layout(points({{5, 5}, {400, -300}}), nullptr, {101, 101})),
            pixels);
  for (const Frame bad : {Frame{1, 1, 0, 1}, Frame{0, 1, 2, 1}, Frame{0, NAN, 0, 1}, Frame{-INFINITY, 0, 0, 1}}) {
    EXPECT_THROW(tessel_script::render_layout(points({{0, 0}}), nullptr, {64, 64, bad}), std::invalid_argument);
  }
}

TEST(LayoutPlot, MapFrameHoldsEveryPointWithAMarginAndEndsOnTicks) {
  const tessel::FloatMatrix cases[] = {
      points({{0.3f, 2.0f}, {9.7f, 2.5f}}),           // flat in y
      points({{1, 1}, {1, 1}}),                       // one place
      points({{-1234.5f, 0.001f}, {80000, 0.0042f}}),  // large and small ranges
      points({{3, 4}, {NAN, 7}, {5, INFINITY}, {4, 6}}),  // non-finite rows ignored
  };
  for (const auto& layout : cases) {
    const Frame f = tessel_script::map_frame(layout);
    const auto check = [](double low, double high, double min, double max) {
      const double span = std::max(max - min, 2.0 * (max == min));
      EXPECT_LE(low, min - 0.04 * span * 0.999);
      EXPECT_GE(high, max + 0.04 * span * 0.999);
      EXPECT_LT(high - low, 3 * (span * 1.08) + 1e-12);  // widened to a tick, not far beyond
      // Both ends whole multiples of one tick step of 1, 2 or 5 times a power of ten.
      bool on_ticks = false;
      for (int e = -6; e <= 6 && !on_ticks; ++e) {
        for (double m : {1.0, 2.0, 5.0}) {
          const double step = m * std::pow(10.0, e), n = (high - low) / step;
          const auto whole = [&](double v) { return std::abs(v / step - std::round(v / step)) < 1e-6; };
          if (n >= 3 && n <= 15 && whole(low) && whole(high)) on_ticks = true;
        }
      }
      EXPECT_TRUE(on_ticks) << low << " " << high;
    };
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    for (std::size_t r = 0; r < layout.rows(); ++r) {
      if (!std::isfinite(layout(r, 0)) || !std::isfinite(layout(r, 1))) continue;
      x0 = std::min<double>(x0, layout(r, 0));
      x1 = std::max<double>(x1, layout(r, 0));
      y0 = std::min<double>(y0, layout(r, 1));
      y1 = std::max<double>(y1, layout(r, 1));
    }
    check(f.x_min, f.x_max, x0, x1);
    check(f.y_min, f.y_max, y0, y1);
  }
  EXPECT_THROW(tessel_script::map_frame(points({{NAN, 1}})), std::invalid_argument);
}

TEST(LayoutPlot, FigureHoldsTheDrawingUnchangedWithTextAxesAndScaleBar) {
  const tessel::FloatMatrix layout = two_clusters(40, 400);
  const PlotOptions options{200, 120, Frame{-2, 12, -2, 12}};
  const Picture drawing = tessel_script::render_layout(layout, nullptr, options);
  const tessel_script::FigureText text{"file.fcs, 440 events", "Tessel_1", "Tessel_2", ""};
  const Picture fig = tessel_script::render_figure(layout, nullptr, options, text);
  ASSERT_GT(fig.width, drawing.width);
  ASSERT_GT(fig.height, drawing.height);
  // The drawing sits in the figure pixel for pixel.
  int found_x = -1, found_y = -1;
  for (int oy = 0; oy + drawing.height <= fig.height && found_x < 0; ++oy) {
    for (int ox = 0; ox + drawing.width <= fig.width && found_x < 0; ++ox) {
      bool same = true;
      for (int y = 0; y < drawing.height && same; ++y) {
        same = std::equal(drawing.rgb.begin() + static_cast<std::ptrdiff_t>(y) * drawing.width * 3,
                          drawing.rgb.begin() + static_cast<std::ptrdiff_t>(y + 1) * drawing.width * 3,
                          fig.rgb.begin() + (static_cast<std::ptrdiff_t>(oy + y) * fig.width + ox) * 3);
      }
      if (same) found_x = ox, found_y = oy;
    }
  }
  ASSERT_GE(found_x, 0) << "the drawing is not in the figure unchanged";
  const auto dark_in = [&](int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, fig.height); ++y) {
      for (int x = std::max(x0, 0); x < std::min(x1, fig.width); ++x) n += brightness(fig, x, y) < 200 ? 1 : 0;
    }
    return n;
  };
  EXPECT_GT(dark_in(0, 0, fig.width, found_y), 50) << "no title";
  EXPECT_GT(dark_in(0, found_y, found_x, found_y + drawing.height), 30) << "no y tick labels";
  EXPECT_GT(dark_in(found_x, found_y + drawing.height + 2, found_x + drawing.width, fig.height), 30)
      << "no x tick labels";
  // The scale bar: right of the drawing, a column whose colour brightens upwards.
  const int bar_x = found_x + drawing.width + 40;
  EXPECT_LT(brightness(fig, bar_x, found_y + drawing.height - 1), brightness(fig, bar_x, found_y));
}

TEST(BitmapFont, EveryPrintableCharacterHasItsOwnGlyphAndOthersShowAsQuestionMarks) {
  for (int a = 33; a < 127; ++a) {
    EXPECT_NE(tessel_script::glyph(static_cast<char>(a)), tessel_script::glyph(' ')) << static_cast<char>(a);
    for (int b = a + 1; b < 127; ++b) {
      EXPECT_NE(tessel_script::glyph(static_cast<char>(a)), tessel_script::glyph(static_cast<char>(b)))
          << static_cast<char>(a) << " and " << static_cast<char>(b);
    }
  }
  EXPECT_EQ(tessel_script::glyph('\t'), tessel_script::glyph('?'));
  EXPECT_EQ(tessel_script::glyph('\xc3'), tessel_script::glyph('?'));
  // "µs" is two characters on the picture, as wide as "?s".
  EXPECT_EQ(tessel_script::text_width("\xc2\xb5s", 2), tessel_script::text_width("?s", 2));
  EXPECT_EQ(tessel_script::text_width("", 2), 0);
}
