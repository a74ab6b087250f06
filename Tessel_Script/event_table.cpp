#include "event_table.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <tessel/number_text.hpp>

namespace tessel_script {
namespace {

// ---------------------------------------------------------------------------
// Sources

class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail("cannot open the event table");
  }
  ~FileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::size_t size_hint() const override {
    struct stat st{};
    return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  }

  std::size_t read(char* destination, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, destination, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) fail("cannot read the event table");
    }
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(std::string(what) + " '" + path_ + "': " + std::strerror(errno));
  }
  std::string path_;
  int fd_ = -1;
};

class TextSource : public ByteSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}
  std::size_t size_hint() const override { return text_.size(); }
  std::size_t read(char* destination, std::size_t n) override {
    std::size_t k = std::min(n, text_.size());
    std::memcpy(destination, text_.data(), k);
    text_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view text_;
};

// ---------------------------------------------------------------------------
// Records

// Splits the byte stream into records of fields. Only the current record and
// one block of input are held; a record longer than the block grows the block.
class RecordReader {
 public:
  explicit RecordReader(ByteSource& source) : source_(source), buffer_(first_block(source.size_hint())) {}

  // Consumes the first physical line (up to LF, CR LF or a lone CR, quotes not
  // considered) and returns its text.
  std::string skip_first_line() {
    std::string text;
    for (;;) {
      std::size_t k = pos_;
      while (k < end_ && buffer_[k] != '\n' && buffer_[k] != '\r') ++k;
      text.append(buffer_.data() + pos_, k - pos_);
      pos_ = k;
      if (k < end_) break;
      if (!fill()) return text;
    }
    if (buffer_[pos_] == '\r') {
      ++pos_;
      if (pos_ == end_) fill();
      if (pos_ < end_ && buffer_[pos_] == '\n') ++pos_;
    } else {
      ++pos_;
    }
    line_ = 2;
    return text;
  }

  // The next record that is not blank; false at the end of the input. The
  // fields stay valid until the next call.
  bool next(std::vector<std::string_view>& fields) {
    for (;;) {
      while (pos_ == end_) {
        if (!fill()) return false;
      }
      std::size_t stop = 0;
      while (!parse_record(stop)) {
        // At the end of the input a record can only fail for an unclosed quote.
        if (!fill() && !parse_record(stop)) throw std::invalid_argument(unclosed_quote_message());
        if (eof_) break;
      }
      record_line_ = line_;
      line_ += 1 + line_ends_inside_quotes(pos_, stop);
      pos_ = stop;
      fields.clear();
      for (const Piece& p : pieces_) {
        const char* base = p.in_scratch ? scratch_.data() : buffer_.data();
        fields.emplace_back(base + p.offset, p.length);
      }
      if (fields.size() == 1 && !quoted_ && is_blank_text(fields[0])) continue;
      return true;
    }
  }

  // Bytes of input consumed so far.
  std::size_t consumed() const { return dropped_ + pos_; }

  // Physical line (1-based) on which the last record returned by next() starts.
  std::size_t record_line() const { return record_line_; }

 private:
  struct Piece {
    bool in_scratch;
    std::size_t offset, length;
  };

  static bool is_blank_text(std::string_view s) {
    for (char c : s) {
      if (c != ' ' && c != '\t') return false;
    }
    return true;
  }

  std::string unclosed_quote_message() const {
    return "a quoted field that starts on line " + std::to_string(line_) +
           " is not closed before the end of the file";
  }

  // A block of 1 MB keeps reads of a large file few, but a small input (a
  // first line, a short table) must not pay for zeroing and faulting in 1 MB:
  // a source that knows its size gets a block just large enough to hold it.
  static std::size_t first_block(std::size_t size_hint) {
    constexpr std::size_t large = std::size_t{1} << 20;
    if (size_hint == 0 || size_hint >= large) return large;
    return std::max<std::size_t>(size_hint + 1, 64);
  }

  // Compacts the block and reads more bytes; false when the source is exhausted.
  bool fill() {
    if (eof_) return false;
    if (pos_ > 0) {
      dropped_ += pos_;
      std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    std::size_t got = source_.read(buffer_.data() + end_, buffer_.size() - end_);
    if (got == 0) {
      eof_ = true;
      return false;
    }
    end_ += got;
    return true;
  }

  // Line ends inside quoted fields of the record [from, to), its own line end
  // excluded, so that later records report their physical line.
  std::size_t line_ends_inside_quotes(std::size_t from, std::size_t to) const {
    if (!quoted_) return 0;
    std::size_t count = 0;
    for (std::size_t k = from; k + terminator_ < to; ++k) {
      char c = buffer_[k];
      if (c == '\n' || (c == '\r' && buffer_[k + 1] != '\n')) ++count;
    }
    return count;
  }

  // Parses the record starting at pos_. Returns false when the block ends
  // before the record does and more input may follow (or a quote is unclosed).
  bool parse_record(std::size_t& stop) {
    pieces_.clear();
    scratch_.clear();
    quoted_ = false;
    const char* b = buffer_.data();
    std::size_t p = pos_;
    for (;;) {
      if (p < end_ && b[p] == '"') {
        quoted_ = true;
        if (!parse_quoted(p)) return false;
      } else {
        std::size_t k = p;
        while (k < end_) {
          char c = b[k];
          if (c == ',' || c == '\n' || c == '\r') break;
          ++k;
        }
        if (k == end_ && !eof_) return false;
        pieces_.push_back({false, p, k - p});
        p = k;
      }
      // p is at the field's delimiter or the end of the input.
      if (p == end_) {
        if (!eof_) return false;
        stop = p;
        terminator_ = 0;
        return true;
      }
      char c = b[p];
      if (c == ',') {
        ++p;
        continue;
      }
      if (c == '\r') {
        if (p + 1 == end_ && !eof_) return false;
        stop = (p + 1 < end_ && b[p + 1] == '\n') ? p + 2 : p + 1;
      } else {
        stop = p + 1;
      }
      terminator_ = stop - p;
      return true;
    }
  }

  // A field that opens with a quote: text up to the closing quote with doubled
  // quotes standing for one, then any text up to the delimiter. On success p is
  // at the delimiter (or the end of the input).
  bool parse_quoted(std::size_t& p) {
    const char* b = buffer_.data();
    std::size_t q = p + 1;
    std::size_t scratch_start = scratch_.size();
    bool copied = false;
    for (;;) {
      const void* hit = std::memchr(b + q, '"', end_ - q);
      if (hit == nullptr) return false;
      std::size_t k = static_cast<std::size_t>(static_cast<const char*>(hit) - b);
      if (k + 1 == end_ && !eof_) return false;
      if (k + 1 < end_ && b[k + 1] == '"') {
        scratch_.append(b + q, k + 1 - q);
        copied = true;
        q = k + 2;
        continue;
      }
      std::size_t after = k + 1;
      std::size_t t = after;
      while (t < end_ && b[t] != ',' && b[t] != '\n' && b[t] != '\r') ++t;
      if (t == end_ && !eof_) return false;
      if (!copied && t == after) {
        pieces_.push_back({false, q, k - q});
      } else {
        scratch_.append(b + q, k - q);
        scratch_.append(b + after, t - after);
        pieces_.push_back({true, scratch_start, scratch_.size() - scratch_start});
      }
      p = t;
      return true;
    }
  }

  ByteSource& source_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  std::size_t dropped_ = 0;  // bytes compacted away before pos_
  bool eof_ = false;
  std::size_t line_ = 1;
  std::size_t record_line_ = 0;
  std::vector<Piece> pieces_;
  std::string scratch_;
  bool quoted_ = false;
  std::size_t terminator_ = 0;  // length of the parsed record's line end
};

// ---------------------------------------------------------------------------
// Fields

enum class FieldKind : std::uint8_t { missing, integer, real, boolean, text };

struct Field {
  FieldKind kind = FieldKind::missing;
  std::int64_t integer = 0;
  double real = 0.0;  // the value of every non-text field (NaN when missing)
};

constexpr std::array<std::string_view, 18> missing_texts = {
    "",     "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND",
    "1.#QNAN", "<NA>", "N/A", "NA", "NULL", "NaN", "n/a", "nan", "null"};

bool is_missing_text(std::string_view f) {
  if (f.size() > 8) return false;
  for (std::string_view m : missing_texts) {
    if (f == m) return true;
  }
  return false;
}

// Plain decimal numbers (at most 19 digits, a small exponent) are converted
// here: whole numbers exactly, reals with one correctly rounded multiplication
// or division by an exact power of ten. Returns false for anything else, which
// then takes the general path.
bool parse_plain_number(std::string_view t, Field& out) {
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = t.data();
  const char* end = p + t.size();
  bool negative = false;
  if (p < end && *p == '-') {
    negative = true;
    ++p;
  }
  std::uint64_t mantissa = 0;
  int digits = 0;
  int exponent = 0;
  bool any = false;
  bool whole = true;
  for (; p < end && static_cast<unsigned>(*p - '0') < 10; ++p) {
    mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    if (mantissa != 0) ++digits;
    any = true;
  }
  if (p < end && *p == '.') {
    whole = false;
    for (++p; p < end && static_cast<unsigned>(*p - '0') < 10; ++p) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
      if (mantissa != 0) ++digits;
      --exponent;
      any = true;
    }
  }
  if (!any || digits > 19) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    whole = false;
    ++p;
    bool negative_exponent = false;
    if (p < end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
    if (p == end) return false;
    int e = 0;
    for (; p < end && static_cast<unsigned>(*p - '0') < 10; ++p) {
      if (e > 10000) return false;
      e = e * 10 + (*p - '0');
    }
    exponent += negative_exponent ? -e : e;
  }
  if (p != end) return false;
  if (whole) {
    if (mantissa > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0)) {
      return false;
    }
    out.kind = FieldKind::integer;
    out.integer = negative ? static_cast<std::int64_t>(0 - mantissa) : static_cast<std::int64_t>(mantissa);
    out.real = static_cast<double>(out.integer);
    return true;
  }
  if (mantissa > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
  double v = static_cast<double>(mantissa);
  v = exponent < 0 ? v / powers[-exponent] : v * powers[exponent];
  out.kind = FieldKind::real;
  out.real = negative ? -v : v;
  return true;
}

// The most common field of all (pixel counts, event numbers): up to 18 digits
// with an optional minus sign, nothing else.
inline bool parse_short_whole_number(std::string_view t, Field& out) {
  if (t.empty() || t.size() > 18) return false;
  const char* p = t.data();
  const char* end = p + t.size();
  const bool negative = *p == '-';
  if (negative && ++p == end) return false;
  std::uint64_t v = 0;
  for (; p < end; ++p) {
    const unsigned d = static_cast<unsigned>(*p - '0');
    if (d > 9) return false;
    v = v * 10 + d;
  }
  out.kind = FieldKind::integer;
  out.integer = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  out.real = static_cast<double>(out.integer);
  return true;
}

Field classify(std::string_view f) {
  Field out;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (f.empty()) {
    out.real = nan;
    return out;
  }
  std::string_view t = f;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  if (t.size() > 1 && t.front() == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  if (!t.empty()) {
    if (parse_plain_number(t, out)) return out;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    auto [ip, iec] = std::from_chars(first, last, out.integer);
    if (ip == last && iec == std::errc()) {
      out.kind = FieldKind::integer;
      out.real = static_cast<double>(out.integer);
      return out;
    }
    auto [dp, dec] = std::from_chars(first, last, out.real);
    // Words that read as not-a-number are decided by the missing-value list below.
    if (dp == last && (dec == std::errc() || dec == std::errc::result_out_of_range) && !std::isnan(out.real)) {
      if (dec == std::errc::result_out_of_range) out.real = std::strtod(std::string(t).c_str(), nullptr);
      out.kind = FieldKind::real;
      return out;
    }
  }
  if (is_missing_text(f)) {
    out.kind = FieldKind::missing;
    out.real = nan;
    return out;
  }
  if (f == "True" || f == "TRUE" || f == "true") {
    out.kind = FieldKind::boolean;
    out.real = 1.0;
    return out;
  }
  if (f == "False" || f == "FALSE" || f == "false") {
    out.kind = FieldKind::boolean;
    out.real = 0.0;
    return out;
  }
  out.kind = FieldKind::text;
  return out;
}

// ---------------------------------------------------------------------------
// Column types

// The type a column takes in one chunk, or over the joined chunks.
enum class ColumnType : std::uint8_t { none, integer, real, boolean, object };

ColumnType join(ColumnType a, ColumnType b) {
  if (a == ColumnType::none) return b;
  if (b == ColumnType::none || a == b) return a;
  bool a_num = a == ColumnType::integer || a == ColumnType::real;
  bool b_num = b == ColumnType::integer || b == ColumnType::real;
  if (a_num && b_num) return ColumnType::real;
  return ColumnType::object;
}

// Which kinds of field a column held within the current chunk.
struct ChunkFlags {
  std::uint8_t bits = 0;

  void note(FieldKind k) { bits |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(k)); }
  bool has(FieldKind k) const { return (bits >> static_cast<unsigned>(k)) & 1u; }
  bool number() const { return has(FieldKind::integer) || has(FieldKind::real); }
  // Booleans beside numbers: such a chunk column is text to the host applications.
  bool mixed() const { return has(FieldKind::boolean) && number(); }

  ColumnType type() const {
    if (has(FieldKind::text) || mixed()) return ColumnType::object;
    if (has(FieldKind::boolean)) return has(FieldKind::missing) ? ColumnType::object : ColumnType::boolean;
    if (has(FieldKind::integer) && !has(FieldKind::real) && !has(FieldKind::missing)) return ColumnType::integer;
    return ColumnType::real;  // reals, or whole numbers with a missing field, or all missing
  }
};

// An identifier as its chunk typed it, before the table's common type is known.
struct IdValue {
  enum Rep : std::uint8_t { integer, real, boolean, text, missing } rep = missing;
  std::int64_t integer_value = 0;
  double real_value = 0.0;
  std::string raw;
};

// Length of the well-formed UTF-8 sequence at the start of s, 0 if it is not one.
std::size_t utf8_sequence(std::string_view s) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(0);
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points beyond U+10FFFF are not text.
  if ((n == 2 && lead < 0xc2) || (n == 3 && lead == 0xe0 && byte(1) < 0xa0) ||
      (n == 3 && lead == 0xed && byte(1) >= 0xa0) || (n == 4 && lead == 0xf0 && byte(1) < 0x90) ||
      (n == 4 && (lead > 0xf4 || (lead == 0xf4 && byte(1) >= 0x90)))) {
    return 0;
  }
  return n;
}

// A field or name as it is shown in a message: at most `limit` bytes of it,
// with control characters and bytes that are not UTF-8 text written as \xNN,
// so that a binary file gives a readable message on any terminal.
std::string shown_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t k = 0;
  while (k < text.size() && k < limit) {
    const std::size_t n = utf8_sequence(text.substr(k));
    const unsigned char c = static_cast<unsigned char>(text[k]);
    if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7f)) || c == '\\') {
      static constexpr char hex[] = "0123456789abcdef";
      out += c == '\\' ? std::string("\\\\") : std::string{'\\', 'x', hex[c >> 4], hex[c & 0xf]};
      ++k;
    } else {
      out.append(text.substr(k, n));
      k += n;
    }
  }
  if (k < text.size()) out += "...";
  return out;
}

std::string quoted_name(const std::vector<std::string>& names, std::size_t columns, std::size_t column) {
  if (names.size() != columns) return "";
  return " (\"" + shown_text(names[column], 80) + "\")";
}

class TableBuilder {
 public:
  TableBuilder(const ReadOptions& options, std::vector<std::string> first_line)
      : options_(options) {
    table_.first_line = std::move(first_line);
  }

  void add_row(const std::vector<std::string_view>& fields, std::size_t line) {
    if (table_.columns == 0) start(fields.size());
    if (fields.size() > table_.columns) {
      throw std::invalid_argument("line " + std::to_string(line) + " of the event table has " +
                                  std::to_string(fields.size()) + " fields, but the first data row has " +
                                  std::to_string(table_.columns));
    }
    ++table_.rows;
    ++chunk_rows_;
    for (std::size_t j = 0; j < table_.columns; ++j) {
      std::string_view text = j < fields.size() ? std::string_view(fields[j]) : std::string_view();
      Field f;
      if (!parse_short_whole_number(text, f)) f = classify(text);
      flags_[j].note(f.kind);
      if (j == id_column_) {
        if (options_.layout == Layout::sequencing) keep_identifier(f, text);
        continue;
      }
      const float value = static_cast<float>(f.real);
      if (f.kind == FieldKind::text || flags_[j].mixed() ||
          (!options_.allow_non_finite && !std::isfinite(value))) {
        refuse_measurement(f, text, j, line);
      }
      values_.push_back(value);
    }
    if (chunk_rows_ == options_.chunk_rows) end_chunk();
  }

  // Room for about `rows` rows, so that a large table is not copied as it grows.
  void expect_rows(std::size_t rows) {
    if (table_.columns < 2) return;
    values_.reserve(rows * (table_.columns - 1));
#ifdef MADV_HUGEPAGE
    // Large pages for a large table: one fault per 2 MB instead of per 4 kB.
    const std::uintptr_t huge = std::uintptr_t{1} << 21;
    const auto first = reinterpret_cast<std::uintptr_t>(values_.data());
    const std::uintptr_t last = first + values_.capacity() * sizeof(float);
    const std::uintptr_t start = (first + huge - 1) & ~(huge - 1);
    if (last > start + huge) ::madvise(reinterpret_cast<void*>(start), (last - start) & ~(huge - 1), MADV_HUGEPAGE);
#endif
  }

  EventTable finish() {
    end_chunk();
    if (table_.rows == 0) throw std::invalid_argument("the event table holds no data rows after its first line");
    std::size_t width = table_.columns - 1;
    table_.measurements = tessel::FloatMatrix(table_.rows, width, std::move(values_));
    if (options_.layout == Layout::sequencing) write_identifier_texts();
    return std::move(table_);
  }

 private:
  void start(std::size_t columns) {
    table_.columns = columns;
    id_column_ = options_.layout == Layout::sequencing ? 0 : columns - 1;
    flags_.assign(columns, {});
    joined_.assign(columns, ColumnType::none);
  }

  std::string column_text(std::size_t j) const {
    return "column " + std::to_string(j + 1) + quoted_name(table_.first_line, table_.columns, j);
  }

  [[noreturn]] void refuse_measurement(const Field& f, std::string_view text, std::size_t j, std::size_t line) const {
    const bool mixed = flags_[j].mixed();
    std::string where = "data row " + std::to_string(table_.rows) + " (line " + std::to_string(line) + ")";
    const std::string shown = '"' + shown_text(text, 80) + '"';
    if (f.kind == FieldKind::text) {
      throw std::invalid_argument("measurement " + column_text(j) + " is not numeric: " + where + " holds " + shown);
    }
    if (mixed) {
      throw std::invalid_argument("measurement " + column_text(j) + " mixes booleans and numbers within one chunk of " +
                                  std::to_string(options_.chunk_rows) + " rows: " + where + " holds " + shown);
    }
    std::string what = f.kind == FieldKind::missing ? "a missing (not-a-number) value"
                       : std::isnan(f.real)         ? "a not-a-number value"
                       : std::isinf(f.real) && text.find_first_of("nN") != std::string_view::npos
                           ? "an infinite value"
                                                    : "a value beyond single precision";
    throw std::invalid_argument("measurement " + column_text(j) + " holds " + what + " in " + where +
                                "; every measurement must be a finite number");
  }

  void keep_identifier(const Field& f, std::string_view text) {
    IdValue v;
    switch (f.kind) {
      case FieldKind::missing: v.rep = IdValue::missing; break;
      case FieldKind::integer: v.rep = IdValue::integer; v.integer_value = f.integer; v.real_value = f.real; break;
      case FieldKind::real: v.rep = IdValue::real; v.real_value = f.real; break;
      case FieldKind::boolean: v.rep = IdValue::boolean; v.integer_value = f.real != 0.0; break;
      case FieldKind::text: v.rep = IdValue::text; break;
    }
    v.raw = text;
    ids_.push_back(std::move(v));
  }

  // Settles the chunk's column types; identifiers take the form their chunk gives them.
  void end_chunk() {
    if (chunk_rows_ == 0) return;
    for (std::size_t j = 0; j < table_.columns; ++j) {
      ColumnType t = flags_[j].type();
      joined_[j] = join(joined_[j], t);
      if (j == id_column_ && options_.layout == Layout::sequencing) settle_identifiers(t);
      flags_[j] = {};
    }
    chunk_start_ = table_.rows;
    chunk_rows_ = 0;
  }

  void settle_identifiers(ColumnType t) {
    // A chunk of booleans with missing fields keeps true booleans; any other
    // mixed chunk keeps every field as the text it was written as ("007").
    const ChunkFlags& fl = flags_[id_column_];
    bool as_read = fl.has(FieldKind::text) || fl.number();
    for (std::size_t r = chunk_start_; r < ids_.size(); ++r) {
      IdValue& v = ids_[r];
      if (t == ColumnType::real && v.rep == IdValue::integer) v.rep = IdValue::real;
      if (t == ColumnType::object && as_read && v.rep != IdValue::missing) v.rep = IdValue::text;
    }
  }

  void write_identifier_texts() {
    // The table's common type: all whole numbers, numbers with reals, all
    // booleans, or mixed (each value then keeps its column's or chunk's form).
    ColumnType common = ColumnType::none;
    bool mixed = false;
    for (ColumnType t : joined_) {
      if (t == ColumnType::object) mixed = true;
      if (common != ColumnType::none && ((common == ColumnType::boolean) != (t == ColumnType::boolean))) mixed = true;
      common = join(common, t);
    }
    if (mixed) common = ColumnType::object;
    ColumnType own = joined_[id_column_];
    ColumnType form = common != ColumnType::object ? common : own;
    table_.identifiers.reserve(ids_.size());
    for (IdValue& v : ids_) {
      std::string text;
      if (v.rep == IdValue::missing) {
        text = "nan";
      } else if (form == ColumnType::real) {
        text = tessel::format_double(v.real_value);
      } else if (form == ColumnType::integer) {
        text = std::to_string(v.integer_value);
      } else if (form == ColumnType::boolean) {
        text = v.integer_value ? "True" : "False";
      } else {
        switch (v.rep) {
          case IdValue::integer: text = std::to_string(v.integer_value); break;
          case IdValue::real: text = tessel::format_double(v.real_value); break;
          case IdValue::boolean: text = v.integer_value ? "True" : "False"; break;
          default: text = std::move(v.raw); break;
        }
      }
      table_.identifiers.push_back(std::move(text));
      v.raw = std::string();
    }
    ids_.clear();
  }

  const ReadOptions& options_;
  EventTable table_;
  std::size_t id_column_ = 0;
  std::vector<ChunkFlags> flags_;
  std::vector<ColumnType> joined_;
  std::vector<float> values_;
  std::vector<IdValue> ids_;
  std::size_t chunk_rows_ = 0;
  std::size_t chunk_start_ = 0;
};

std::vector<std::string> split_first_line(const std::string& line) {
  TextSource source(line);
  RecordReader reader(source);
  std::vector<std::string_view> fields;
  std::vector<std::string> names;
  try {
    if (reader.next(fields)) names.assign(fields.begin(), fields.end());
  } catch (const std::invalid_argument&) {
    // An unbalanced quote on the first line only costs the column names.
  }
  return names;
}

}  // namespace

EventTable read_event_table(ByteSource& source, const ReadOptions& options) {
  if (options.chunk_rows == 0) throw std::invalid_argument("chunk_rows must be at least 1");
  RecordReader reader(source);
  TableBuilder builder(options, split_first_line(reader.skip_first_line()));
  std::vector<std::string_view> fields;
  const std::size_t total = source.size_hint();
  std::size_t rows = 0;
  while (reader.next(fields)) {
    builder.add_row(fields, reader.record_line());
    if (++rows == 64 && total > 0) {
      // Estimate the row count from the first rows' bytes, generously: room
      // that is never written costs address space, not memory, while growing
      // a large table copies it. A row holds at least one byte per field.
      double estimate = static_cast<double>(total) / static_cast<double>(reader.consumed()) * 1.5 *
                        static_cast<double>(rows);
      builder.expect_rows(std::min(static_cast<std::size_t>(estimate) + options.chunk_rows,
                                   total / std::max<std::size_t>(fields.size(), 1) + 1));
    }
  }
  return builder.finish();
}

EventTable read_event_table(const std::string& path, const ReadOptions& options) {
  FileSource source(path);
  return read_event_table(source, options);
}

EventTable read_event_table_text(std::string_view text, const ReadOptions& options) {
  TextSource source(text);
  return read_event_table(source, options);
}

}  // namespace tessel_script
