// Placeholder: replaced by the real implementation.
#include <stdexcept>

#include <tessel/tessel.hpp>

namespace tessel {
std::optional<std::int64_t> global_random_state() { return std::nullopt; }
Tessel::Tessel(const Params&) { throw std::logic_error("not built yet"); }
Tessel& Tessel::del_pairs() { throw std::logic_error("not built yet"); }
std::string Tessel::summary() const { throw std::logic_error("not built yet"); }
Tessel& Tessel::fit_copy(FloatMatrix, const Init&, bool) { throw std::logic_error("not built yet"); }
Tessel& Tessel::sample_pairs_copy(FloatMatrix) { throw std::logic_error("not built yet"); }
}  // namespace tessel
