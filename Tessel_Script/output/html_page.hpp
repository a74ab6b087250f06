// The interactive page of a layout: one self-contained HTML file (the viewer
// built into the tool) with the run's data written into it, opened from disk
// with no network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tessel/matrix.hpp>
#include <tessel/output_file.hpp>

namespace tessel_script {

// The most events one page carries; a larger file is shown by a seeded
// subsample of this many.
inline constexpr std::size_t page_event_limit = 2'000'000;

// The seed of the subsample when the run has none, so that pages of one
// input repeat.
inline constexpr std::uint64_t default_page_seed = 1;

// The rows (0-based, increasing) a page of `events` events shows: all of them
// up to `limit`, else a seeded subsample of `limit`.
std::vector<std::size_t> page_rows(std::size_t events, std::uint64_t seed, std::size_t limit = page_event_limit);

struct PageChannel {
  std::string label;      // "name (marker)" as the user knows the channel
  bool embedded = false;  // one of the channels the layout was made from
};

struct PageContent {
  std::string title;                      // shown on the page (the input's file name)
  std::vector<std::string> layout_names;  // the layout columns as the tool writes them
  std::size_t file_events = 0;            // events in the input
  std::vector<std::size_t> rows;          // shown events, 0-based rows of the input, increasing
  std::uint64_t seed = 0;                 // the subsample's seed (when rows are fewer than file_events)
  std::vector<PageChannel> channels;      // every channel of the input
  tessel::FloatMatrix values;             // rows.size() x channels.size(), on the run's scale
};

// Little-endian 16-bit codes of one channel: code = round((v - lo) / (hi - lo)
// * 65534) with lo and hi the least and greatest finite value; 65535 stands
// for a value that is not finite.
struct QuantisedChannel {
  double lo = 0.0;
  double hi = 0.0;
  std::vector<std::uint16_t> codes;
};
QuantisedChannel quantise_channel(const tessel::FloatMatrix& values, std::size_t column);

// The page as bytes: `page_template` with the content and the first two
// columns of `layout` (all input rows; the shown rows are taken from it)
// written in at its marker. Throws std::invalid_argument for a layout of
// fewer than two columns or of another row count, values of another shape,
// rows out of order or out of range, and a template without its marker.
void write_page(std::string_view page_template, const PageContent& content, const tessel::FloatMatrix& layout,
                const std::function<void(std::string_view)>& sink);

// The page written to `path` through the library's output file (appearing
// only once complete), with the template built into the tool.
void write_html_page(const std::string& path, const PageContent& content, const tessel::FloatMatrix& layout);

// The same page into `file`, left for the caller to commit.
void write_html_page(tessel::OutputFile& file, const PageContent& content, const tessel::FloatMatrix& layout);

// The template built into the tool.
std::string_view built_in_page_template();

}  // namespace tessel_script
