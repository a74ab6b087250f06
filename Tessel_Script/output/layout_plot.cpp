#include "output/layout_plot.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include <tessel/output_file.hpp>

namespace tessel_script {

namespace {

// Dark blue through teal and green to yellow: lightness rises along the scale,
// so dense regions and high values stand out on white and in grey print.
constexpr std::array<std::array<float, 3>, 6> ramp_stops{{
    {38, 30, 110}, {44, 90, 170}, {30, 145, 165}, {60, 185, 115}, {170, 215, 60}, {250, 230, 35}}};

std::array<std::uint8_t, 3> ramp(double t) {
  t = std::clamp(t, 0.0, 1.0) * (ramp_stops.size() - 1);
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(t), ramp_stops.size() - 2);
  const double f = t - static_cast<double>(k);
  std::array<std::uint8_t, 3> c{};
  for (int i = 0; i < 3; ++i) {
    c[i] = static_cast<std::uint8_t>(std::lround(ramp_stops[k][i] * (1 - f) + ramp_stops[k + 1][i] * f));
  }
  return c;
}

struct Range {
  double low = 0, high = 0;
};

Range padded(double low, double high) {
  if (!(high > low)) {
    low -= 1;
    high += 1;
  }
  const double margin = 0.03 * (high - low);
  return {low - margin, high + margin};
}

// Counts averaged over a (2 radius + 1)^2 box, as two running sums.
std::vector<float> smoothed(const std::vector<std::uint32_t>& count, int w, int h, int radius) {
  std::vector<float> across(count.size()), out(count.size());
  for (int y = 0; y < h; ++y) {
    const std::uint32_t* row = count.data() + static_cast<std::size_t>(y) * w;
    double running = 0;
    for (int x = -radius; x < w; ++x) {
      if (x + radius < w) running += row[x + radius];
      if (x - radius - 1 >= 0) running -= row[x - radius - 1];
      if (x >= 0) across[static_cast<std::size_t>(y) * w + x] = static_cast<float>(running);
    }
  }
  const float area = static_cast<float>((2 * radius + 1) * (2 * radius + 1));
  for (int x = 0; x < w; ++x) {
    double running = 0;
    for (int y = -radius; y < h; ++y) {
      if (y + radius < h) running += across[static_cast<std::size_t>(y + radius) * w + x];
      if (y - radius - 1 >= 0) running -= across[static_cast<std::size_t>(y - radius - 1) * w + x];
      if (y >= 0) out[static_cast<std::size_t>(y) * w + x] = static_cast<float>(running) / area;
    }
  }
  return out;
}

}  // namespace

Picture render_layout(const tessel::FloatMatrix& layout, const std::vector<float>* colour,
                      const PlotOptions& options) {
  if (layout.cols() < 2) {
    throw std::invalid_argument("a picture needs two layout columns, the layout has " +
                                std::to_string(layout.cols()));
  }
  if (options.width < 16 || options.width > 8192 || options.height < 16 || options.height > 8192) {
    throw std::invalid_argument("the picture size must be 16 to 8192 pixels each way, not " +
                                std::to_string(options.width) + " x " + std::to_string(options.height));
  }
  const std::size_t n = layout.rows();
  if (colour && colour->size() != n) {
    throw std::invalid_argument("the colour channel has " + std::to_string(colour->size()) + " values for " +
                                std::to_string(n) + " events");
  }
  double x_low = INFINITY, x_high = -INFINITY, y_low = INFINITY, y_high = -INFINITY;
  std::size_t finite = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const float x = layout(r, 0), y = layout(r, 1);
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    ++finite;
    x_low = std::min<double>(x_low, x);
    x_high = std::max<double>(x_high, x);
    y_low = std::min<double>(y_low, y);
    y_high = std::max<double>(y_high, y);
  }
  if (finite == 0) throw std::invalid_argument("the layout has no point with finite coordinates to draw");
  const Range xr = padded(x_low, x_high), yr = padded(y_low, y_high);

  // Sparse layouts get bigger dots so that a few thousand events still show.
  const int w = options.width, h = options.height;
  const double room = std::sqrt(static_cast<double>(w) * h / static_cast<double>(finite));
  const int radius = std::clamp(static_cast<int>(room * 0.15), 0, 3);

  float colour_low = 0, colour_high = 1;
  if (colour) {
    std::vector<float> sorted;
    sorted.reserve(n);
    for (float v : *colour) {
      if (std::isfinite(v)) sorted.push_back(v);
    }
    if (!sorted.empty()) {
      const auto at = [&](double q) {
        auto k = sorted.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(sorted.size() - 1));
        std::nth_element(sorted.begin(), k, sorted.end());
        return *k;
      };
      colour_low = at(0.01);
      colour_high = at(0.99);
    }
  }

  std::vector<std::uint32_t> count(static_cast<std::size_t>(w) * h, 0);
  std::vector<double> sum(colour ? count.size() : 0, 0.0);
  const double sx = (w - 1) / (xr.high - xr.low), sy = (h - 1) / (yr.high - yr.low);
  for (std::size_t r = 0; r < n; ++r) {
    const float x = layout(r, 0), y = layout(r, 1);
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    const int px = static_cast<int>(std::lround((x - xr.low) * sx));
    const int py = (h - 1) - static_cast<int>(std::lround((y - yr.low) * sy));
    double value = 0;
    if (colour) {
      const float v = (*colour)[r];
      value = (std::isfinite(v) && colour_high > colour_low) ? (v - colour_low) / (colour_high - colour_low) : 0.0;
      value = std::clamp(value, 0.0, 1.0);
    }
    for (int dy = -radius; dy <= radius; ++dy) {
      const int yy = py + dy;
      if (yy < 0 || yy >= h) continue;
      for (int dx = -radius; dx <= radius; ++dx) {
        const int xx = px + dx;
        if (xx < 0 || xx >= w || dx * dx + dy * dy > radius * radius) continue;
        const std::size_t at = static_cast<std::size_t>(yy) * w + xx;
        ++count[at];
        if (colour) sum[at] += value;
      }
    }
  }

  // Shade by the events around a pixel, not in it alone: at a few events per
  // pixel the raw counts are mostly 1 and would show no structure.
  const std::vector<float> density = colour ? std::vector<float>() : smoothed(count, w, h, std::max(2, w / 150));
  const float most = colour ? 0.0f : *std::max_element(density.begin(), density.end());
  const double log_most = std::log1p(static_cast<double>(most));
  Picture picture{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3, 255)};
  for (std::size_t at = 0; at < count.size(); ++at) {
    if (count[at] == 0) continue;
    const double t = colour ? sum[at] / count[at] : (log_most > 0 ? std::log1p(density[at]) / log_most : 1.0);
    const auto c = ramp(colour ? t : 0.15 + 0.85 * t);  // the lightest single events stay visible
    std::copy(c.begin(), c.end(), picture.rgb.begin() + static_cast<std::ptrdiff_t>(at * 3));
  }
  return picture;
}

std::vector<std::uint8_t> encode_png(const Picture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, picture.rgb.data(), 0, nullptr)) {
    throw std::runtime_error(std::string("cannot encode the picture: ") + image.message);
  }
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, picture.rgb.data(), 0, nullptr)) {
    throw std::runtime_error(std::string("cannot encode the picture: ") + image.message);
  }
  bytes.resize(size);
  return bytes;
}

void write_layout_plot(const std::string& path, const tessel::FloatMatrix& layout, const std::vector<float>* colour,
                       const PlotOptions& options) {
  const std::vector<std::uint8_t> bytes = encode_png(render_layout(layout, colour, options));
  tessel::OutputFile file(path, "the picture");
  file.write(bytes.data(), bytes.size());
  file.commit();
}

void write_layout_plot(tessel::OutputFile& file, const tessel::FloatMatrix& layout, const std::vector<float>* colour,
                       const PlotOptions& options) {
  const std::vector<std::uint8_t> bytes = encode_png(render_layout(layout, colour, options));
  file.write(bytes.data(), bytes.size());
}

}  // namespace tessel_script
