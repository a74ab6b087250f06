// Writes the man page Tessel_Script.1 from the option guide at build time:
//   tessel_man_page OUTPUT
#include <fstream>
#include <iostream>

#include <tessel/tessel.hpp>

#include "option_guide.hpp"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::cerr << "usage: tessel_man_page OUTPUT\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << tessel_script::man_page_text(tessel::version);
  out.close();
  if (!out) {
    std::cerr << "tessel_man_page: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
