#include "csv/column_typing.hpp"

#include <tessel/number_text.hpp>

namespace tessel_script {

ColumnType join(ColumnType a, ColumnType b) {
  if (a == ColumnType::none) return b;
  if (b == ColumnType::none || a == b) return a;
  bool a_num = a == ColumnType::integer || a == ColumnType::real;
  bool b_num = b == ColumnType::integer || b == ColumnType::real;
  if (a_num && b_num) return ColumnType::real;
  return ColumnType::object;
}

ColumnType common_type(const std::vector<ColumnType>& columns) {
  ColumnType common = ColumnType::none;
  bool mixed = false;
  for (ColumnType t : columns) {
    if (t == ColumnType::object) mixed = true;
    if (common != ColumnType::none && ((common == ColumnType::boolean) != (t == ColumnType::boolean))) mixed = true;
    common = join(common, t);
  }
  return mixed ? ColumnType::object : common;
}

void IdentifierColumn::add(const Field& f, std::string_view text) {
  Value v;
  switch (f.kind) {
    case FieldKind::missing: v.rep = Value::missing; break;
    case FieldKind::integer:
      v.rep = Value::integer;
      v.integer_value = f.integer;
      v.real_value = f.real;
      v.wide = f.wide;
      break;
    case FieldKind::real: v.rep = Value::real; v.real_value = f.real; break;
    case FieldKind::boolean: v.rep = Value::boolean; v.integer_value = f.real != 0.0; break;
    case FieldKind::text: v.rep = Value::text; break;
  }
  v.raw = text;
  values_.push_back(std::move(v));
}

void IdentifierColumn::end_chunk(const ChunkFlags& flags) {
  // A chunk of booleans with missing fields keeps true booleans; any other
  // mixed chunk keeps every field as the text it was written as ("007").
  const ColumnType t = flags.type();
  const bool as_read = flags.has(FieldKind::text) || flags.number();
  // A chunk is real for its missing fields too; long keys only become reals
  // beside true reals.
  const bool reals = t == ColumnType::real && flags.has(FieldKind::real);
  holds_reals_ = holds_reals_ || reals;
  for (std::size_t r = chunk_start_; r < values_.size(); ++r) {
    Value& v = values_[r];
    if (t == ColumnType::real && v.rep == Value::integer && (!v.wide || reals)) v.rep = Value::real;
    if (t == ColumnType::object && as_read && v.rep != Value::missing) v.rep = Value::text;
  }
  chunk_start_ = values_.size();
}

std::vector<std::string> IdentifierColumn::texts(ColumnType form) {
  std::vector<std::string> out;
  out.reserve(values_.size());
  for (Value& v : values_) {
    std::string text;
    if (v.rep == Value::missing) {
      text = "nan";
    } else if (v.wide && v.rep == Value::integer && !(form == ColumnType::real && holds_reals_)) {
      text = whole_number_digits(v.raw);
    } else if (form == ColumnType::real) {
      text = tessel::format_double(v.real_value);
    } else if (form == ColumnType::integer) {
      text = std::to_string(v.integer_value);
    } else if (form == ColumnType::boolean) {
      text = v.integer_value ? "True" : "False";
    } else {
      switch (v.rep) {
        case Value::integer: text = std::to_string(v.integer_value); break;
        case Value::real: text = tessel::format_double(v.real_value); break;
        case Value::boolean: text = v.integer_value ? "True" : "False"; break;
        default: text = std::move(v.raw); break;
      }
    }
    out.push_back(std::move(text));
    v.raw = std::string();
  }
  values_.clear();
  chunk_start_ = 0;
  holds_reals_ = false;
  return out;
}

}  // namespace tessel_script
