// The four distances the library measures with, parsed from their names once
// (internal).
#pragma once

#include <optional>
#include <string_view>

namespace tessel::detail {

// Numbered as distance_to_option numbers them: the number is the distance
// code of the public sampling functions.
enum class Metric { euclidean = 0, manhattan = 1, angular = 2, hamming = 3 };

// The metric named `name` ("euclidean", "manhattan", "angular" or "hamming",
// exactly); any other name raises tessel::not_supported.
Metric parse_metric(std::string_view name);

// The metric named `name`, or nothing for any other name.
std::optional<Metric> find_metric(std::string_view name);

// The metric with distance code `code`; a code outside 0..3 raises
// std::invalid_argument.
Metric metric_from_code(int code);

}  // namespace tessel::detail
