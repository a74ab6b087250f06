// Column types of a table read in chunks: each chunk decides each column's
// type from the kinds of field it holds there, the chunks' types join into
// the column's type, and the columns' types into the table's common type.
// The identifier column's texts follow from these types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "csv/field_parsing.hpp"

namespace tessel_script {

// The type a column takes in one chunk, or over the joined chunks; object is
// text or a mixture that only text can hold.
enum class ColumnType : std::uint8_t { none, integer, real, boolean, object };

// The type of a column made of parts typed a and b (none is the empty part).
ColumnType join(ColumnType a, ColumnType b);

// The type all columns are brought to: their join, except that booleans beside
// anything else, or any object column, make the table object.
ColumnType common_type(const std::vector<ColumnType>& columns);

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

// The identifier column of a table: every field as its chunk types it, then
// the texts written back once the table's common type is known.
class IdentifierColumn {
 public:
  // The next row's field, parsed, and its text as read.
  void add(const Field& field, std::string_view text);
  // Settles the fields added since the last call, their chunk having held
  // `flags` in this column.
  void end_chunk(const ChunkFlags& flags);
  // The text of every field: missing fields as "nan"; when `form` is integer,
  // real or boolean, every field in that form (17, 17.0 or 1e+16, True);
  // when it is object, each in the form its chunk gave it (text as read).
  // A whole number beyond 64 bits keeps its digits unless reals stand in the
  // column (in its chunk, or elsewhere with `form` real): no double can tell
  // such keys apart. Leaves the column empty.
  std::vector<std::string> texts(ColumnType form);

 private:
  struct Value {
    enum Rep : std::uint8_t { integer, real, boolean, text, missing } rep = missing;
    std::int64_t integer_value = 0;
    double real_value = 0.0;
    bool wide = false;
    std::string raw;
  };
  std::vector<Value> values_;
  bool holds_reals_ = false;  // a real field in a chunk of numbers
  std::size_t chunk_start_ = 0;
};

}  // namespace tessel_script
