#include "preparation_step.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <tessel/fcs.hpp>

namespace tessel_script {

namespace cy = tessel::cytometry;

void take_preparation_option(Settings& s, const std::string& name, const std::string& value) {
  const auto refuse = [&](const std::string& why) {
    throw command_line_error("invalid value '" + value + "' for option " + name + ": " + why);
  };
  try {
    if (name == "--compensation") {
      if (value.empty()) refuse("expected auto, none or a CSV file of the spillover matrix");
      s.compensation = value;
    } else if (name == "--transform") {
      cy::parse_scale_kind(value);
      s.transform = value;
    } else if (name == "--cofactors") {
      cy::parse_cofactors(value);
      s.cofactors = value;
    } else if (name == "--logicle") {
      cy::parse_logicle_overrides(value);
      s.logicle = value;
    }
  } catch (const std::invalid_argument& e) {
    refuse(e.what());
  }
}

bool preparation_options_given(const Settings& s) {
  return s.compensation || s.transform || s.cofactors || s.logicle;
}

bool uses_preparation(const Settings& s, bool fcs_input, const tessel::Model* model) {
  if (model != nullptr && !model->preparation && preparation_options_given(s)) {
    throw std::invalid_argument("the map '" + s.model_path +
                                "' was saved without a cytometry preparation, so --compensation, --transform, "
                                "--cofactors and --logicle cannot apply to the rows placed on it");
  }
  if (model != nullptr) return model->preparation.has_value();
  return fcs_input || preparation_options_given(s);
}

cy::TableInfo table_info(const ChannelNames& channels, const tessel::FcsData* fcs) {
  cy::TableInfo t;
  t.channels.names = channels.names;
  t.channels.markers = channels.markers;
  t.fcs = fcs != nullptr;
  t.ranges.assign(channels.names.size(), 0.0);
  if (fcs == nullptr) return t;
  for (const tessel::FcsKeyword& k : fcs->keywords) t.keywords.emplace_back(k.name, k.value);
  t.ranges = tessel::channel_ranges(*fcs);
  return t;
}

namespace {

cy::Spillover read_matrix_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open the spillover matrix '" + path + "'");
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return cy::parse_spillover_csv(text.str());
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string(e.what()) + " (in '" + path + "')");
  }
}

cy::PreparationOptions options_of(const Settings& s, const ChannelNames& channels) {
  cy::PreparationOptions o;
  ChannelNames table{channels.names, channels.markers};
  if (s.channels) {
    ChannelChoice choice;
    choice.channels = s.channels;
    o.columns = select_channels(table, choice);
  }
  if (s.exclude_channels) o.excluded = resolve_channel_list(table, *s.exclude_channels, "--exclude-channels");
  if (s.compensation) {
    if (*s.compensation == "none") {
      o.compensation = cy::PreparationOptions::Compensation::none;
    } else if (*s.compensation != "auto") {
      o.compensation = cy::PreparationOptions::Compensation::given;
      o.spillover = read_matrix_file(*s.compensation);
      o.spillover_source = *s.compensation;
    }
  }
  if (s.transform) o.transform = cy::parse_scale_kind(*s.transform);
  o.arcsinh = s.arcsinh;
  if (s.cofactors) o.cofactors = cy::parse_cofactors(*s.cofactors);
  if (s.logicle) o.logicle = cy::parse_logicle_overrides(*s.logicle);
  return o;
}

}  // namespace

cy::PreparationPlan plan_run(const Settings& s, const cy::TableInfo& table, const std::vector<bool>& far_below_range,
                             const tessel::Model* model, const std::vector<std::size_t>* fixed_columns) {
  ChannelNames channels{table.channels.names, table.channels.markers};
  cy::PreparationOptions o = options_of(s, channels);
  if (model != nullptr && model->preparation) {
    if (fixed_columns != nullptr) {
      // The columns were matched to the map's names already: keep them, and
      // only check the options.
      o.columns.reset();
      o.excluded.clear();
    }
    cy::PreparationPlan plan = cy::plan_from_record(*model->preparation, table, o, fixed_columns);
    return plan;
  }
  return cy::plan_preparation(table, o, far_below_range);
}

}  // namespace tessel_script
