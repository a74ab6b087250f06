#include "job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cmath>
#include <cstring>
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
#include "preparation_step.hpp"
#include "output/embedding_table.hpp"
#include "escaped_text.hpp"
#include "gate_step.hpp"
#include "csv/event_table.hpp"
#include "output/html_page.hpp"
#include "output/layout_plot.hpp"

namespace tessel_script {
namespace {

using tessel::FcsData;
using tessel::looks_like_fcs;
using tessel::read_fcs;
using tessel::write_fcs;

// The event table, opened before anything else is looked at so that a missing
// or unreadable input is reported as such, whatever else is wrong.
class InputFile : public ByteSource {
 public:
  explicit InputFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail("cannot open the event table");
    struct stat st{};
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EISDIR;  // a folder opens, but reading it fails
      fail("cannot read the event table");
    }
  }
  ~InputFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::size_t size_hint() const override {
    struct stat st{};
    return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  }

  std::size_t read(char* destination, std::size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_, destination, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) fail("cannot read the event table");
    }
  }

 private:
  [[noreturn]] void fail(const char* what) {
    const std::string reason = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string(what) + " '" + path_ + "': " + reason);
  }
  std::string path_;
  int fd_ = -1;
};

// Hands back the bytes taken to recognise the file's kind before the rest,
// so that a pipe is read once, front to back.
class PrefixedSource : public ByteSource {
 public:
  PrefixedSource(std::string prefix, ByteSource& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  std::size_t size_hint() const override { return rest_.size_hint(); }
  std::size_t read(char* destination, std::size_t n) override {
    if (taken_ < prefix_.size()) {
      const std::size_t k = std::min(n, prefix_.size() - taken_);
      std::memcpy(destination, prefix_.data() + taken_, k);
      taken_ += k;
      return k;
    }
    return rest_.read(destination, n);
  }

 private:
  std::string prefix_;
  std::size_t taken_ = 0;
  ByteSource& rest_;
};

// Up to `n` first bytes of the source (fewer only at its end).
std::string first_bytes(ByteSource& source, std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const std::size_t k = source.read(bytes.data() + got, n - got);
    if (k == 0) break;
    got += k;
  }
  bytes.resize(got);
  return bytes;
}

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The rows a run works on, from either kind of file, and what their channels
// are called.
struct InputTable {
  bool fcs = false;
  FcsData fcs_data;       // FCS input: every channel, values as read
  EventTable csv;         // CSV input: the measurement columns, identifiers, first line
  ChannelNames channels;  // one per measurement column or FCS channel
  bool named = false;     // the names come from the file (FCS, or a CSV first line of the table's width)
  std::size_t rows = 0;

  const char* kind() const { return fcs ? "the FCS file" : "the event table"; }

  std::vector<std::string> identifiers(Layout layout) const {
    if (!fcs) return csv.identifiers;
    std::vector<std::string> numbers;
    if (layout == Layout::sequencing) {
      numbers.reserve(rows);
      for (std::size_t r = 0; r < rows; ++r) numbers.push_back(std::to_string(r + 1));
    }
    return numbers;
  }

  // The chosen columns, scaled when a cofactor is given.
  tessel::FloatMatrix gather(const std::vector<std::size_t>& columns, std::optional<double> cofactor) const {
    if (!fcs) return gather_channels(csv.measurements, columns, channels, cofactor);
    return fcs_data.double_precision ? gather_channels(fcs_data.double_values, columns, channels, cofactor)
                                     : gather_channels(fcs_data.float_values, columns, channels, cofactor);
  }

  // gather() taking over the values as read where they are single precision
  // (the table then no longer holds them).
  tessel::FloatMatrix take(const std::vector<std::size_t>& columns, std::optional<double> cofactor) {
    if (!fcs) return take_channels(std::move(csv.measurements), columns, channels, cofactor);
    if (fcs_data.double_precision) return gather(columns, cofactor);
    return take_channels(std::move(fcs_data.float_values), columns, channels, cofactor);
  }

  // The chosen channels prepared by `plan`, taking over the values as read
  // where they are single precision unless `keep`; what the estimates found
  // goes to `out` when given.
  tessel::FloatMatrix prepared(tessel::cytometry::PreparationPlan& plan, bool keep, std::ostream* out) {
    std::vector<std::string> lines;
    tessel::cytometry::ChannelNames names{channels.names, channels.markers};
    tessel::FloatMatrix result;
    if (!fcs) {
      result = keep ? tessel::cytometry::prepare(plan, static_cast<const tessel::FloatMatrix&>(csv.measurements), names, &lines)
                    : tessel::cytometry::prepare(plan, std::move(csv.measurements), names, &lines);
    } else if (fcs_data.double_precision) {
      result = tessel::cytometry::prepare(plan, fcs_data.double_values, names, &lines);
    } else {
      result = keep ? tessel::cytometry::prepare(plan, static_cast<const tessel::FloatMatrix&>(fcs_data.float_values), names, &lines)
                    : tessel::cytometry::prepare(plan, std::move(fcs_data.float_values), names, &lines);
    }
    if (out != nullptr) {
      for (const auto& line : lines) *out << line << std::endl;
      for (const auto& line : tessel::cytometry::describe_scales(plan, names)) *out << line << std::endl;
    }
    return result;
  }

  // One channel's values as read, for colouring the picture.
  std::vector<float> column(std::size_t c) const {
    std::vector<float> values(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      values[r] = fcs ? static_cast<float>(fcs_data.value(r, c)) : csv.measurements(r, c);
    }
    return values;
  }
};

// Names of the measurement columns from a CSV first line of the table's width
// (the identifier column taken out); otherwise the column numbers, so that a
// channel list still names columns by number.
void name_csv_columns(InputTable& input, Layout layout) {
  std::vector<std::string> names = input.csv.first_line;
  input.named = names.size() == input.csv.columns && !names.empty();
  if (input.named) {
    names.erase(layout == Layout::sequencing ? names.begin() : names.end() - 1);
  } else {
    names.clear();
    for (std::size_t k = 0; k < input.csv.measurements.cols(); ++k) names.push_back(std::to_string(k + 1));
  }
  input.channels.names = std::move(names);
}

// A CSV table as an FCS data set: its measurement columns become channels,
// named as in its first line ("P<n>" without one), values as read.
FcsData csv_as_fcs(const InputTable& input) {
  FcsData data;
  data.version = "FCS3.1";
  data.events = input.rows;
  for (std::size_t k = 0; k < input.channels.names.size(); ++k) {
    std::string name = input.named ? input.channels.names[k] : std::string();
    if (name.empty()) name = std::string(1, 'P').append(std::to_string(k + 1));
    data.names.push_back(std::move(name));
  }
  data.markers.assign(data.names.size(), "");
  data.float_values = input.csv.measurements;
  return data;
}

// Placing rows needs the library's transform; a build without it says so.
template <class Estimator>
tessel::FloatMatrix place_rows(Estimator& estimator, const tessel::FloatMatrix& X) {
  if constexpr (requires { estimator.transform(X); }) {
    return estimator.transform(X);
  } else {
    throw std::logic_error("this build of the library cannot place rows on a saved map");
  }
}

// The saved map's rows must be the rows about to be placed: the same number of
// columns, and where both sides know their names, the same names in order.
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

// The shift the fitted table was written with: the stored one, else the one
// shift_to_one gives the fitted layout (the same values).
std::vector<float> model_shift(const tessel::Model& model) {
  if (model.shift) return *model.shift;
  tessel::FloatMatrix fitted = model.embedding;
  return shift_to_one(fitted);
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

// The plan of this run's preparation, with the lines that say what it is.
// CSV runs placed on a map first have their columns checked as they always
// were; the map's preparation then applies to those columns.
tessel::cytometry::PreparationPlan plan_input(const Settings& settings, const InputTable& input,
                                              const tessel::Model* model, bool legacy_csv, std::ostream& out,
                                              std::string& stage) {
  const tessel::cytometry::TableInfo table =
      table_info(input.channels, input.fcs ? &input.fcs_data.keywords : nullptr);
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

// The seeded subsample as a CSV event table of the sequencing layout: "Source"
// (file name and event number), then the chosen channels as read.
void write_sample(const Settings& settings, const InputTable& input, const std::vector<std::size_t>& selected,
                  const std::vector<std::size_t>& rows) {
  std::string source = settings.input_path;
  const std::size_t slash = source.find_last_of('/');
  if (slash != std::string::npos) source.erase(0, slash + 1);
  tessel::OutputFile file(settings.outfiles_path, "the event sample");
  std::string buffer = "Source";
  for (std::size_t c : selected) buffer.append(1, ',').append(csv_field(input.channels.names[c]));
  buffer += "\r\n";
  for (std::size_t r : rows) {
    buffer += csv_field(source + "#" + std::to_string(r + 1));
    for (std::size_t c : selected) {
      buffer += ',';
      if (!input.fcs) {
        buffer += tessel::format_float(input.csv.measurements(r, c));
      } else if (input.fcs_data.double_precision) {
        buffer += tessel::format_double(input.fcs_data.double_values(r, c));
      } else {
        buffer += tessel::format_float(input.fcs_data.float_values(r, c));
      }
    }
    buffer += "\r\n";
    if (buffer.size() >= (1 << 20)) {
      file.write(buffer);
      buffer.clear();
    }
  }
  file.write(buffer);
  file.commit();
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

// Gating: only the events `rows` (in order) stay in the table.
void keep_rows(InputTable& input, const std::vector<std::size_t>& rows) {
  const auto pick = [&](auto& matrix) {
    std::remove_reference_t<decltype(matrix)> kept(rows.size(), matrix.cols());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      std::copy(matrix.row(rows[k]).begin(), matrix.row(rows[k]).end(), kept.row(k).begin());
    }
    matrix = std::move(kept);
  };
  if (input.fcs) {
    input.fcs_data.double_precision ? pick(input.fcs_data.double_values) : pick(input.fcs_data.float_values);
    input.fcs_data.events = rows.size();
  } else {
    pick(input.csv.measurements);
    if (!input.csv.identifiers.empty()) {
      std::vector<std::string> ids;
      ids.reserve(rows.size());
      for (std::size_t r : rows) ids.push_back(std::move(input.csv.identifiers[r]));
      input.csv.identifiers = std::move(ids);
    }
    input.csv.rows = rows.size();
  }
  input.rows = rows.size();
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

}  // namespace

std::vector<float> shift_to_one(tessel::FloatMatrix& layout) {
  std::vector<float> shifts;
  for (std::size_t k = 0; k < layout.cols(); ++k) {
    float smallest = 0.0f;
    for (std::size_t r = 0; r < layout.rows(); ++r) {
      float v = layout(r, k);
      if (r == 0 || std::isnan(v) || v < smallest) smallest = v;
      if (std::isnan(smallest)) break;
    }
    const float shift = smallest - 1.0f;
    shifts.push_back(shift);
  }
  apply_shift(layout, shifts);
  return shifts;
}

void apply_shift(tessel::FloatMatrix& layout, const std::vector<float>& shifts) {
  if (shifts.size() != layout.cols()) {
    throw std::invalid_argument("a shift of " + std::to_string(shifts.size()) + " values for " +
                                std::to_string(layout.cols()) + " layout columns");
  }
  for (std::size_t r = 0; r < layout.rows(); ++r) {
    for (std::size_t k = 0; k < layout.cols(); ++k) layout(r, k) = layout(r, k) - shifts[k];
  }
}

namespace {

// Every line the job prints goes through this: a progress bar sharing the
// terminal is taken off first, so the two never mix on one line.
class ClearingBuffer : public std::streambuf {
 public:
  ClearingBuffer(std::streambuf* target, ProgressDisplay* progress) : target_(target), progress_(progress) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    clear_progress();
    return target_->sputc(traits_type::to_char_type(c));
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    clear_progress();
    return target_->sputn(s, n);
  }
  int sync() override { return target_->pubsync(); }

 private:
  void clear_progress() {
    if (progress_ != nullptr) progress_->clear();
  }
  std::streambuf* target_;
  ProgressDisplay* progress_;
};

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
    k.push_back({"TESSEL_MODEL", settings.model_path});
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
  stage = "while reading the event table";
  // The kind is known from the first bytes, whatever the file's name. An input
  // that cannot be opened or read is reported as the event table it was
  // taken for until then.
  std::optional<InputFile> input_file;
  std::string head;
  try {
    input_file.emplace(settings.input_path);
    head = first_bytes(*input_file, 6);
  } catch (...) {
    out << "Start reading CSV in chunks" << std::endl;
    throw;
  }
  InputTable input;
  input.fcs = looks_like_fcs(head);
  stage = std::string("while reading ") + input.kind();
  out << (input.fcs ? "Start reading FCS file" : "Start reading CSV in chunks") << std::endl;
  // A table that cannot be written should not cost the user a whole read and
  // embedding first; a missing input is still the first thing reported.
  stage = "while checking the output path";
  if (settings.sample) {
    tessel::check_output_path(settings.outfiles_path, "the event sample");
  } else if (fcs_output) {
    tessel::check_output_path(settings.outfiles_path, "the FCS file");
    if (!input.fcs && sequencing) {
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
  std::optional<tessel::Tessel> saved_map;
  if (!settings.model_path.empty()) {
    stage = "while loading the model";
    saved_map.emplace(tessel::Tessel::load(settings.model_path));
    if (progress != nullptr) saved_map->progress = report;
  }
  stage = "while reading the gate file";
  GateStep gating(settings.gate, settings.gates_path, settings.gate_table_path);

  stage = std::string("while reading ") + input.kind();
  if (input.fcs) {
    if (is_regular_file(settings.input_path)) {
      input.fcs_data = read_fcs(settings.input_path);
    } else {
      PrefixedSource whole(std::move(head), *input_file);
      input.fcs_data = read_fcs(whole);
    }
    for (const std::string& warning : input.fcs_data.warnings) out << warning << std::endl;
    input.rows = input.fcs_data.events;
    input.channels.names = input.fcs_data.names;
    input.channels.markers = input.fcs_data.markers;
    input.named = true;
    out << "Read " << input.rows << " events of " << input.fcs_data.channels() << " channels" << std::endl;
  } else {
    ReadOptions read_options;
    read_options.layout = settings.layout;
    PrefixedSource whole(std::move(head), *input_file);
    input.csv = read_event_table(whole, read_options);
    if (input.csv.measurements.cols() == 0) {
      throw std::invalid_argument("the event table has only its identifier column; there is nothing to embed");
    }
    input.rows = input.csv.rows;
    name_csv_columns(input, settings.layout);
    if (!sequencing) {
      out << "Start reading CSV file for Halvix Tessel" << std::endl;
      out << "Array read it dimensions:  (" << input.csv.rows << ", " << input.csv.columns << ")" << std::endl;
    }
  }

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
  if (settings.sample) {
    stage = "while writing the event sample";
    const std::uint64_t seed = settings.seed ? static_cast<std::uint64_t>(*settings.seed) : tessel::thread_rng().next();
    const std::vector<std::size_t> rows =
        tessel::sample_rows(input.rows, static_cast<std::size_t>(*settings.sample), seed);
    write_sample(settings, input, selected, rows);
    out << "Saved a sample of " << rows.size() << " of " << input.rows << " events" << std::endl;
    stage = "while writing the gate table";
    gating.write_outputs(out);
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
    out << "Finished Tessel embedding" << std::endl;
    shifts = shift_to_one(layout);
    if (!settings.save_model_path.empty()) {
      stage = "while writing the model";
      // The names and the shift let later placements check their columns and
      // line up with the table written below.
      if (input.named) {
        estimator.model_->column_names.clear();
        for (std::size_t c : selected) estimator.model_->column_names.push_back(input.channels.names[c]);
      }
      estimator.model_->shift = shifts;
      estimator.model_->preparation = plan ? plan->preparation : legacy_preparation(input, selected, settings.arcsinh);
      estimator.save(settings.save_model_path);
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
    write_fcs(settings.outfiles_path, input.fcs ? input.fcs_data : csv_as_fcs(input), written_names, written,
              fcs_provenance(settings, input, selected));
    out << "Saved FCS file " << settings.outfiles_path << std::endl;
  } else {
    stage = "while writing the embedding table";
    write_embedding_table(settings.outfiles_path, settings.layout, written_names, input.identifiers(settings.layout),
                          written);
    out << (sequencing ? "Saved Tessel file" : "Saved Tessel files") << std::endl;
  }
  if (!settings.table_path.empty()) {
    stage = "while writing the embedding table";
    write_embedding_table(settings.table_path, settings.layout, written_names, input.identifiers(settings.layout), written);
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
    write_layout_plot(settings.plot_path, layout, colour.empty() ? nullptr : &colour, plot, &text);
    out << "Saved picture " << settings.plot_path << std::endl;
  }
  if (page) {
    stage = "while writing the page";
    page->layout_names = names;
    write_html_page(settings.html_path, *page, layout);
    out << "Saved page " << settings.html_path << std::endl;
  }
  stage = "while writing the gate table";
  gating.write_outputs(out);
  report("write", 1.0);
}

}  // namespace tessel_script
