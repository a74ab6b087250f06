// Placeholder: replaced by the real implementation.
#include <stdexcept>

#include <tessel/tessel.hpp>

namespace tessel {
Pairs generate_pair(const FloatMatrix&, int, int, int, const std::string&, bool) { throw std::logic_error("Finding neighbour pairs is not built yet"); }
FloatMatrix scale_dist(const FloatMatrix&, std::span<const float>, const PairArray&) { throw std::logic_error("not built yet"); }
PairArray sample_neighbors_pair(const FloatMatrix&, const FloatMatrix&, const PairArray&, int) { throw std::logic_error("not built yet"); }
}  // namespace tessel
