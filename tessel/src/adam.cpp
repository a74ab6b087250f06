// Placeholder: replaced by the real implementation.
#include <stdexcept>

#include <tessel/tessel.hpp>

namespace tessel {
void update_embedding_adam(FloatMatrix&, const FloatMatrix&, FloatMatrix&, FloatMatrix&, float, float, float, std::int32_t) { throw std::logic_error("not built yet"); }
}  // namespace tessel
