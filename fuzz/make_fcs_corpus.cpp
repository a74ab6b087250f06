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
  return 0;
}
