// Placeholder: replaced by the real implementation.
#include <stdexcept>

#include <tessel/tessel.hpp>

namespace tessel {
bool preprocess(FloatMatrix&, const std::string&, bool, std::int64_t, bool, bool) { throw std::logic_error("not built yet"); }
}  // namespace tessel
