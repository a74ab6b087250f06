// Placeholder: replaced by the real implementation.
#include <stdexcept>

#include <tessel/tessel.hpp>

namespace tessel {
FloatMatrix tessel_grad(const FloatMatrix&, const PairArray&, const PairArray&, const PairArray&, float, float, float) { throw std::logic_error("not built yet"); }
}  // namespace tessel
