#include "job.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include <tessel/number_text.hpp>
#include <tessel/random.hpp>
#include <tessel/row_sample.hpp>
#include <tessel/tessel.hpp>
#include <tessel/threads.hpp>

#include "channel_selection.hpp"
#include "fcs/fcs_writer.hpp"
#include "input_table.hpp"
#include "output/clearing_stream.hpp"
#include "output/embedding_table.hpp"
#include "output/event_sample.hpp"
#include "output/layout_plot.hpp"
#include "output/pending_outputs.hpp"
#include "saved_map.hpp"

namespace tessel_script {
namespace {

// Placing rows needs the library's transform; a build without it says so.
template <class Estimator>
tessel::FloatMatrix place_rows(Estimator& estimator, const tessel::FloatMatrix& X) {
  if constexpr (requires { estimator.transform(X); }) {
    return estimator.transform(X);
  } else {
    throw std::logic_error("this build of the library cannot place rows on a saved map");
  }
}

// "name (marker), ..." of the chosen channels.
std::string channel_list(const ChannelNames& channels, const std::vector<std::size_t>& selected) {
  std::string text;
  for (std::size_t c : selected) {
    text += (text.empty() ? "" : ", ") +
            channel_label(channels.names[c], c < channels.markers.size() ? channels.markers[c] : std::string());
  }
  return text;
}

// A table that cannot be written should not cost the user a whole read and
// embedding first; a missing input is still the first thing reported.
void check_outputs_early(const Settings& settings, const InputReader& input) {
  if (settings.sample) {
    tessel::check_output_path(settings.outfiles_path, "the event sample");
  } else if (is_fcs_path(settings.outfiles_path)) {
    tessel::check_output_path(settings.outfiles_path, "the FCS file");
    if (!input.fcs() && settings.layout == Layout::sequencing) {
      throw std::invalid_argument("an FCS output cannot hold the cell identifiers of the sequencing layout; write '" +
                                  settings.outfiles_path + "' as a CSV table instead");
    }
  } else {
    check_output_path(settings.outfiles_path);
  }
  if (!settings.table_path.empty()) check_output_path(settings.table_path);
  if (!settings.plot_path.empty()) tessel::check_output_path(settings.plot_path, "the picture");
  if (!settings.save_model_path.empty()) tessel::check_output_path(settings.save_model_path, "the model");
}

}  // namespace

void run_job(const Settings& settings, std::ostream& printed, std::string& stage, ProgressDisplay* progress) {
  ClearingBuffer clearing(printed.rdbuf(), progress);
  std::ostream out(&clearing);
  const auto report = [&](std::string_view phase, double fraction) {
    if (progress != nullptr) progress->report(phase, fraction);
  };
  report("read", 0.0);
  const bool sequencing = settings.layout == Layout::sequencing;
  const bool fcs_output = is_fcs_path(settings.outfiles_path);
  InputReader reader(settings, out, stage);
  stage = "while checking the output path";
  check_outputs_early(settings, reader);
  std::optional<tessel::Tessel> saved_map;
  if (!settings.model_path.empty()) {
    stage = "while loading the model";
    saved_map.emplace(tessel::Tessel::load(settings.model_path));
    if (progress != nullptr) saved_map->progress = report;
  }

  stage = std::string("while reading ") + reader.kind();
  InputTable input = reader.read(out);

  stage = std::string("while choosing the channels of ") + input.kind();
  ChannelChoice choice;
  choice.channels = settings.channels;
  choice.exclude_channels = settings.exclude_channels;
  choice.drop_time_by_default = input.fcs;
  const std::vector<std::size_t> selected = select_channels(input.channels, choice);
  // CSV runs without the channel options keep their progress lines as they were.
  if (input.fcs || settings.channels || settings.exclude_channels || settings.arcsinh) {
    out << "Channels used: " << channel_list(input.channels, selected) << std::endl;
  }
  if (settings.arcsinh) out << "arcsinh cofactor: " << tessel::format_double(*settings.arcsinh) << std::endl;
  std::vector<float> colour;
  if (!settings.plot_color.empty()) {
    colour = input.column(resolve_channel(input.channels, settings.plot_color, "--plot-color"));
  }

  if (settings.threads) tessel::set_num_threads(*settings.threads);
  stage = "while starting the threads";
  tessel::start_threads();

  // Every output goes to its temporary file first; they are put in place
  // together at the end, so a failure anywhere leaves the old ones.
  PendingOutputs outputs;
  if (settings.sample) {
    stage = "while writing the event sample";
    const std::uint64_t seed = settings.seed ? static_cast<std::uint64_t>(*settings.seed) : tessel::thread_rng().next();
    const std::vector<std::size_t> rows =
        tessel::sample_rows(input.rows, static_cast<std::size_t>(*settings.sample), seed);
    write_event_sample(outputs.open(settings.outfiles_path, "the event sample"), settings.input_path, input, selected,
                       rows);
    outputs.commit_all();
    out << "Saved a sample of " << rows.size() << " of " << input.rows << " events" << std::endl;
    return;
  }

  // The values as read are needed again only for an FCS output; otherwise
  // single-precision ones are turned into the measurements where they lie.
  tessel::FloatMatrix measurements =
      fcs_output ? input.gather(selected, settings.arcsinh) : input.take(selected, settings.arcsinh);
  if (!fcs_output) {
    input.csv.measurements = tessel::FloatMatrix();
    input.fcs_data.float_values = tessel::Matrix<float>();
    input.fcs_data.double_values = tessel::Matrix<double>();
  }
  tessel::FloatMatrix layout;
  if (saved_map) {
    stage = "while placing the events on the saved map";
    check_model_columns(*saved_map->model_, settings.model_path, input, selected);
    out << "Start placing on the saved map" << std::endl;
    layout = place_rows(*saved_map, measurements);
    check_finite_layout(layout);
    out << "Finished placing on the saved map" << std::endl;
    apply_shift(layout, model_shift(*saved_map->model_));
  } else {
    stage = "while embedding";
    out << "Start embedding" << std::endl;
    tessel::Params params;
    params.n_dims = settings.n_dim;
    params.n_neighbors = settings.n_neighbor;
    params.MN_ratio = settings.mn_ratio;
    params.FP_ratio = settings.fp_ratio;
    params.apply_pca = true;
    params.verbose = false;
    params.random_state = settings.seed;
    tessel::Tessel estimator(params);
    if (progress != nullptr) estimator.progress = report;
    // The library turns a ratio into a pair count by rounding; refuse what cannot round.
    if (!std::isfinite(settings.mn_ratio)) {
      throw std::invalid_argument("The MN ratio must be a finite number, not " + tessel::format_double(settings.mn_ratio));
    }
    if (!std::isfinite(settings.fp_ratio)) {
      throw std::invalid_argument("The FP ratio must be a finite number, not " + tessel::format_double(settings.fp_ratio));
    }
    // The estimator takes the measurements over (no second copy), and the
    // tool keeps no pairs: only the layout and, when it is to be saved, the
    // fitted model are needed. Without a model to save, the fit lets the
    // measurements go as soon as it has done with them.
    estimator.keep_model = !settings.save_model_path.empty();
    estimator.fit(std::move(measurements), tessel::Init(std::string("pca")), /*save_pairs=*/false);
    layout = std::move(estimator.embedding_);
    check_finite_layout(layout);
    out << "Finished Tessel embedding" << std::endl;
    const std::vector<float> shifts = shift_to_one(layout);
    if (!settings.save_model_path.empty()) {
      stage = "while writing the model";
      // The names and the shift let later placements check their columns and
      // line up with the table written below.
      if (input.named) {
        estimator.model_->column_names.clear();
        for (std::size_t c : selected) estimator.model_->column_names.push_back(input.channels.names[c]);
      }
      estimator.model_->shift = shifts;
      const std::vector<std::uint8_t> bytes = estimator.save_to_bytes();
      outputs.open(settings.save_model_path, "the model").write(bytes.data(), bytes.size());
      out << "Saved model " << settings.save_model_path << std::endl;
    }
  }

  const std::vector<std::string> names = embedding_column_names(static_cast<int>(layout.cols()), settings.runID);
  out << printed_name_list(names) << std::endl;
  report("write", 0.0);
  if (fcs_output) {
    stage = "while writing the FCS file";
    write_fcs(outputs.open(settings.outfiles_path, "the FCS file"), input.fcs ? input.fcs_data : csv_as_fcs(input),
              names, layout);
    out << "Saved FCS file " << settings.outfiles_path << std::endl;
  } else {
    stage = "while writing the embedding table";
    write_embedding_table(outputs.open(settings.outfiles_path, "the embedding table"), settings.layout, names,
                          input.identifiers(settings.layout), layout);
    out << (sequencing ? "Saved Tessel file" : "Saved Tessel files") << std::endl;
  }
  if (!settings.table_path.empty()) {
    stage = "while writing the embedding table";
    write_embedding_table(outputs.open(settings.table_path, "the embedding table"), settings.layout, names,
                          input.identifiers(settings.layout), layout);
    out << "Saved embedding table " << settings.table_path << std::endl;
  }
  if (!settings.plot_path.empty()) {
    stage = "while drawing the picture";
    write_layout_plot(outputs.open(settings.plot_path, "the picture"), layout, colour.empty() ? nullptr : &colour);
    out << "Saved picture " << settings.plot_path << std::endl;
  }
  stage = "while putting the outputs in place";
  outputs.commit_all();
  report("write", 1.0);
}

}  // namespace tessel_script
