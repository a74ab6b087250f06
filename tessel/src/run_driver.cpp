// Placeholder: replaced by the real implementation.
#include <stdexcept>

#include <tessel/tessel.hpp>

namespace tessel {
RunResult tessel(FloatMatrix&, int, int, int, int, std::optional<PairArray>, std::optional<PairArray>, std::optional<PairArray>, const std::string&, double, int, const Init&, bool, bool, bool, std::int64_t) { throw std::logic_error("not built yet"); }
Weights schedule_weights(int) { throw std::logic_error("not built yet"); }
}  // namespace tessel
