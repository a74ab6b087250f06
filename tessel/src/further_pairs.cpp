// Placeholder: replaced by the real implementation.
#include <stdexcept>

#include <tessel/tessel.hpp>

namespace tessel {
std::vector<std::int32_t> sample_FP(int, int, std::span<const std::int32_t>) { throw std::logic_error("not built yet"); }
PairArray sample_FP_pair(const FloatMatrix&, const PairArray&, int, int) { throw std::logic_error("not built yet"); }
PairArray sample_FP_pair_deterministic(const FloatMatrix&, const PairArray&, int, int, std::int64_t) { throw std::logic_error("not built yet"); }
}  // namespace tessel
