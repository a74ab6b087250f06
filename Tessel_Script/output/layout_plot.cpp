#include "output/layout_plot.hpp"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "output/bitmap_font.hpp"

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

// What a drawing area shows besides its pixels, for a figure's scale bar and title.
struct Drawing {
  Picture picture;
  Frame frame;
  std::size_t outside = 0;  // finite events outside the frame
  // Density: the largest smoothed density, and how many pixels one event's
  // dot covers. Colour: the values at the two ends of the scale.
  double most = 0;
  int dot_pixels = 1;
  float colour_low = 0, colour_high = 1;
};

void check_frame(const Frame& f) {
  const bool finite = std::isfinite(f.x_min) && std::isfinite(f.x_max) && std::isfinite(f.y_min) &&
                      std::isfinite(f.y_max);
  if (!finite || !(f.x_max > f.x_min) || !(f.y_max > f.y_min)) {
    throw std::invalid_argument("a picture's frame needs finite bounds with x_min < x_max and y_min < y_max");
  }
}

Drawing draw(const tessel::FloatMatrix& layout, const std::vector<float>* colour, const PlotOptions& options) {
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
  Range xr = padded(x_low, x_high), yr = padded(y_low, y_high);
  if (options.frame) {
    check_frame(*options.frame);
    xr = {options.frame->x_min, options.frame->x_max};
    yr = {options.frame->y_min, options.frame->y_max};
  }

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
  std::size_t outside = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const float x = layout(r, 0), y = layout(r, 1);
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    if (x < xr.low || x > xr.high || y < yr.low || y > yr.high) {
      ++outside;
      continue;
    }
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
  int dot_pixels = 0;
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) dot_pixels += dx * dx + dy * dy <= radius * radius ? 1 : 0;
  }
  return {std::move(picture), Frame{xr.low, xr.high, yr.low, yr.high}, outside, most, dot_pixels, colour_low,
          colour_high};
}

// Ticks at whole multiples of 1, 2 or 5 times a power of ten, about `wanted`
// of them over the range.
double tick_step(double range, int wanted) {
  const double raw = range / wanted;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / magnitude;
  return (f < 1.5 ? 1.0 : f < 3.0 ? 2.0 : f < 7.0 ? 5.0 : 10.0) * magnitude;
}

// A tick value with as many decimals as its step needs ("-0" shown as "0").
std::string tick_label(double value, double step) {
  const int decimals = std::clamp(static_cast<int>(-std::floor(std::log10(step) + 1e-9)), 0, 9);
  if (std::abs(value) < step * 1e-6) value = 0;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::vector<double> ticks(double low, double high, double step) {
  std::vector<double> out;
  for (double k = std::ceil(low / step - 1e-9); k * step <= high + step * 1e-9; k += 1) out.push_back(k * step);
  return out;
}

constexpr std::array<std::uint8_t, 3> ink{40, 40, 40};
constexpr std::array<std::uint8_t, 3> rule_grey{150, 150, 150};

void fill(Picture& p, int x0, int y0, int x1, int y1, std::array<std::uint8_t, 3> c) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, p.width);
  y1 = std::min(y1, p.height);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      std::copy(c.begin(), c.end(), p.rgb.begin() + (static_cast<std::ptrdiff_t>(y) * p.width + x) * 3);
    }
  }
}

// Text with its top left corner at (x, y); what falls outside the picture is cut.
void text_at(Picture& p, int x, int y, std::string_view text, int scale, std::array<std::uint8_t, 3> c) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    const auto& rows = glyph(text[i]);
    for (int gy = 0; gy < glyph_height; ++gy) {
      for (int gx = 0; gx < glyph_width; ++gx) {
        if ((rows[gy] >> (glyph_width - 1 - gx)) & 1) {
          fill(p, x + gx * scale, y + gy * scale, x + (gx + 1) * scale, y + (gy + 1) * scale, c);
        }
      }
    }
    x += glyph_advance * scale;
  }
}

// "1234567" as "1,234,567".
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

Picture render_layout(const tessel::FloatMatrix& layout, const std::vector<float>* colour,
                      const PlotOptions& options) {
  return draw(layout, colour, options).picture;
}

Frame map_frame(const tessel::FloatMatrix& layout) {
  if (layout.cols() < 2) {
    throw std::invalid_argument("a picture needs two layout columns, the layout has " +
                                std::to_string(layout.cols()));
  }
  double x_low = INFINITY, x_high = -INFINITY, y_low = INFINITY, y_high = -INFINITY;
  for (std::size_t r = 0; r < layout.rows(); ++r) {
    const float x = layout(r, 0), y = layout(r, 1);
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    x_low = std::min<double>(x_low, x);
    x_high = std::max<double>(x_high, x);
    y_low = std::min<double>(y_low, y);
    y_high = std::max<double>(y_high, y);
  }
  if (!(x_high >= x_low)) throw std::invalid_argument("the layout has no point with finite coordinates to draw");
  const auto widen = [](double low, double high, double& out_low, double& out_high) {
    if (!(high > low)) {
      low -= 1;
      high += 1;
    }
    const double margin = 0.04 * (high - low);
    low -= margin;
    high += margin;
    const double step = tick_step(high - low, 6);
    out_low = std::floor(low / step) * step;
    out_high = std::ceil(high / step) * step;
  };
  Frame f;
  widen(x_low, x_high, f.x_min, f.x_max);
  widen(y_low, y_high, f.y_min, f.y_max);
  return f;
}

Picture render_figure(const tessel::FloatMatrix& layout, const std::vector<float>* colour,
                      const PlotOptions& options, const FigureText& text) {
  const Drawing d = draw(layout, colour, options);
  const int s = 2;  // text magnification
  const int line = glyph_height * s;
  const int w = d.picture.width, h = d.picture.height;
  const double x_step = tick_step(d.frame.x_max - d.frame.x_min, 6);
  const double y_step = tick_step(d.frame.y_max - d.frame.y_min, 6);
  const std::vector<double> x_ticks = ticks(d.frame.x_min, d.frame.x_max, x_step);
  const std::vector<double> y_ticks = ticks(d.frame.y_min, d.frame.y_max, y_step);

  // The scale bar: its tick values and where they sit along it (0 at the
  // bottom, 1 at the top), on the scale the drawing used.
  std::vector<std::pair<double, std::string>> bar_ticks;
  std::string bar_label;
  if (colour) {
    bar_label = text.colour_label;
    if (d.colour_high > d.colour_low) {
      const double step = tick_step(d.colour_high - d.colour_low, 5);
      for (double v : ticks(d.colour_low, d.colour_high, step)) {
        bar_ticks.emplace_back((v - d.colour_low) / (d.colour_high - d.colour_low), tick_label(v, step));
      }
    }
  } else {
    bar_label = "events / pixel";
    // Shading runs from 0.15 (a lone event) to 1 of the ramp by log(1 + density);
    // a density of v events per pixel is v times the pixels of one event's dot.
    const double log_most = std::log1p(d.most);
    if (log_most > 0) {
      for (double v = 1e-4; v * d.dot_pixels <= d.most * (1 + 1e-9); v *= 10) {
        const double t = std::log1p(v * d.dot_pixels) / log_most;
        if (t < 0.04) continue;  // too close to the bottom to be read apart from it
        bar_ticks.emplace_back(0.15 + 0.85 * t, tick_label(v, v));
      }
    }
  }

  int y_label_width = 0;
  for (double v : y_ticks) y_label_width = std::max(y_label_width, text_width(tick_label(v, y_step), s));
  int bar_label_width = 0;
  for (const auto& t : bar_ticks) bar_label_width = std::max(bar_label_width, text_width(t.second, s));
  const int tick = 8, gap = 6;
  const int left = 16 + y_label_width + gap + tick;
  const int top = 12 + line + 14 + line + 10;  // title, then the y axis' name
  const int bar_gap = 30, bar_width = 22;
  const int right = bar_gap + bar_width + tick / 2 + gap + std::max(bar_label_width, 0) + 16;
  const int bottom = tick + gap + line + 12 + line + 14;
  int width = left + w + right;
  std::string title = text.title;
  if (options.frame && d.outside > 0) title += " (" + grouped(d.outside) + " outside the frame)";
  width = std::max({width, 16 + text_width(title, s) + 16, left + w + bar_gap + text_width(bar_label, s) + 16});
  const int height = top + h + bottom;

  Picture fig{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3, 255)};
  for (int y = 0; y < h; ++y) {
    std::copy_n(d.picture.rgb.begin() + static_cast<std::ptrdiff_t>(y) * w * 3, w * 3,
                fig.rgb.begin() + (static_cast<std::ptrdiff_t>(top + y) * width + left) * 3);
  }
  // The drawing area's border, just outside it, so no event is covered.
  fill(fig, left - 1, top - 1, left + w + 1, top, rule_grey);
  fill(fig, left - 1, top + h, left + w + 1, top + h + 1, rule_grey);
  fill(fig, left - 1, top - 1, left, top + h + 1, rule_grey);
  fill(fig, left + w, top - 1, left + w + 1, top + h + 1, rule_grey);

  const double sx = (w - 1) / (d.frame.x_max - d.frame.x_min), sy = (h - 1) / (d.frame.y_max - d.frame.y_min);
  for (double v : x_ticks) {
    const int px = left + static_cast<int>(std::lround((v - d.frame.x_min) * sx));
    fill(fig, px, top + h + 1, px + 2, top + h + 1 + tick, ink);
    const std::string label = tick_label(v, x_step);
    text_at(fig, px + 1 - text_width(label, s) / 2, top + h + 1 + tick + gap, label, s, ink);
  }
  for (double v : y_ticks) {
    const int py = top + (h - 1) - static_cast<int>(std::lround((v - d.frame.y_min) * sy));
    fill(fig, left - 1 - tick, py, left - 1, py + 2, ink);
    const std::string label = tick_label(v, y_step);
    text_at(fig, left - 1 - tick - gap - text_width(label, s), py + 1 - line / 2, label, s, ink);
  }
  text_at(fig, left + w / 2 - text_width(text.x_label, s) / 2, top + h + 1 + tick + gap + line + 12, text.x_label, s,
          ink);
  text_at(fig, left, top - 10 - line, text.y_label, s, ink);
  text_at(fig, 16, 12, title, s, ink);

  // The scale bar beside the drawing area, as tall as it, low values at the bottom.
  const int bx = left + w + bar_gap;
  for (int y = 0; y < h; ++y) {
    const double t = 1.0 - static_cast<double>(y) / std::max(h - 1, 1);
    fill(fig, bx, top + y, bx + bar_width, top + y + 1, ramp(t));
  }
  text_at(fig, bx, top - 10 - line, bar_label, s, ink);
  for (const auto& [t, label] : bar_ticks) {
    const int py = top + (h - 1) - static_cast<int>(std::lround(std::clamp(t, 0.0, 1.0) * (h - 1)));
    fill(fig, bx + bar_width, py, bx + bar_width + tick / 2, py + 2, ink);
    text_at(fig, bx + bar_width + tick / 2 + gap, py + 1 - line / 2, label, s, ink);
  }
  return fig;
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
                       const PlotOptions& options, const FigureText* text) {
  tessel::OutputFile file(path, "the picture");
  write_layout_plot(file, layout, colour, options, text);
  file.commit();
}

void write_layout_plot(tessel::OutputFile& file, const tessel::FloatMatrix& layout, const std::vector<float>* colour,
                       const PlotOptions& options, const FigureText* text) {
  const std::vector<std::uint8_t> bytes =
      encode_png(text ? render_figure(layout, colour, options, *text) : render_layout(layout, colour, options));
  file.write(bytes.data(), bytes.size());
}

}  // namespace tessel_script
