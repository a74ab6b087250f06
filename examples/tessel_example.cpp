// Small example: fit an estimator on a generated table and print a summary of its layout.
#include <tessel/tessel.hpp>

#include <iostream>

int main() {
  std::cout << "tessel " << tessel::version << "\n";
  return 0;
}
