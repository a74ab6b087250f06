// The FCS reader: HEADER, then TEXT, then the layout TEXT gives, then DATA.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <tessel/fcs.hpp>
#include <tessel/text.hpp>

#include "fcs/fcs_input.hpp"
#include "fcs/fcs_layout.hpp"
#include "fcs/fcs_text.hpp"
#include "fcs/fcs_values.hpp"

namespace tessel {

namespace {

using namespace tessel::fcs;

constexpr std::size_t header_bytes = 58;

struct Segment {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;  // inclusive
  bool present() const { return !(begin == 0 && end == 0); }
  std::uint64_t length() const { return end - begin + 1; }
};

bool overlap_beyond_one_byte(const Segment& a, const Segment& b) {
  if (!a.present() || !b.present()) return false;
  const std::uint64_t lo = std::max(a.begin, b.begin);
  const std::uint64_t hi = std::min(a.end, b.end);
  return lo < hi;  // lo == hi: the one shared byte some instruments write
}

std::string segment_text(const char* name, const Segment& s) {
  return std::string(name) + " (bytes " + std::to_string(s.begin) + "-" + std::to_string(s.end) + ")";
}

// ---------------------------------------------------------------------------
// HEADER: the version and the segment offsets. A field of blanks or 0 is a
// segment the HEADER does not place (one beyond its 8 digits is placed by TEXT).

struct Header {
  std::string version;
  Segment text, data, analysis;
};

std::uint64_t header_offset(std::string_view header, std::size_t at, const char* what) {
  const std::string_view field = header.substr(at, 8);
  if (trimmed(field, blanks).empty()) return 0;
  auto value = whole_number(field);
  if (!value) {
    malformed("HEADER bytes " + std::to_string(at) + "-" + std::to_string(at + 7) + " (" + what + ") hold " +
              quoted_text(field) + ", which is not an offset");
  }
  return *value;
}

Header read_header(Input& input) {
  char bytes[header_bytes];
  const auto size = input.size();
  if ((size && *size < header_bytes) || !input.read_at(0, bytes, header_bytes)) {
    malformed("the file is truncated: its HEADER needs " + std::to_string(header_bytes) + " bytes" +
              (size ? ", the file has " + std::to_string(*size) : std::string()));
  }
  const std::string_view header(bytes, header_bytes);
  if (!looks_like_fcs(header)) malformed("it does not start with FCS2.0, FCS3.0, FCS3.1 or FCS3.2");
  Header h;
  h.version = std::string(header.substr(0, 6));
  h.text = {header_offset(header, 10, "TEXT start"), header_offset(header, 18, "TEXT end")};
  h.data = {header_offset(header, 26, "DATA start"), header_offset(header, 34, "DATA end")};
  h.analysis = {header_offset(header, 42, "ANALYSIS start"), header_offset(header, 50, "ANALYSIS end")};
  return h;
}

// ---------------------------------------------------------------------------
// TEXT: placed by the HEADER, read and cut into keywords.

Text read_text(Input& input, Header& h) {
  Segment& segment = h.text;
  const auto size = input.size();
  if (segment.begin < header_bytes || segment.end < segment.begin) {
    malformed("HEADER places " + segment_text("TEXT", segment) + " outside the file after the HEADER");
  }
  if (size && segment.end >= *size) {
    // One byte past the end is the known overshoot; the byte is not there.
    if (segment.end > *size) {
      malformed("HEADER places " + segment_text("TEXT", segment) + " past the end of the file (" +
                std::to_string(*size) + " bytes)");
    }
    segment.end = *size - 1;
  }
  // Checked before TEXT is parsed, which would otherwise stumble on DATA bytes.
  if (overlap_beyond_one_byte(segment, h.data)) {
    malformed(segment_text("TEXT", segment) + " and " + segment_text("DATA", h.data) + " overlap");
  }
  const std::uint64_t length = segment.length();
  if (length > std::numeric_limits<std::size_t>::max() / 2) {
    malformed("HEADER places " + segment_text("TEXT", segment) + ", longer than any TEXT");
  }
  // Without a known file size TEXT grows piece by piece, so a wrong length in
  // the HEADER costs no more memory than the bytes that are really there.
  std::string bytes;
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t piece = size ? static_cast<std::size_t>(length)
                                   : static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1 << 16));
    bytes.resize(static_cast<std::size_t>(done) + piece);
    if (!input.read_at(segment.begin + done, bytes.data() + done, piece)) {
      malformed("the file is truncated: it ends inside " + segment_text("TEXT", segment));
    }
    done += piece;
  }
  return parse_text(bytes, segment.begin);
}

std::uint64_t text_offset(const Text& text, const std::string& name) {
  const std::string& value = text.required(name);
  auto number = whole_number(value);
  if (!number) malformed("keyword " + keyword_text(name, value) + " is not a byte offset");
  return *number;
}

// DATA and ANALYSIS offsets: the HEADER gives 0 when they do not fit its 8
// digits, and TEXT may lack them (FCS 2.0); the two must agree where both
// give DATA. Returns whether TEXT gives DATA's.
bool place_segments_from_text(Header& h, const Text& text) {
  if (!h.analysis.present() && text.find("$BEGINANALYSIS") && text.find("$ENDANALYSIS")) {
    // Only checked for overlaps, so an offset that is not a number is left alone.
    const auto begin = whole_number(*text.find("$BEGINANALYSIS"));
    const auto end = whole_number(*text.find("$ENDANALYSIS"));
    if (begin && end && *end >= *begin) h.analysis = {*begin, *end};
  }
  const bool text_has_data = text.find("$BEGINDATA") && text.find("$ENDDATA");
  if (!text_has_data) return false;
  const Segment from_text{text_offset(text, "$BEGINDATA"), text_offset(text, "$ENDDATA")};
  if (!h.data.present()) {
    h.data = from_text;
  } else if (from_text.present() && (from_text.begin != h.data.begin || from_text.end != h.data.end)) {
    malformed("HEADER gives " + segment_text("DATA", h.data) + " but TEXT gives $BEGINDATA " +
              std::to_string(from_text.begin) + " and $ENDDATA " + std::to_string(from_text.end));
  }
  return true;
}

void check_segments(const Header& h, bool text_has_data) {
  const Segment& data = h.data;
  if (!data.present()) {
    malformed(text_has_data ? "TEXT gives $BEGINDATA 0 and $ENDDATA 0: the file holds no events"
                            : "neither HEADER nor TEXT gives the DATA offsets ($BEGINDATA, $ENDDATA)");
  }
  if (data.end < data.begin || data.begin < header_bytes) {
    malformed(segment_text("DATA", data) + " is not a segment after the HEADER");
  }
  if (overlap_beyond_one_byte(h.text, data)) {
    malformed(segment_text("TEXT", h.text) + " and " + segment_text("DATA", data) + " overlap");
  }
  if (h.analysis.present() &&
      (overlap_beyond_one_byte(h.analysis, data) || overlap_beyond_one_byte(h.analysis, h.text))) {
    malformed(segment_text("ANALYSIS", h.analysis) + " overlaps TEXT or DATA");
  }
}

void read_channel_names(const Text& text, const std::string& version, std::size_t channels, FcsData& data) {
  const bool version_2 = version == "FCS2.0";
  for (std::size_t c = 0; c < channels; ++c) {
    const std::string n_name = channel_keyword(c, "N");
    const std::string* name = text.find(n_name);
    if (!name && !version_2) malformed("the required keyword " + n_name + " is missing from TEXT");
    data.names.push_back(name ? *name : std::string(1, 'P').append(std::to_string(c + 1)));
    const std::string* marker = text.find(channel_keyword(c, "S"));
    data.markers.push_back(marker ? *marker : std::string());
  }
}

// The events DATA holds: $TOT, which DATA must have room for, or (FCS 2.0
// without $TOT) as many whole events as fit. Checks the segments on the way,
// in the order their faults are reported.
std::uint64_t event_count(const Text& text, const Header& h, bool text_has_data, const DataLayout& layout,
                          std::optional<std::uint64_t> size, std::vector<std::string>& warnings) {
  const bool version_2 = h.version == "FCS2.0";
  std::optional<std::uint64_t> tot;
  if (const std::string* tot_value = text.find("$TOT")) {
    tot = whole_number(*tot_value);
    if (!tot) malformed("keyword " + keyword_text("$TOT", *tot_value) + " is not an event count");
    if (*tot == 0) malformed("keyword " + keyword_text("$TOT", *tot_value) + ": the file holds no events");
  } else if (!version_2) {
    malformed("the required keyword $TOT is missing from TEXT");
  }
  check_segments(h, text_has_data);
  const Segment& data = h.data;
  const std::size_t bytes_per_event = layout.bytes_per_event;
  const std::size_t channels = layout.channels.size();
  const std::uint64_t data_length = data.length();
  if (!tot && data_length % bytes_per_event != 0) {
    malformed("$TOT is missing and " + segment_text("DATA", data) + " is not a whole number of " +
              std::to_string(bytes_per_event) + "-byte events");
  }
  const std::uint64_t events = tot ? *tot : data_length / bytes_per_event;
  if (events > data_length / bytes_per_event) {
    malformed("$TOT " + std::to_string(events) + " events of " + std::to_string(bytes_per_event) + " bytes ($PAR " +
              std::to_string(channels) + ") need " +
              (events > std::numeric_limits<std::uint64_t>::max() / bytes_per_event
                   ? std::string("more bytes than any file holds")
                   : std::to_string(events * bytes_per_event) + " bytes") +
              ", but " + segment_text("DATA", data) + " holds " + std::to_string(data_length));
  }
  const std::uint64_t needed = events * bytes_per_event;
  if (size && data.begin + needed > *size) {
    malformed("the file is truncated: " + segment_text("DATA", data) + " needs " + std::to_string(needed) +
              " bytes from byte " + std::to_string(data.begin) + ", the file has " + std::to_string(*size));
  }
  if (size && data.end > *size) {
    malformed(segment_text("DATA", data) + " ends past the end of the file (" + std::to_string(*size) + " bytes)");
  }
  // One spare byte at the end of DATA is the known overshoot of some
  // instruments and not worth a line.
  if (data_length > needed + 1) {
    warnings.push_back("FCS file: " + segment_text("DATA", data) + " holds " + std::to_string(data_length - needed) +
                       " bytes after the " + std::to_string(events) + " events of $TOT; they are not read");
  }
  if (events > std::numeric_limits<std::size_t>::max() / std::max<std::size_t>(channels * 8, 1)) {
    malformed("keyword $TOT '" + std::to_string(events) + "' is more events than this machine can hold");
  }
  return events;
}

// Parts of the file this reader leaves alone, said so.
void note_unread_parts(const Text& text, std::vector<std::string>& warnings) {
  if (const std::string* next = text.find("$NEXTDATA")) {
    const auto offset = whole_number(*next);
    if (!offset) malformed("keyword " + keyword_text("$NEXTDATA", *next) + " is not a byte offset");
    if (*offset != 0) {
      warnings.push_back("FCS file: it holds more than one data set ($NEXTDATA " + std::to_string(*offset) +
                         "); only the first is read");
    }
  }
  if (const std::string* stext = text.find("$BEGINSTEXT")) {
    const auto begin = whole_number(*stext);
    const std::string* stext_end = text.find("$ENDSTEXT");
    const auto end = stext_end ? whole_number(*stext_end) : std::optional<std::uint64_t>(0);
    if (begin && end && (*begin != 0 || *end != 0)) {
      warnings.push_back("FCS file: the supplemental TEXT (bytes " + std::to_string(*begin) + "-" +
                         std::to_string(*end) + ") is not read");
    }
  }
}

FcsData read(Input& input) {
  FcsData data;
  Header h = read_header(input);
  data.version = h.version;
  Text text = read_text(input, h);
  data.warnings = std::move(text.warnings);
  const bool text_has_data = place_segments_from_text(h, text);

  DataLayout layout = data_format(text, h.version);
  read_channel_names(text, h.version, layout.channel_count, data);
  add_channel_layouts(text, layout, data.warnings);
  const std::uint64_t events = event_count(text, h, text_has_data, layout, input.size(), data.warnings);
  note_unread_parts(text, data.warnings);

  data.events = static_cast<std::size_t>(events);
  data.double_precision = layout.needs_double;
  const std::size_t channels = layout.channels.size();
  if (layout.needs_double) {
    data.double_values = Matrix<double>(data.events, channels, read_values<double>(input, h.data.begin, data.events, layout));
  } else {
    data.float_values = Matrix<float>(data.events, channels, read_values<float>(input, h.data.begin, data.events, layout));
  }
  data.keywords = std::move(text.keywords);
  return data;
}

}  // namespace

std::optional<std::string> FcsData::keyword(std::string_view name) const {
  const std::string key = upper(trimmed(name, blanks));
  for (const FcsKeyword& k : keywords) {
    if (upper(trimmed(k.name, blanks)) == key) return k.value;
  }
  return std::nullopt;
}

std::vector<double> channel_ranges(const FcsData& data) {
  std::vector<double> ranges(data.channels(), 0.0);
  for (std::size_t c = 0; c < ranges.size(); ++c) {
    const auto range = data.keyword(channel_keyword(c, "R"));
    const auto value = range ? real_number(*range) : std::nullopt;
    if (value && *value > 0) ranges[c] = *value;
  }
  return ranges;
}

bool looks_like_fcs(std::string_view first_bytes) {
  const std::string_view start = first_bytes.substr(0, 6);
  return start == "FCS2.0" || start == "FCS3.0" || start == "FCS3.1" || start == "FCS3.2";
}

bool is_fcs_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char start[6];
  std::size_t have = 0;
  while (have < sizeof start) {
    const ssize_t got = ::read(fd, start + have, sizeof start - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return looks_like_fcs(std::string_view(start, have));
}

FcsData read_fcs(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read the input file '" + path + "': " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    throw std::runtime_error("cannot read the input file '" + path + "': " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) throw std::runtime_error("cannot read the input file '" + path + "': it is a folder");
  if (S_ISREG(st.st_mode)) {
    FileInput input(fd, path, static_cast<std::uint64_t>(st.st_size));
    return read(input);
  }
  FdSource source(fd, path);
  StreamInput input(source);
  return read(input);
}

FcsData read_fcs(ByteSource& source) {
  StreamInput input(source);
  return read(input);
}

FcsData read_fcs_bytes(std::string_view bytes) {
  MemoryInput input(bytes);
  return read(input);
}

}  // namespace tessel
