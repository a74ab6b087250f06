#include <iostream>

int main() {
  std::cout << "Init Tessel script, loading modules" << std::endl;
  return 0;
}
