// Pictures of a layout: every event a point, shaded by how many events share
// its pixel, or coloured by one measurement, written as a PNG file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tessel/matrix.hpp>
#include <tessel/output_file.hpp>

namespace tessel_script {

struct PlotOptions {
  int width = 1000;   // pixels, 16 to 8192
  int height = 1000;  // pixels, 16 to 8192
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
// point, a colour vector of another length, or a size out of range.
Picture render_layout(const tessel::FloatMatrix& layout, const std::vector<float>* colour = nullptr,
                      const PlotOptions& options = {});

// The picture as the bytes of a PNG file.
std::vector<std::uint8_t> encode_png(const Picture& picture);

// Renders and writes the PNG to `path`, appearing only once complete (a
// failure leaves an existing file as it was).
void write_layout_plot(const std::string& path, const tessel::FloatMatrix& layout,
                       const std::vector<float>* colour = nullptr, const PlotOptions& options = {});

// The same PNG into `file`, left for the caller to commit.
void write_layout_plot(tessel::OutputFile& file, const tessel::FloatMatrix& layout,
                       const std::vector<float>* colour = nullptr, const PlotOptions& options = {});

}  // namespace tessel_script
