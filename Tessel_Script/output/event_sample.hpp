// The seeded subsample of a run's events, as a CSV event table.
#pragma once

#include <string>
#include <vector>

#include <tessel/output_file.hpp>

#include "input_table.hpp"

namespace tessel_script {

// The rows `rows` of the chosen channels into `file` (left for the caller to
// commit), in the sequencing layout: a "Source" column holding the input's
// file name and the event number, then the channels' values as read.
void write_event_sample(tessel::OutputFile& file, const std::string& input_path, const InputTable& input,
                        const std::vector<std::size_t>& selected, const std::vector<std::size_t>& rows);

}  // namespace tessel_script
