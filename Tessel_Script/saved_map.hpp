// Rows placed on a saved map: the map's columns checked against the table's,
// and the frame the fitted table was written in.
#pragma once

#include <string>
#include <vector>

#include <tessel/model.hpp>
#include <tessel/tessel.hpp>

#include "input_table.hpp"

namespace tessel_script {

// The saved map's rows must be the rows about to be placed: the same number of
// columns, and where both sides know their names, the same names in order.
// Throws std::invalid_argument naming the columns of both.
void check_model_columns(const tessel::Model& model, const std::string& model_path, const InputTable& input,
                         const std::vector<std::size_t>& selected);

// The shift the fitted table was written with: the stored one, else the one
// shift_to_one gives the fitted layout (the same values).
std::vector<float> model_shift(const tessel::Model& model);

}  // namespace tessel_script
