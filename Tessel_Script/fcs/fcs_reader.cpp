#include "fcs/fcs_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <tessel/huge_pages.hpp>

#include "escaped_text.hpp"

namespace tessel_script {

namespace {

constexpr std::size_t header_bytes = 58;

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Digits only (blanks around them allowed); nullopt otherwise or on overflow.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A decimal number as FCS writers give ranges and amplification ("1024",
// "262144.0", "4.0", "1E5"); nullopt when the text is not one.
std::optional<double> real_number(std::string_view text) {
  text = trimmed(text);
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
  // strtod also takes hexadecimal and "inf"/"nan" texts; a range is decimal.
  if (copy.find_first_of("xXnN") != std::string::npos) return std::nullopt;
  return value;
}

[[noreturn]] void malformed(const std::string& message) { throw std::invalid_argument("FCS file: " + message); }

std::string keyword_text(std::string_view name, std::string_view value) {
  return escaped_text(name) + " " + quoted_text(value);
}

// ---------------------------------------------------------------------------
// Where the bytes come from: at offsets (a regular file, bytes in memory) or
// front to back (a pipe, any ByteSource).

class Input {
 public:
  virtual ~Input() = default;
  // Fills n bytes from `offset`; false when the file ends first.
  virtual bool read_at(std::uint64_t offset, char* destination, std::size_t n) = 0;
  // The file's size in bytes, nullopt when unknown until its end.
  virtual std::optional<std::uint64_t> size() const = 0;
};

class FileInput : public Input {
 public:
  FileInput(int fd, std::string path, std::uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  bool read_at(std::uint64_t offset, char* destination, std::size_t n) override {
    while (n > 0) {
      const ssize_t got = ::pread(fd_, destination, n, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("cannot read the input file '" + path_ + "': " + std::strerror(errno));
      }
      if (got == 0) return false;
      destination += got;
      offset += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  std::optional<std::uint64_t> size() const override { return size_; }

 private:
  int fd_;
  std::string path_;
  std::uint64_t size_;
};

class MemoryInput : public Input {
 public:
  explicit MemoryInput(std::string_view bytes) : bytes_(bytes) {}
  bool read_at(std::uint64_t offset, char* destination, std::size_t n) override {
    if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
    std::memcpy(destination, bytes_.data() + offset, n);
    return true;
  }
  std::optional<std::uint64_t> size() const override { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

class StreamInput : public Input {
 public:
  explicit StreamInput(ByteSource& source) : source_(source) {
    if (const std::size_t hint = source.size_hint()) size_ = hint;
  }
  bool read_at(std::uint64_t offset, char* destination, std::size_t n) override {
    if (offset < position_) {
      malformed("its segments are not in file order (byte " + std::to_string(offset) + " is needed after byte " +
                std::to_string(position_) + "), which only a file that can be read at offsets allows");
    }
    char scratch[1 << 14];
    while (position_ < offset) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scratch, offset - position_));
      const std::size_t got = source_.read(scratch, want);
      if (got == 0) return false;
      position_ += got;
    }
    while (n > 0) {
      const std::size_t got = source_.read(destination, n);
      if (got == 0) return false;
      destination += got;
      n -= got;
      position_ += got;
    }
    return true;
  }
  std::optional<std::uint64_t> size() const override { return size_; }

 private:
  ByteSource& source_;
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> size_;
};

class FdSource : public ByteSource {
 public:
  FdSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::size_t read(char* destination, std::size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_, destination, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) {
        throw std::runtime_error("cannot read the input file '" + path_ + "': " + std::strerror(errno));
      }
    }
  }

 private:
  int fd_;
  std::string path_;
};

// ---------------------------------------------------------------------------
// TEXT segment.

struct Text {
  std::vector<FcsKeyword> keywords;
  std::unordered_map<std::string, std::size_t> index;  // upper-case name -> keywords[i]
  std::vector<std::string> warnings;

  const std::string* find(std::string_view name) const {
    auto it = index.find(upper(name));
    return it == index.end() ? nullptr : &keywords[it->second].value;
  }
  const std::string& required(const std::string& name) const {
    if (const std::string* value = find(name)) return *value;
    malformed("the required keyword " + name + " is missing from TEXT");
  }
};

void add_keyword(Text& text, std::string name, std::string value) {
  const std::string key = upper(trimmed(name));
  auto [it, added] = text.index.emplace(key, text.keywords.size());
  if (added) {
    text.keywords.push_back({std::move(name), std::move(value)});
    return;
  }
  const FcsKeyword& first = text.keywords[it->second];
  if (first.value == value) return;
  if (!key.empty() && key[0] == '$') {
    malformed("TEXT gives keyword " + escaped_text(name) + " twice with different values (" +
              quoted_text(first.value) + " and " + quoted_text(value) + ")");
  }
  text.warnings.push_back("FCS file: TEXT gives keyword " + escaped_text(name) + " twice; the first value " +
                          quoted_text(first.value) + " is kept, " + quoted_text(value) + " is not");
}

// Keyword/value pairs between delimiters; a doubled delimiter stands for one
// delimiter byte inside a keyword or value.
Text parse_text(std::string_view segment, std::uint64_t segment_offset) {
  Text text;
  if (segment.empty()) malformed("TEXT is empty");
  const char delimiter = segment[0];
  std::vector<std::string> tokens;
  bool last_terminated = true;
  std::size_t i = 1;
  while (i < segment.size()) {
    std::string token;
    std::size_t j = i;
    bool terminated = false;
    while (j < segment.size()) {
      if (segment[j] == delimiter) {
        if (j + 1 < segment.size() && segment[j + 1] == delimiter) {
          token += delimiter;
          j += 2;
          continue;
        }
        terminated = true;
        break;
      }
      token += segment[j];
      ++j;
    }
    if (token.empty() && terminated) {
      malformed("TEXT has an empty keyword or value at byte " + std::to_string(segment_offset + j));
    }
    tokens.push_back(std::move(token));
    last_terminated = terminated;
    i = j + 1;
  }
  if (tokens.size() % 2 == 1) {
    // Some instruments count one byte too many into TEXT, or pad it after the
    // last delimiter; such a stray unterminated tail is not a keyword.
    const std::string& tail = tokens.back();
    if (!last_terminated && (tail.size() <= 1 || trimmed(tail).empty())) {
      tokens.pop_back();
    } else {
      malformed("TEXT ends with keyword " + quoted_text(tail) + " that has no value");
    }
  }
  for (std::size_t k = 0; k < tokens.size(); k += 2) add_keyword(text, std::move(tokens[k]), std::move(tokens[k + 1]));
  return text;
}

// ---------------------------------------------------------------------------
// Layout of the data.

struct Segment {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;  // inclusive
  bool present() const { return !(begin == 0 && end == 0); }
};

enum class ValueType { f32, f64, integer };

struct ChannelLayout {
  unsigned bytes = 0;           // per value
  std::uint64_t mask = 0;       // integer data: bits kept
  double log_decades = 0;       // $PnE f1: 0 for linear values
  double log_offset = 1;        // $PnE f2
  double range = 0;             // $PnR
};

std::uint64_t header_offset(std::string_view header, std::size_t at, const char* what) {
  const std::string_view field = header.substr(at, 8);
  if (trimmed(field).empty()) return 0;
  auto value = whole_number(field);
  if (!value) {
    malformed("HEADER bytes " + std::to_string(at) + "-" + std::to_string(at + 7) + " (" + what + ") hold " +
              quoted_text(field) + ", which is not an offset");
  }
  return *value;
}

std::uint64_t text_offset(const Text& text, const std::string& name) {
  const std::string& value = text.required(name);
  auto number = whole_number(value);
  if (!number) malformed("keyword " + keyword_text(name, value) + " is not a byte offset");
  return *number;
}

std::string channel_keyword(std::size_t channel, char letter) {
  return "$P" + std::to_string(channel + 1) + letter;
}

// Smallest k with 2^k >= range (64 when no such k below 64).
unsigned bits_for_range(double range) {
  unsigned k = 0;
  while (k < 64 && std::ldexp(1.0, static_cast<int>(k)) < range) ++k;
  return k;
}

// The bytes per value each channel uses, its mask and its amplification.
std::vector<ChannelLayout> channel_layouts(const Text& text, std::size_t channels, ValueType type,
                                           bool& needs_double, std::vector<std::string>& warnings) {
  std::vector<ChannelLayout> layouts(channels);
  needs_double = type == ValueType::f64;
  for (std::size_t c = 0; c < channels; ++c) {
    ChannelLayout& L = layouts[c];
    const std::string b_name = channel_keyword(c, 'B');
    const std::string& b_value = text.required(b_name);
    const auto bits = whole_number(b_value);
    if (!bits) malformed("keyword " + keyword_text(b_name, b_value) + " is not a number of bits");
    const char* expected = type == ValueType::f32 ? "32" : type == ValueType::f64 ? "64" : nullptr;
    if (expected && *bits != std::stoul(expected)) {
      malformed("keyword " + keyword_text(b_name, b_value) + " does not match $DATATYPE " +
                (type == ValueType::f32 ? "F" : "D") + ", which needs " + expected + " bits");
    }
    if (*bits == 0 || *bits % 8 != 0 || *bits > 64) {
      malformed("keyword " + keyword_text(b_name, b_value) +
                ": integer channels must use a multiple of 8 bits, from 8 to 64");
    }
    L.bytes = static_cast<unsigned>(*bits / 8);
    const std::string r_name = channel_keyword(c, 'R');
    const std::string* r_value = text.find(r_name);
    if (r_value) {
      auto range = real_number(*r_value);
      if (!range || *range < 0) malformed("keyword " + keyword_text(r_name, *r_value) + " is not a range");
      L.range = *range;
    }
    if (type != ValueType::integer) continue;
    if (!r_value) malformed("the required keyword " + r_name + " is missing from TEXT");
    if (L.range < 1) malformed("keyword " + keyword_text(r_name, *r_value) + " is below 1 for integer data");
    // Bits above the range are not part of the value (some instruments put
    // flags there).
    const unsigned kept = std::min<unsigned>(bits_for_range(L.range), static_cast<unsigned>(*bits));
    L.mask = kept >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << kept) - 1;
    if (kept > 24) needs_double = true;
    const std::string e_name = channel_keyword(c, 'E');
    if (const std::string* e_value = text.find(e_name)) {
      const std::string_view e = *e_value;
      const std::size_t comma = e.find(',');
      std::optional<double> f1, f2;
      if (comma != std::string_view::npos) {
        f1 = real_number(e.substr(0, comma));
        f2 = real_number(e.substr(comma + 1));
      }
      if (!f1 || !f2 || *f1 < 0 || *f2 < 0) {
        malformed("keyword " + keyword_text(e_name, *e_value) + " is not an amplification 'decades,offset'");
      }
      if (*f1 > 0) {
        L.log_decades = *f1;
        // An offset of 0 with decades given is read as 1, as older files mean.
        L.log_offset = *f2 > 0 ? *f2 : 1.0;
        needs_double = true;
      }
    }
  }
  if (type != ValueType::integer) {
    for (std::size_t c = 0; c < channels; ++c) {
      const std::string e_name = channel_keyword(c, 'E');
      const std::string* e_value = text.find(e_name);
      if (!e_value) continue;
      const std::string_view e = *e_value;
      const std::size_t comma = e.find(',');
      const auto f1 = comma == std::string_view::npos ? std::nullopt : real_number(e.substr(0, comma));
      if (f1 && *f1 > 0) {
        warnings.push_back("FCS file: keyword " + keyword_text(e_name, *e_value) +
                           " is ignored: floating-point values are stored linear");
      }
    }
  }
  return layouts;
}

// Byte order of the values: true for little-endian.
bool little_endian_order(const Text& text) {
  const std::string& value = text.required("$BYTEORD");
  std::vector<unsigned> order;
  std::string_view rest = value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const auto n = whole_number(rest.substr(0, comma));
    if (!n || *n > 8) {
      order.clear();
      break;
    }
    order.push_back(static_cast<unsigned>(*n));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  const std::size_t n = order.size();
  if (n >= 2) {
    bool ascending = true, descending = true;
    for (std::size_t i = 0; i < n; ++i) {
      ascending = ascending && order[i] == i + 1;
      descending = descending && order[i] == n - i;
    }
    if (ascending) return true;
    if (descending) return false;
  }
  malformed("keyword " + keyword_text("$BYTEORD", value) +
            " is not a supported byte order (1,2,3,4 or 4,3,2,1, or the 2-byte forms 1,2 and 2,1)");
}

// ---------------------------------------------------------------------------
// DATA segment, decoded block by block into the value store.

template <class T>
void decode_block(const unsigned char* bytes, std::size_t events, const std::vector<ChannelLayout>& layouts,
                  ValueType type, bool little, T* out) {
  const std::size_t channels = layouts.size();
  for (std::size_t e = 0; e < events; ++e) {
    for (std::size_t c = 0; c < channels; ++c) {
      const ChannelLayout& L = layouts[c];
      std::uint64_t raw = 0;
      if (little) {
        for (unsigned k = L.bytes; k-- > 0;) raw = (raw << 8) | bytes[k];
      } else {
        for (unsigned k = 0; k < L.bytes; ++k) raw = (raw << 8) | bytes[k];
      }
      bytes += L.bytes;
      double value;
      if (type == ValueType::f32) {
        value = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
      } else if (type == ValueType::f64) {
        value = std::bit_cast<double>(raw);
      } else {
        raw &= L.mask;
        value = static_cast<double>(raw);
        if (L.log_decades > 0) value = std::pow(10.0, L.log_decades * value / L.range) * L.log_offset;
      }
      *out++ = static_cast<T>(value);
    }
  }
}

template <class T>
void byte_swap_values(T* values, std::size_t n) {
  using Word = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  for (std::size_t i = 0; i < n; ++i) {
    Word w;
    std::memcpy(&w, values + i, sizeof w);
    w = sizeof(T) == 4 ? static_cast<Word>(__builtin_bswap32(static_cast<std::uint32_t>(w)))
                       : static_cast<Word>(__builtin_bswap64(static_cast<std::uint64_t>(w)));
    std::memcpy(values + i, &w, sizeof w);
  }
}

template <class T>
std::vector<T> read_values(Input& input, std::uint64_t data_begin, std::size_t events,
                           const std::vector<ChannelLayout>& layouts, ValueType type, bool little,
                           std::size_t bytes_per_event) {
  const std::size_t channels = layouts.size();
  std::vector<T> values;
  // The count is only trusted for memory once the file is known to hold it.
  if (input.size()) {
    values.reserve(events * channels);
    // The first touch of fresh memory costs one page fault per 4 KB page,
    // which for a value store of hundreds of MB outweighs the copying itself.
    tessel::advise_huge_pages(values.data(), values.capacity() * sizeof(T));
  }
  // Values stored as the file stores them are read straight into the store.
  const bool direct = (type == ValueType::f32 && sizeof(T) == 4) || (type == ValueType::f64 && sizeof(T) == 8);
  const bool host_little = std::endian::native == std::endian::little;
  // Blocks of about 1 MB: filled while the freshly zeroed store is in cache.
  const std::size_t block_events = std::max<std::size_t>(1, (std::size_t{1} << 20) / bytes_per_event);
  std::vector<unsigned char> buffer;
  if (!direct) buffer.resize(std::min(block_events, events) * bytes_per_event);
  for (std::size_t done = 0; done < events;) {
    const std::size_t n = std::min(block_events, events - done);
    values.resize((done + n) * channels);
    T* out = values.data() + done * channels;
    const std::uint64_t at = data_begin + static_cast<std::uint64_t>(done) * bytes_per_event;
    char* destination = direct ? reinterpret_cast<char*>(out) : reinterpret_cast<char*>(buffer.data());
    if (!input.read_at(at, destination, n * bytes_per_event)) {
      malformed("the file is truncated: it ends inside DATA, which starts at byte " + std::to_string(data_begin) +
                " and needs " + std::to_string(static_cast<std::uint64_t>(events) * bytes_per_event) +
                " bytes for the " + std::to_string(events) + " events of $TOT");
    }
    if (direct) {
      if (little != host_little) byte_swap_values(out, n * channels);
    } else {
      decode_block(buffer.data(), n, layouts, type, little, out);
    }
    done += n;
  }
  return values;
}

// ---------------------------------------------------------------------------

bool overlap_beyond_one_byte(const Segment& a, const Segment& b) {
  if (!a.present() || !b.present()) return false;
  const std::uint64_t lo = std::max(a.begin, b.begin);
  const std::uint64_t hi = std::min(a.end, b.end);
  return lo < hi;  // lo == hi: the one shared byte some instruments write
}

std::string segment_text(const char* name, const Segment& s) {
  return std::string(name) + " (bytes " + std::to_string(s.begin) + "-" + std::to_string(s.end) + ")";
}

FcsData read(Input& input) {
  FcsData data;
  char header_bytes_read[header_bytes];
  const auto size = input.size();
  if ((size && *size < header_bytes) || !input.read_at(0, header_bytes_read, header_bytes)) {
    malformed("the file is truncated: its HEADER needs " + std::to_string(header_bytes) + " bytes" +
              (size ? ", the file has " + std::to_string(*size) : std::string()));
  }
  const std::string_view header(header_bytes_read, header_bytes);
  if (!looks_like_fcs(header)) malformed("it does not start with FCS2.0, FCS3.0 or FCS3.1");
  data.version = std::string(header.substr(0, 6));

  Segment text_segment{header_offset(header, 10, "TEXT start"), header_offset(header, 18, "TEXT end")};
  Segment data_segment{header_offset(header, 26, "DATA start"), header_offset(header, 34, "DATA end")};
  Segment analysis{header_offset(header, 42, "ANALYSIS start"), header_offset(header, 50, "ANALYSIS end")};

  if (text_segment.begin < header_bytes || text_segment.end < text_segment.begin) {
    malformed("HEADER places " + segment_text("TEXT", text_segment) + " outside the file after the HEADER");
  }
  if (size && text_segment.end >= *size) {
    // One byte past the end is the known overshoot; the byte is not there.
    if (text_segment.end > *size) {
      malformed("HEADER places " + segment_text("TEXT", text_segment) + " past the end of the file (" +
                std::to_string(*size) + " bytes)");
    }
    text_segment.end = *size - 1;
  }
  // Checked before TEXT is parsed, which would otherwise stumble on DATA bytes.
  if (overlap_beyond_one_byte(text_segment, data_segment)) {
    malformed(segment_text("TEXT", text_segment) + " and " + segment_text("DATA", data_segment) + " overlap");
  }
  const std::uint64_t text_length = text_segment.end - text_segment.begin + 1;
  if (text_length > std::numeric_limits<std::size_t>::max() / 2) {
    malformed("HEADER places " + segment_text("TEXT", text_segment) + ", longer than any TEXT");
  }
  // Without a known file size TEXT grows piece by piece, so a wrong length in
  // the HEADER costs no more memory than the bytes that are really there.
  std::string text_bytes;
  for (std::uint64_t done = 0; done < text_length;) {
    const std::size_t piece = size ? static_cast<std::size_t>(text_length)
                                   : static_cast<std::size_t>(std::min<std::uint64_t>(text_length - done, 1 << 16));
    text_bytes.resize(static_cast<std::size_t>(done) + piece);
    if (!input.read_at(text_segment.begin + done, text_bytes.data() + done, piece)) {
      malformed("the file is truncated: it ends inside " + segment_text("TEXT", text_segment));
    }
    done += piece;
  }
  Text text = parse_text(text_bytes, text_segment.begin);
  std::string().swap(text_bytes);
  data.warnings = std::move(text.warnings);

  // DATA offsets: HEADER gives 0 when they do not fit its 8 digits, TEXT may
  // lack them (FCS 2.0); the two must agree where both give them.
  const bool text_has_data = text.find("$BEGINDATA") && text.find("$ENDDATA");
  if (text_has_data) {
    const Segment from_text{text_offset(text, "$BEGINDATA"), text_offset(text, "$ENDDATA")};
    if (!data_segment.present()) {
      data_segment = from_text;
    } else if (from_text.present() &&
               (from_text.begin != data_segment.begin || from_text.end != data_segment.end)) {
      malformed("HEADER gives " + segment_text("DATA", data_segment) + " but TEXT gives $BEGINDATA " +
                std::to_string(from_text.begin) + " and $ENDDATA " + std::to_string(from_text.end));
    }
  }

  const std::string& mode = text.required("$MODE");
  if (upper(trimmed(mode)) != "L") {
    malformed("keyword " + keyword_text("$MODE", mode) + " is not supported: only list mode (L) is read");
  }
  const std::string& datatype = text.required("$DATATYPE");
  const std::string type_name = upper(trimmed(datatype));
  ValueType type;
  if (type_name == "F") {
    type = ValueType::f32;
  } else if (type_name == "D") {
    type = ValueType::f64;
  } else if (type_name == "I") {
    type = ValueType::integer;
  } else if (type_name == "A") {
    malformed("keyword " + keyword_text("$DATATYPE", datatype) +
              " (values as ASCII text) is not supported: only F, D and I are read");
  } else {
    malformed("keyword " + keyword_text("$DATATYPE", datatype) + " is not F, D, I or A");
  }
  const bool little = little_endian_order(text);

  const std::string& par_value = text.required("$PAR");
  const auto par = whole_number(par_value);
  // Every channel needs its own keywords, so $PAR cannot exceed their count.
  if (!par || *par == 0 || *par > text.keywords.size()) {
    malformed("keyword " + keyword_text("$PAR", par_value) + " is not a channel count this TEXT can describe");
  }
  const std::size_t channels = static_cast<std::size_t>(*par);
  const bool version_2 = data.version == "FCS2.0";
  for (std::size_t c = 0; c < channels; ++c) {
    const std::string n_name = channel_keyword(c, 'N');
    const std::string* name = text.find(n_name);
    if (!name && !version_2) malformed("the required keyword " + n_name + " is missing from TEXT");
    data.names.push_back(name ? *name : "P" + std::to_string(c + 1));
    const std::string* marker = text.find(channel_keyword(c, 'S'));
    data.markers.push_back(marker ? *marker : std::string());
  }
  bool needs_double = false;
  const std::vector<ChannelLayout> layouts = channel_layouts(text, channels, type, needs_double, data.warnings);
  std::size_t bytes_per_event = 0;
  for (const ChannelLayout& L : layouts) bytes_per_event += L.bytes;

  std::optional<std::uint64_t> tot;
  if (const std::string* tot_value = text.find("$TOT")) {
    tot = whole_number(*tot_value);
    if (!tot) malformed("keyword " + keyword_text("$TOT", *tot_value) + " is not an event count");
    if (*tot == 0) malformed("keyword " + keyword_text("$TOT", *tot_value) + ": the file holds no events");
  } else if (!version_2) {
    malformed("the required keyword $TOT is missing from TEXT");
  }

  if (!data_segment.present()) {
    malformed(text_has_data ? "TEXT gives $BEGINDATA 0 and $ENDDATA 0: the file holds no events"
                            : "neither HEADER nor TEXT gives the DATA offsets ($BEGINDATA, $ENDDATA)");
  }
  if (data_segment.end < data_segment.begin || data_segment.begin < header_bytes) {
    malformed(segment_text("DATA", data_segment) + " is not a segment after the HEADER");
  }
  if (overlap_beyond_one_byte(text_segment, data_segment)) {
    malformed(segment_text("TEXT", text_segment) + " and " + segment_text("DATA", data_segment) + " overlap");
  }
  if (analysis.present() &&
      (overlap_beyond_one_byte(analysis, data_segment) || overlap_beyond_one_byte(analysis, text_segment))) {
    malformed(segment_text("ANALYSIS", analysis) + " overlaps TEXT or DATA");
  }
  const std::uint64_t data_length = data_segment.end - data_segment.begin + 1;
  if (!tot && data_length % bytes_per_event != 0) {
    malformed("$TOT is missing and " + segment_text("DATA", data_segment) + " is not a whole number of " +
              std::to_string(bytes_per_event) + "-byte events");
  }
  const std::uint64_t events = tot ? *tot : data_length / bytes_per_event;

  if (events > data_length / bytes_per_event) {
    malformed("$TOT " + std::to_string(events) + " events of " + std::to_string(bytes_per_event) + " bytes ($PAR " +
              std::to_string(channels) + ") need " +
              (events > std::numeric_limits<std::uint64_t>::max() / bytes_per_event
                   ? std::string("more bytes than any file holds")
                   : std::to_string(events * bytes_per_event) + " bytes") +
              ", but " + segment_text("DATA", data_segment) + " holds " + std::to_string(data_length));
  }
  const std::uint64_t needed = events * bytes_per_event;
  if (size && data_segment.begin + needed > *size) {
    malformed("the file is truncated: " + segment_text("DATA", data_segment) + " needs " + std::to_string(needed) +
              " bytes from byte " + std::to_string(data_segment.begin) + ", the file has " + std::to_string(*size));
  }
  if (size && data_segment.end > *size) {
    malformed(segment_text("DATA", data_segment) + " ends past the end of the file (" + std::to_string(*size) +
              " bytes)");
  }
  // One spare byte at the end of DATA is the known overshoot of some
  // instruments and not worth a line.
  if (data_length > needed + 1) {
    data.warnings.push_back("FCS file: " + segment_text("DATA", data_segment) + " holds " +
                            std::to_string(data_length - needed) + " bytes after the " + std::to_string(events) +
                            " events of $TOT; they are not read");
  }
  if (events > std::numeric_limits<std::size_t>::max() / std::max<std::size_t>(channels * 8, 1)) {
    malformed("keyword $TOT '" + std::to_string(events) + "' is more events than this machine can hold");
  }
  if (const std::string* next = text.find("$NEXTDATA")) {
    const auto offset = whole_number(*next);
    if (!offset) malformed("keyword " + keyword_text("$NEXTDATA", *next) + " is not a byte offset");
    if (*offset != 0) {
      data.warnings.push_back("FCS file: it holds more than one data set ($NEXTDATA " + std::to_string(*offset) +
                              "); only the first is read");
    }
  }
  if (const std::string* stext = text.find("$BEGINSTEXT")) {
    const auto begin = whole_number(*stext);
    const std::string* stext_end = text.find("$ENDSTEXT");
    const auto end = stext_end ? whole_number(*stext_end) : std::optional<std::uint64_t>(0);
    if (begin && end && (*begin != 0 || *end != 0)) {
      data.warnings.push_back("FCS file: the supplemental TEXT (bytes " + std::to_string(*begin) + "-" +
                              std::to_string(*end) + ") is not read");
    }
  }

  data.events = static_cast<std::size_t>(events);
  data.double_precision = needs_double;
  if (needs_double) {
    data.double_values = tessel::Matrix<double>(
        data.events, channels,
        read_values<double>(input, data_segment.begin, data.events, layouts, type, little, bytes_per_event));
  } else {
    data.float_values = tessel::Matrix<float>(
        data.events, channels,
        read_values<float>(input, data_segment.begin, data.events, layouts, type, little, bytes_per_event));
  }
  data.keywords = std::move(text.keywords);
  return data;
}

}  // namespace

std::optional<std::string> FcsData::keyword(std::string_view name) const {
  const std::string key = upper(trimmed(name));
  for (const FcsKeyword& k : keywords) {
    if (upper(trimmed(k.name)) == key) return k.value;
  }
  return std::nullopt;
}

bool looks_like_fcs(std::string_view first_bytes) {
  const std::string_view start = first_bytes.substr(0, 6);
  return start == "FCS2.0" || start == "FCS3.0" || start == "FCS3.1";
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

}  // namespace tessel_script
