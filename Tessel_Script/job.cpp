#include "job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <tessel/number_text.hpp>
#include <tessel/output_file.hpp>
#include <tessel/tessel.hpp>
#include <tessel/threads.hpp>

#include "embedding_table.hpp"
#include "event_table.hpp"
#include "layout_plot.hpp"

namespace tessel_script {
namespace {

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

// The values of one measurement column, named as in the table's first line or
// by its number among the measurement columns (from 1).
std::vector<float> measurement_column(const EventTable& table, Layout layout, const std::string& wanted) {
  std::vector<std::string> names = table.first_line;
  if (names.size() == table.columns && !names.empty()) {
    names.erase(layout == Layout::sequencing ? names.begin() : names.end() - 1);
  } else {
    names.clear();
  }
  const std::size_t count = table.measurements.cols();
  std::size_t column = count;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == wanted) {
      column = k;
      break;
    }
  }
  if (column == count) {
    const auto number = parse_whole_number(wanted);
    if (number && *number >= 1 && static_cast<std::uint64_t>(*number) <= count) column = static_cast<std::size_t>(*number - 1);
  }
  if (column == count) {
    std::string available;
    for (std::size_t k = 0; k < count; ++k) {
      available += (k ? ", " : "") + std::to_string(k + 1);
      if (k < names.size()) available += " " + names[k];
    }
    throw std::invalid_argument("the picture's colour channel '" + wanted + "' is not a measurement column; the columns are " + available);
  }
  std::vector<float> values(table.measurements.rows());
  for (std::size_t r = 0; r < values.size(); ++r) values[r] = table.measurements(r, column);
  return values;
}

}  // namespace

void shift_to_one(tessel::FloatMatrix& layout) {
  for (std::size_t k = 0; k < layout.cols(); ++k) {
    float smallest = 0.0f;
    for (std::size_t r = 0; r < layout.rows(); ++r) {
      float v = layout(r, k);
      if (r == 0 || std::isnan(v) || v < smallest) smallest = v;
      if (std::isnan(smallest)) break;
    }
    const float shift = smallest - 1.0f;
    for (std::size_t r = 0; r < layout.rows(); ++r) layout(r, k) = layout(r, k) - shift;
  }
}

void run_job(const Settings& settings, std::ostream& out, std::string& stage, ProgressDisplay* progress) {
  bool sequencing = settings.layout == Layout::sequencing;
  // Every line of `out` goes through here: a progress bar sharing the
  // terminal is taken off first, so the two never mix on one line.
  auto say = [&](const std::string& line) {
    if (progress != nullptr) progress->clear();
    out << line << std::endl;
  };
  auto report = [&](std::string_view phase, double fraction) {
    if (progress != nullptr) progress->report(phase, fraction);
  };
  stage = "while reading the event table";
  say("Start reading CSV in chunks");
  report("read", 0.0);
  InputFile input(settings.input_path);
  // A table that cannot be written should not cost the user a whole read and
  // embedding first; a missing input is still the first thing reported.
  stage = "while checking the output path";
  check_output_path(settings.outfiles_path);
  if (!settings.plot_path.empty()) tessel::check_output_path(settings.plot_path, "the picture");
  stage = "while reading the event table";
  ReadOptions read_options;
  read_options.layout = settings.layout;
  EventTable table = read_event_table(input, read_options);
  if (table.measurements.cols() == 0) {
    throw std::invalid_argument("the event table has only its identifier column; there is nothing to embed");
  }

  if (!sequencing) {
    say("Start reading CSV file for Halvix Tessel");
    say("Array read it dimensions:  (" + std::to_string(table.rows) + ", " + std::to_string(table.columns) + ")");
  }
  std::vector<float> colour;
  if (!settings.plot_color.empty()) colour = measurement_column(table, settings.layout, settings.plot_color);
  stage = "while embedding";
  say("Start embedding");
  if (settings.threads) tessel::set_num_threads(*settings.threads);
  tessel::Params params;
  params.n_dims = settings.n_dim;
  params.n_neighbors = settings.n_neighbor;
  params.MN_ratio = settings.mn_ratio;
  params.FP_ratio = settings.fp_ratio;
  params.apply_pca = true;
  params.verbose = false;
  params.random_state = settings.seed;
  tessel::Tessel estimator(params);
  if (progress != nullptr) estimator.progress = [&](std::string_view phase, double fraction) { report(phase, fraction); };
  // The library turns a ratio into a pair count by rounding; refuse what cannot round.
  if (!std::isfinite(settings.mn_ratio)) {
    throw std::invalid_argument("The MN ratio must be a finite number, not " + tessel::format_double(settings.mn_ratio));
  }
  if (!std::isfinite(settings.fp_ratio)) {
    throw std::invalid_argument("The FP ratio must be a finite number, not " + tessel::format_double(settings.fp_ratio));
  }
  tessel::FloatMatrix layout = estimator.embed(table.measurements, tessel::Init(std::string("pca")));
  table.measurements = tessel::FloatMatrix();
  say("Finished Tessel embedding");

  shift_to_one(layout);
  std::vector<std::string> names = embedding_column_names(settings.n_dim, settings.runID);
  say(printed_name_list(names));
  stage = "while writing the embedding table";
  report("write", 0.0);
  write_embedding_table(settings.outfiles_path, settings.layout, names, table.identifiers, layout);
  say(sequencing ? "Saved Tessel file" : "Saved Tessel files");
  if (!settings.plot_path.empty()) {
    stage = "while drawing the picture";
    write_layout_plot(settings.plot_path, layout, colour.empty() ? nullptr : &colour);
    say("Saved picture " + settings.plot_path);
  }
  report("write", 1.0);
}

}  // namespace tessel_script
