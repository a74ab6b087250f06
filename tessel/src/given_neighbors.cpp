// Placeholder: replaced by the real implementation.
#include <stdexcept>

#include <tessel/tessel.hpp>

namespace tessel {
Pairs generate_pair_no_neighbors(const FloatMatrix&, int, int, int, const PairArray&, const std::string&, bool) { throw std::logic_error("Sampling MN and further pairs for caller-given neighbour pairs is not built yet"); }
}  // namespace tessel
