// Writes the seed corpus of fcs_reader_fuzz: small files from the tests' FCS
// fixture writer, one per datatype, byte order, version and TEXT rule.
//   make_fcs_corpus <folder>
#include <cstdio>
#include <fstream>
#include <string>

#include "fcs_fixture.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fcs_corpus <folder>\n");
    return 2;
  }
  using tessel_fixture::FcsFile;
  const std::string folder = argv[1];
  const auto save = [&](const std::string& name, const FcsFile& f) {
    std::ofstream(folder + "/" + name, std::ios::binary) << f.bytes();
  };
  FcsFile f = tessel_fixture::small_float_file();
  save("float_le_31.fcs", f);
  FcsFile big = f;
  big.little_endian = false;
  big.version = "FCS3.0";
  big.header_data_offsets = false;
  save("float_be_30_header_zero.fcs", big);
  FcsFile d = f;
  d.datatype = "D";
  for (auto& c : d.channels) c.bits = 64;
  d.delimiter = '|';
  d.final_delimiter = false;
  save("double_pipe_delimiter.fcs", d);
  FcsFile i;
  i.version = "FCS2.0";
  i.datatype = "I";
  i.channels = {{"A", 8, "256"}, {"B", 16, "1024", "CD4/CD8", "4,1"}, {"C", 24, "1000"}, {"D", 32, "4294967296"}};
  i.events = {{255, 0xfc05, 0xffffff, 4294967295.0}, {1, 2, 3, 4}};
  i.omit = {"$TOT"};
  i.text_data_offsets = false;
  i.lower_case_keywords = true;
  save("integer_20_mixed_widths.fcs", i);
  FcsFile two = i;
  two.version = "FCS3.1";
  two.little_endian = false;
  two.channels = {{"X", 16, "65536"}, {"Y", 16, "512"}};
  two.events = {{1, 2}, {0xffff, 0xffff}};
  two.omit = {};
  two.replace["$BYTEORD"] = "2,1";
  two.replace["$NEXTDATA"] = "999";
  two.data_tail = "x";
  save("integer_16_be_nextdata.fcs", two);
  // FCS 3.2: channels of their own value type, no $MODE.
  FcsFile mixed = f;
  mixed.version = "FCS3.2";
  mixed.datatype = "I";
  mixed.channels = {{"FSC-A", 32, "262144"}, {"Time", 16, "65536"}, {"CD3", 64, "262144"}, {"Flag", 8, "16"}};
  mixed.channels[0].datatype = "F";
  mixed.channels[2].datatype = "D";
  mixed.events = {{1.5, 65535, 0.1, 255}, {-2.25, 7, 1e300, 16}};
  mixed.omit = {"$MODE"};
  save("mixed_types_32.fcs", mixed);
  // CELLQuest's empty values: doubled delimiters that are no escape.
  FcsFile empty = i;
  empty.delimiter = '\\';
  empty.lower_case_keywords = false;
  empty.extra = {{"$SRC", ""}, {"$CYT", "FACScan"}, {"&13Analysis Doc.", ""}};
  save("empty_values_20.fcs", empty);
  // DATA placed by TEXT alone past the HEADER's digits, with ANALYSIS in TEXT:
  // the offsets point beyond these few bytes, so the reader must refuse cleanly.
  FcsFile large = f;
  large.data_at = 100000123;
  large.replace["$BEGINANALYSIS"] = "5000000000";
  large.replace["$ENDANALYSIS"] = "5000000099";
  const FcsFile::Parts parts = large.parts();
  std::ofstream(folder + "/large_offsets_head_only.fcs", std::ios::binary) << parts.head << parts.data;
  return 0;
}
