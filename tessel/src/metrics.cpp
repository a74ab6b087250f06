// Placeholder: replaced by the real implementation.
#include <stdexcept>

#include <tessel/tessel.hpp>

namespace tessel {
int distance_to_option(const std::string&) { throw std::logic_error("not built yet"); }
float calculate_dist(std::span<const float>, std::span<const float>, int) { throw std::logic_error("not built yet"); }
float l2_norm(std::span<const float>) { throw std::logic_error("not built yet"); }
float euclid_dist(std::span<const float>, std::span<const float>) { throw std::logic_error("not built yet"); }
float manhattan_dist(std::span<const float>, std::span<const float>) { throw std::logic_error("not built yet"); }
float angular_dist(std::span<const float>, std::span<const float>) { throw std::logic_error("not built yet"); }
float hamming_dist(std::span<const float>, std::span<const float>) { throw std::logic_error("not built yet"); }
}  // namespace tessel
