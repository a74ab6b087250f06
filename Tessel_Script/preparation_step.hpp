// The tool's side of the cytometry preparation: its options, the table
// description the library's policy reads, and the plan for one run. The
// policy itself (channels, compensation, scales) is the library's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tessel/model.hpp>
#include <tessel/preparation.hpp>

#include "channel_selection.hpp"
#include "options.hpp"

namespace tessel {
struct FcsData;
}

namespace tessel_script {

// Checks and stores --compensation, --transform, --cofactors or --logicle;
// throws command_line_error naming the option and the value.
void take_preparation_option(Settings& settings, const std::string& name, const std::string& value);

// True when a run goes through the cytometry preparation: FCS input, one of
// its options given, or a map saved with a preparation. Otherwise a CSV run
// keeps the channel choice and --arcsinh scaling it always had. Refuses
// (std::invalid_argument) preparation options with a map saved without one.
bool uses_preparation(const Settings& settings, bool fcs_input, const tessel::Model* model);

// True when one of the preparation's own options is given (not --channels or
// --arcsinh, which CSV runs always had).
bool preparation_options_given(const Settings& settings);

// The table as the policy sees it; `fcs` null for CSV input.
tessel::cytometry::TableInfo table_info(const ChannelNames& channels, const tessel::FcsData* fcs);

// The plan of one run. `far_below_range` per channel (FCS input; may be
// empty); with a saved map holding a preparation, that preparation, checked
// against the options; `fixed_columns` (CSV input placed on a map) are the
// columns already checked against the map's names.
tessel::cytometry::PreparationPlan plan_run(const Settings& settings, const tessel::cytometry::TableInfo& table,
                                            const std::vector<bool>& far_below_range, const tessel::Model* model,
                                            const std::vector<std::size_t>* fixed_columns);

}  // namespace tessel_script
