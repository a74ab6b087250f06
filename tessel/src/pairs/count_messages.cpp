#include "pairs/count_messages.hpp"

#include <stdexcept>

namespace tessel::detail {

void check_count(int value, int least, const CountName& name, CountCheck who) {
  if (value >= least) return;
  const std::string got = ", got " + std::to_string(value);
  const std::string subject = std::string("The number of ") + name.subject;
  switch (who) {
    case CountCheck::estimator:
      throw std::invalid_argument(subject + " can't be less than " + std::to_string(least));
    case CountCheck::pair_builder:
      throw std::invalid_argument(subject + (least == 0 ? " can't be negative" : " can't be less than " +
                                                                                    std::to_string(least)) +
                                  got);
    case CountCheck::sampler:
      throw std::invalid_argument(std::string(name.argument) + " must be " + std::to_string(least) + " or more" +
                                  got + name.sampler_hint);
  }
}

std::string shape_text(std::size_t rows, std::size_t cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

}  // namespace tessel::detail
