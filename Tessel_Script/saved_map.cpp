#include "saved_map.hpp"

#include <stdexcept>

#include "escaped_text.hpp"
#include "layout_shift.hpp"

namespace tessel_script {

void check_model_columns(const tessel::Model& model, const std::string& model_path, const InputTable& input,
                         const std::vector<std::size_t>& selected) {
  const std::size_t wanted = model.preprocessing.input_cols;
  const auto listed = [](const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "" : ", ") + quoted_text(n);
    return text.empty() ? std::string() : " (" + text + ")";
  };
  std::vector<std::string> chosen;
  if (input.named) {
    for (std::size_t c : selected) chosen.push_back(input.channels.names[c]);
  }
  if (selected.size() != wanted) {
    throw std::invalid_argument(std::string(input.kind()) + " gives " + std::to_string(selected.size()) +
                                " measurement columns" + listed(chosen) + ", but the model '" + model_path +
                                "' was fitted on " + std::to_string(wanted) + listed(model.column_names));
  }
  if (!input.named || model.column_names.empty()) return;
  for (std::size_t k = 0; k < wanted; ++k) {
    if (chosen[k] != model.column_names[k]) {
      throw std::invalid_argument("measurement column " + std::to_string(k + 1) + " is " + quoted_text(chosen[k]) +
                                  " in " + input.kind() + " but " + quoted_text(model.column_names[k]) +
                                  " in the model '" + model_path + "'");
    }
  }
}

std::vector<float> model_shift(const tessel::Model& model) {
  if (model.shift) return *model.shift;
  tessel::FloatMatrix fitted = model.embedding;
  return shift_to_one(fitted);
}

}  // namespace tessel_script
