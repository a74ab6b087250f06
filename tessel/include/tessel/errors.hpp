#pragma once

#include <stdexcept>

namespace tessel {

// Raised for a metric name the library does not support. Bad parameters and
// bad data shapes raise std::invalid_argument.
class not_supported : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace tessel
