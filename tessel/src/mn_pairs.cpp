// Placeholder: replaced by the real implementation.
#include <stdexcept>

#include <tessel/tessel.hpp>

namespace tessel {
PairArray sample_MN_pair(const FloatMatrix&, int, int) { throw std::logic_error("not built yet"); }
PairArray sample_MN_pair_deterministic(const FloatMatrix&, int, std::int64_t, int) { throw std::logic_error("not built yet"); }
}  // namespace tessel
