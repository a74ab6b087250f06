#include <tessel/tessel.hpp>

#include <iostream>
#include <string>

int main() {
  // Needs only the installed headers, library and package config.
  std::cout << tessel::version << " " << tessel::format_double(0.25) << "\n";
  return std::string(tessel::version) == "0.5.4" ? 0 : 1;
}
