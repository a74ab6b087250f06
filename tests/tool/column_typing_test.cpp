// Column types from the kinds of field a chunk holds, their joins over chunks
// and columns, and the identifier texts that follow from them.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "csv/column_typing.hpp"

namespace tessel_script {
namespace {

using ::testing::ElementsAreArray;
using T = ColumnType;
using K = FieldKind;

TEST(ColumnTyping, ChunkTypeFromTheKindsItHeld) {
  struct Case {
    std::vector<K> kinds;
    T type;
  };
  const Case cases[] = {
      {{K::integer}, T::integer},
      {{K::integer, K::real}, T::real},
      {{K::integer, K::missing}, T::real},
      {{K::missing}, T::real},
      {{K::boolean}, T::boolean},
      {{K::boolean, K::missing}, T::object},
      {{K::boolean, K::integer}, T::object},
      {{K::real, K::text}, T::object},
  };
  for (const auto& c : cases) {
    ChunkFlags flags;
    for (K k : c.kinds) flags.note(k);
    EXPECT_EQ(flags.type(), c.type) << ::testing::PrintToString(c.kinds);
  }
}

TEST(ColumnTyping, JoinsOverChunksAndColumns) {
  EXPECT_EQ(join(T::none, T::boolean), T::boolean);
  EXPECT_EQ(join(T::integer, T::integer), T::integer);
  EXPECT_EQ(join(T::integer, T::real), T::real);
  EXPECT_EQ(join(T::boolean, T::integer), T::object);
  EXPECT_EQ(join(T::real, T::object), T::object);

  EXPECT_EQ(common_type({T::integer, T::integer}), T::integer);
  EXPECT_EQ(common_type({T::integer, T::real}), T::real);
  EXPECT_EQ(common_type({T::boolean, T::boolean}), T::boolean);
  EXPECT_EQ(common_type({T::boolean, T::integer}), T::object);
  EXPECT_EQ(common_type({T::integer, T::boolean}), T::object);
  EXPECT_EQ(common_type({T::object, T::real}), T::object);
}

// Feeds (text, kind-as-parsed) identifiers in chunks of `chunk` and returns the
// texts for `form` (or, with none, for the column's own joined type).
std::vector<std::string> identifier_texts(const std::vector<std::string>& fields, std::size_t chunk, T form) {
  IdentifierColumn column;
  ChunkFlags flags;
  T own = T::none;
  for (std::size_t r = 0; r < fields.size(); ++r) {
    const Field f = parse_field(fields[r]);
    flags.note(f.kind);
    column.add(f, fields[r]);
    if ((r + 1) % chunk == 0 || r + 1 == fields.size()) {
      own = join(own, flags.type());
      column.end_chunk(flags);
      flags = {};
    }
  }
  return column.texts(form == T::none ? own : form);
}

TEST(IdentifierColumn, TextsInEachForm) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::size_t chunk;
    T form;
    std::vector<std::string> texts;
  };
  const std::string big = "9223372036854775808", big2 = "18446744073709551616";
  const Case cases[] = {
      {"whole numbers", {"17", "+007"}, 2, T::integer, {"17", "7"}},
      {"whole numbers in a real table", {"17", "10000000000000000"}, 2, T::real, {"17.0", "1e+16"}},
      {"booleans", {"TRUE", "false"}, 2, T::boolean, {"True", "False"}},
      {"own forms in a mixed table", {"007", "x", "7", "1.5"}, 2, T::none, {"007", "x", "7.0", "1.5"}},
      {"long keys, whole-number table", {big, "-" + big2}, 2, T::integer, {big, "-" + big2}},
      {"long keys, reals only elsewhere", {big, "0" + big2}, 2, T::real, {big, big2}},
      {"long keys, mixed table", {big, "5"}, 2, T::object, {big, "5"}},
      {"long key beside a missing one", {big, "NA"}, 2, T::real, {big, "nan"}},
      {"long key beside a real", {big, "0.5"}, 2, T::real, {"9.223372036854776e+18", "0.5"}},
      {"long key in a mixed table beside a real", {big, "0.5"}, 2, T::object, {"9.223372036854776e+18", "0.5"}},
      {"long key, reals in another chunk", {big, "0.5"}, 1, T::real, {"9.223372036854776e+18", "0.5"}},
      {"long key in a text chunk", {"+" + big, "x"}, 2, T::object, {"+" + big, "x"}},
  };
  for (const auto& c : cases) EXPECT_THAT(identifier_texts(c.fields, c.chunk, c.form), ElementsAreArray(c.texts)) << c.name;
}

}  // namespace
}  // namespace tessel_script
