// Pictures of a layout: every event a point, shaded by how many events share
// its pixel, or coloured by one measurement, written as a PNG file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tessel/matrix.hpp>
#include <tessel/output_file.hpp>

namespace tessel_script {

// The part of the layout a picture shows, in layout units.
struct Frame {
  double x_min = 0, x_max = 1, y_min = 0, y_max = 1;
};

struct PlotOptions {
  int width = 1000;   // pixels of the drawing area, 16 to 8192
  int height = 1000;  // pixels of the drawing area, 16 to 8192
  // Shown as given, so that pictures of different files drawn with one frame
  // can be laid side by side; events outside it are left out (and counted in
  // a figure's title). Unset: the layout's own extent with a small margin.
  std::optional<Frame> frame = std::nullopt;
};

// Texts of a figure: the title (an event count is the caller's to add) and
// the names of the two axes; the colour scale's name where the picture is
// coloured by a channel.
struct FigureText {
  std::string title;
  std::string x_label = "x";
  std::string y_label = "y";
  std::string colour_label;
};

// An RGB image, rows top to bottom.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3
};

// Draws the first two layout columns (x to the right, y upwards). Without
// `colour` each pixel is shaded by the logarithm of the number of events in
// it; with `colour` (one value per event) by the mean value of its events,
// the scale spanning the 1st to the 99th percentile so a few extreme events
// do not wash out the rest. Rows with a non-finite coordinate are left out;
// non-finite colour values count as the scale's low end. Throws
// std::invalid_argument for a layout of fewer than two columns, no finite
// point, a colour vector of another length, a size out of range, or a frame
// that is empty or not finite.
Picture render_layout(const tessel::FloatMatrix& layout, const std::vector<float>* colour = nullptr,
                      const PlotOptions& options = {});

// The frame for every picture drawn on one map: the extent of the map's
// finite points with a margin of 4 % each way, widened outwards to the step of
// its axis ticks (1, 2 or 5 times a power of ten, about six per axis). Throws
// std::invalid_argument for a layout of fewer than two columns or no finite point.
Frame map_frame(const tessel::FloatMatrix& layout);

// The picture of render_layout inside a figure a reader can compare with
// others: the drawing area framed, its axes in layout units with ticks and
// labels, the title above it, and a scale bar on its right (events per pixel
// on the density's logarithmic scale, or the colour channel's values). The
// figure is larger than the drawing area by its margins. Same refusals as
// render_layout.
Picture render_figure(const tessel::FloatMatrix& layout, const std::vector<float>* colour,
                      const PlotOptions& options, const FigureText& text);

// The picture as the bytes of a PNG file.
std::vector<std::uint8_t> encode_png(const Picture& picture);

// Renders and writes the PNG to `path`, appearing only once complete (a
// failure leaves an existing file as it was): the bare drawing area, or with
// `text` the whole figure.
void write_layout_plot(const std::string& path, const tessel::FloatMatrix& layout,
                       const std::vector<float>* colour = nullptr, const PlotOptions& options = {},
                       const FigureText* text = nullptr);

// The same PNG into `file`, left for the caller to commit.
void write_layout_plot(tessel::OutputFile& file, const tessel::FloatMatrix& layout,
                       const std::vector<float>* colour = nullptr, const PlotOptions& options = {},
                       const FigureText* text = nullptr);

}  // namespace tessel_script
