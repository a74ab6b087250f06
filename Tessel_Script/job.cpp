#include "job.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include <tessel/fcs.hpp>
#include <tessel/number_text.hpp>
#include <tessel/output_file.hpp>
#include <tessel/random.hpp>
#include <tessel/row_sample.hpp>
#include <tessel/tessel.hpp>
#include <tessel/threads.hpp>

#include "channel_selection.hpp"
#include "gate_step.hpp"
#include "input_table.hpp"
#include "output/clearing_stream.hpp"
#include "output/embedding_table.hpp"
#include "output/event_sample.hpp"
#include "output/html_page.hpp"
#include "output/layout_plot.hpp"
#include "output/pending_outputs.hpp"
#include "preparation_step.hpp"
#include "saved_map.hpp"

namespace tessel_script {
namespace {

using tessel::write_fcs;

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
  if (!settings.html_path.empty()) tessel::check_output_path(settings.html_path, "the page");
  if (!settings.save_model_path.empty()) tessel::check_output_path(settings.save_model_path, "the model");
}

// The plan of this run's preparation, with the lines that say what it is.
// CSV runs placed on a map first have their columns checked as they always
// were; the map's preparation then applies to those columns.
tessel::cytometry::PreparationPlan plan_input(const Settings& settings, const InputTable& input,
                                              const tessel::Model* model, bool legacy_csv, std::ostream& out,
                                              std::string& stage) {
  const tessel::cytometry::TableInfo table =
      table_info(input.channels, input.fcs ? &input.fcs_data : nullptr);
  std::optional<std::vector<std::size_t>> fixed;
  if (model != nullptr && !input.fcs) {
    ChannelChoice choice;
    choice.channels = settings.channels;
    choice.exclude_channels = settings.exclude_channels;
    fixed = select_channels(input.channels, choice);
    const std::string choosing = stage;
    stage = "while placing the events on the saved map";
    check_model_columns(*model, settings.model_path, input, *fixed);
    stage = choosing;
  }
  std::vector<bool> far;
  if (input.fcs && model == nullptr) {
    far = input.fcs_data.double_precision
              ? tessel::cytometry::channels_far_below_range(input.fcs_data.double_values, table.ranges)
              : tessel::cytometry::channels_far_below_range(input.fcs_data.float_values, table.ranges);
  }
  tessel::cytometry::PreparationPlan plan = plan_run(settings, table, far, model, fixed ? &*fixed : nullptr);
  if (!legacy_csv) {
    for (const auto& line : tessel::cytometry::describe(plan, table.channels)) out << line << std::endl;
  }
  return plan;
}

// The record of a CSV run's own preparation (its columns, linear or with one
// arcsinh cofactor), kept with the map so that placements repeat it.
tessel::cytometry::Preparation legacy_preparation(const InputTable& input, const std::vector<std::size_t>& selected,
                                                  std::optional<double> cofactor) {
  tessel::cytometry::Preparation p;
  for (std::size_t c : selected) {
    p.channels.push_back(input.channels.names[c]);
    tessel::cytometry::ChannelScale s;
    if (cofactor) {
      s.kind = tessel::cytometry::ScaleKind::arcsinh;
      s.cofactor = *cofactor;
    }
    p.scales.push_back(s);
  }
  return p;
}

// What the page shows of the input: its shown rows of every channel, the
// embedded ones on the scale the run embeds them.
PageContent page_content(const Settings& settings, const InputTable& input, const std::vector<std::size_t>& selected) {
  PageContent page;
  page.title = settings.input_path.substr(settings.input_path.find_last_of('/') + 1);
  page.file_events = input.rows;
  page.seed = settings.seed ? static_cast<std::uint64_t>(*settings.seed) : default_page_seed;
  page.rows = page_rows(input.rows, page.seed);
  const std::size_t channels = input.channels.names.size();
  std::vector<bool> embedded(channels, false);
  for (std::size_t c : selected) embedded[c] = true;
  for (std::size_t c = 0; c < channels; ++c) {
    const std::string marker = c < input.channels.markers.size() ? input.channels.markers[c] : std::string();
    page.channels.push_back({channel_label(input.channels.names[c], marker), embedded[c]});
  }
  page.values = tessel::FloatMatrix(page.rows.size(), channels);
  for (std::size_t k = 0; k < page.rows.size(); ++k) {
    const std::size_t r = page.rows[k];
    for (std::size_t c = 0; c < channels; ++c) {
      double v = input.fcs ? input.fcs_data.value(r, c) : static_cast<double>(input.csv.measurements(r, c));
      if (embedded[c] && settings.arcsinh) v = std::asinh(v / *settings.arcsinh);
      page.values(k, c) = static_cast<float>(v);
    }
  }
  return page;
}

// The picture's title (the input's name, or the one given, and the event
// count), its axes named as the layout's columns and its colour scale as the
// colouring channel.
FigureText figure_text(const Settings& settings, const InputTable& input, const std::vector<std::string>& names) {
  FigureText text;
  std::string name = settings.input_path;
  const std::size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (settings.plot_title) name = *settings.plot_title;
  std::string count = std::to_string(input.rows), digits;
  for (std::size_t i = 0; i < count.size(); ++i) {
    if (i > 0 && (count.size() - i) % 3 == 0) digits += ',';
    digits += count[i];
  }
  text.title = name + (name.empty() ? "" : ", ") + digits + (input.rows == 1 ? " event" : " events");
  if (names.size() >= 2) {
    text.x_label = names[0];
    text.y_label = names[1];
  }
  if (!settings.plot_color.empty()) {
    const std::size_t c = resolve_channel(input.channels, settings.plot_color, "--plot-color");
    text.colour_label =
        channel_label(input.channels.names[c], c < input.channels.markers.size() ? input.channels.markers[c] : "");
  }
  return text;
}

// --- FCS output: how the layout was made (begin) ---
// The keywords of the tool's own that an FCS output carries beside the
// standard modification keywords, so the file says how its layout was made.
tessel::FcsProvenance fcs_provenance(const Settings& settings, const InputTable& input,
                                     const std::vector<std::size_t>& selected) {
  tessel::FcsProvenance provenance;
  provenance.modifier = std::string("Tessel_Script ") + tessel::version;
  auto& k = provenance.keywords;
  k.push_back({"TESSEL_VERSION", tessel::version});
  if (!settings.model_path.empty()) {
    // The map's file name, not its folder: the file says which map it was
    // placed on without recording where the user keeps files, and runs in two
    // folders on one map write the same bytes.
    const std::size_t slash = settings.model_path.find_last_of('/');
    k.push_back({"TESSEL_MODEL", slash == std::string::npos ? settings.model_path : settings.model_path.substr(slash + 1)});
  } else {
    k.push_back({"TESSEL_SEED", settings.seed ? std::to_string(*settings.seed) : std::string("none")});
    k.push_back({"TESSEL_PARAMETERS", "n_dims=" + std::to_string(settings.n_dim) +
                                          ",n_neighbors=" + std::to_string(settings.n_neighbor) +
                                          ",MN_ratio=" + tessel::format_double(settings.mn_ratio) +
                                          ",FP_ratio=" + tessel::format_double(settings.fp_ratio)});
  }
  // The count first, then the names, as FCS lists channels ($SPILLOVER).
  std::string channels = std::to_string(selected.size());
  for (std::size_t c : selected) channels += "," + input.channels.names[c];
  k.push_back({"TESSEL_CHANNELS", channels});
  if (settings.arcsinh) k.push_back({"TESSEL_ARCSINH", tessel::format_double(*settings.arcsinh)});
  return provenance;
}
// --- FCS output: how the layout was made (end) ---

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
  stage = "while reading the gate file";
  GateStep gating(settings.gate, settings.gates_path, settings.gate_table_path);

  stage = std::string("while reading ") + reader.kind();
  InputTable input = reader.read(out);

  if (gating.active()) {
    // --gate keeps its events before anything else looks at them; --gates
    // counts over every event read.
    stage = std::string("while gating the events of ") + input.kind();
    std::vector<std::string> layout_names;
    if (!settings.sample) layout_names = embedding_column_names(saved_map ? saved_map->n_dims : settings.n_dim, settings.runID);
    if (!input.fcs) {
      gating.on_events(input.csv.measurements, input.channels.names, nullptr, layout_names, out);
    } else if (input.fcs_data.double_precision) {
      gating.on_events(input.fcs_data.double_values, input.channels.names, &input.fcs_data, layout_names, out);
    } else {
      gating.on_events(input.fcs_data.float_values, input.channels.names, &input.fcs_data, layout_names, out);
    }
    if (gating.kept() != nullptr) keep_rows(input, *gating.kept());
  }

  stage = std::string("while choosing the channels of ") + input.kind();
  // The cytometry preparation (channels, compensation, scales) where it
  // applies; otherwise the channel choice and --arcsinh CSV runs always had.
  const tessel::Model* map_model = saved_map ? &*saved_map->model_ : nullptr;
  std::optional<tessel::cytometry::PreparationPlan> plan;
  std::vector<std::size_t> selected;
  const bool legacy_csv = !input.fcs && !preparation_options_given(settings);
  if (uses_preparation(settings, input.fcs, map_model)) {
    plan = plan_input(settings, input, map_model, legacy_csv, out, stage);
    selected = plan->columns;
  } else {
    ChannelChoice choice;
    choice.channels = settings.channels;
    choice.exclude_channels = settings.exclude_channels;
    choice.drop_time_by_default = input.fcs;
    selected = select_channels(input.channels, choice);
  }
  // Runs without the preparation (CSV input, or a map saved without one) keep
  // their progress lines as they were; CSV runs without the channel options
  // print none.
  const bool unprepared = !plan || legacy_csv;
  if (unprepared && (input.fcs || settings.channels || settings.exclude_channels || settings.arcsinh)) {
    out << "Channels used: " << channel_list(input.channels, selected) << std::endl;
  }
  if (unprepared && settings.arcsinh) out << "arcsinh cofactor: " << tessel::format_double(*settings.arcsinh) << std::endl;
  std::vector<float> colour;
  if (!settings.plot_color.empty()) {
    colour = input.column(resolve_channel(input.channels, settings.plot_color, "--plot-color"));
  }

  // The page's channels are taken before the run lets the values as read go.
  std::optional<PageContent> page;
  if (!settings.html_path.empty()) page = page_content(settings, input, selected);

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
    out << "Saved a sample of " << rows.size() << " of " << input.rows << " events" << std::endl;
    stage = "while writing the gate table";
    gating.write_outputs(outputs, out);
    stage = "while putting the outputs in place";
    outputs.commit_all();
    return;
  }

  // The values as read are needed again only for an FCS output; otherwise
  // single-precision ones are turned into the measurements where they lie.
  tessel::FloatMatrix measurements;
  if (plan) {
    stage = std::string("while preparing the channels of ") + input.kind();
    measurements = input.prepared(*plan, /*keep=*/fcs_output, legacy_csv ? nullptr : &out);
  } else {
    measurements = fcs_output ? input.gather(selected, settings.arcsinh) : input.take(selected, settings.arcsinh);
  }
  if (!fcs_output) {
    input.csv.measurements = tessel::FloatMatrix();
    input.fcs_data.float_values = tessel::Matrix<float>();
    input.fcs_data.double_values = tessel::Matrix<double>();
  }
  tessel::FloatMatrix layout;
  std::vector<float> shifts;
  if (saved_map) {
    stage = "while placing the events on the saved map";
    if (!plan || !input.fcs) check_model_columns(*saved_map->model_, settings.model_path, input, selected);
    out << "Start placing on the saved map" << std::endl;
    layout = place_rows(*saved_map, measurements);
    check_finite_layout(layout);
    out << "Finished placing on the saved map" << std::endl;
    shifts = model_shift(*saved_map->model_);
    apply_shift(layout, shifts);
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
    shifts = shift_to_one(layout);
    if (!settings.save_model_path.empty()) {
      stage = "while writing the model";
      // The names and the shift let later placements check their columns and
      // line up with the table written below; the preparation lets them
      // repeat this run's scales.
      if (input.named) {
        estimator.model_->column_names.clear();
        for (std::size_t c : selected) estimator.model_->column_names.push_back(input.channels.names[c]);
      }
      estimator.model_->shift = shifts;
      estimator.model_->preparation = plan ? plan->preparation : legacy_preparation(input, selected, settings.arcsinh);
      const std::vector<std::uint8_t> bytes = estimator.save_to_bytes();
      outputs.open(settings.save_model_path, "the model").write(bytes.data(), bytes.size());
      out << "Saved model " << settings.save_model_path << std::endl;
    }
  }

  const std::vector<std::string> names = embedding_column_names(static_cast<int>(layout.cols()), settings.runID);
  out << printed_name_list(names) << std::endl;
  // With --gates the layout is written with a membership column per gate.
  stage = "while counting the gates";
  gating.on_layout(layout, names);
  tessel::FloatMatrix layout_with_gates;
  if (gating.adds_columns()) layout_with_gates = gating.written_layout(layout);
  const tessel::FloatMatrix& written = gating.adds_columns() ? layout_with_gates : layout;
  const std::vector<std::string> written_names = gating.written_names(names);
  report("write", 0.0);
  if (fcs_output) {
    stage = "while writing the FCS file";
    write_fcs(outputs.open(settings.outfiles_path, "the FCS file"), input.fcs ? input.fcs_data : csv_as_fcs(input),
              written_names, written, fcs_provenance(settings, input, selected));
    out << "Saved FCS file " << settings.outfiles_path << std::endl;
  } else {
    stage = "while writing the embedding table";
    write_embedding_table(outputs.open(settings.outfiles_path, "the embedding table"), settings.layout, written_names,
                          input.identifiers(settings.layout), written);
    out << (sequencing ? "Saved Tessel file" : "Saved Tessel files") << std::endl;
  }
  if (!settings.table_path.empty()) {
    stage = "while writing the embedding table";
    write_embedding_table(outputs.open(settings.table_path, "the embedding table"), settings.layout, written_names,
                          input.identifiers(settings.layout), written);
    out << "Saved embedding table " << settings.table_path << std::endl;
  }
  if (!settings.plot_path.empty()) {
    stage = "while drawing the picture";
    PlotOptions plot;
    if (settings.plot_frame) {
      const auto& b = *settings.plot_frame;
      plot.frame = Frame{b[0], b[1], b[2], b[3]};
    } else if (settings.plot_frame_map) {
      // The saved map's points as its fitted table has them, so a file placed
      // on it is drawn on the frame its fit's own picture had.
      tessel::FloatMatrix fitted;
      if (saved_map) {
        fitted = saved_map->model_->embedding;
        apply_shift(fitted, shifts);
      }
      plot.frame = map_frame(saved_map ? fitted : layout);
    }
    const FigureText text = figure_text(settings, input, names);
    write_layout_plot(outputs.open(settings.plot_path, "the picture"), layout, colour.empty() ? nullptr : &colour, plot,
                      &text);
    out << "Saved picture " << settings.plot_path << std::endl;
  }
  if (page) {
    stage = "while writing the page";
    page->layout_names = names;
    write_html_page(outputs.open(settings.html_path, "the page"), *page, layout);
    out << "Saved page " << settings.html_path << std::endl;
  }
  stage = "while writing the gate table";
  gating.write_outputs(outputs, out);
  stage = "while putting the outputs in place";
  outputs.commit_all();
  report("write", 1.0);
}

}  // namespace tessel_script
