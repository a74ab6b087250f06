#include "input_table.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <type_traits>
#include <stdexcept>
#include <utility>

#include <tessel/number_text.hpp>
#include <tessel/tessel.hpp>

#include "csv/byte_source.hpp"

namespace tessel_script {
namespace {

using tessel::looks_like_fcs;
using tessel::read_fcs;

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

}  // namespace

std::vector<std::string> InputTable::identifiers(Layout layout) const {
  if (!fcs) return csv.identifiers;
  std::vector<std::string> numbers;
  if (layout == Layout::sequencing) {
    numbers.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) numbers.push_back(std::to_string(r + 1));
  }
  return numbers;
}

tessel::FloatMatrix InputTable::gather(const std::vector<std::size_t>& columns, std::optional<double> cofactor) const {
  if (!fcs) return gather_channels(csv.measurements, columns, channels, cofactor);
  return fcs_data.double_precision ? gather_channels(fcs_data.double_values, columns, channels, cofactor)
                                   : gather_channels(fcs_data.float_values, columns, channels, cofactor);
}

tessel::FloatMatrix InputTable::take(const std::vector<std::size_t>& columns, std::optional<double> cofactor) {
  if (!fcs) return take_channels(std::move(csv.measurements), columns, channels, cofactor);
  if (fcs_data.double_precision) return gather(columns, cofactor);
  return take_channels(std::move(fcs_data.float_values), columns, channels, cofactor);
}

tessel::FloatMatrix InputTable::prepared(tessel::cytometry::PreparationPlan& plan, bool keep, std::ostream* out) {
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

std::vector<float> InputTable::column(std::size_t c) const {
  std::vector<float> values(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    values[r] = fcs ? static_cast<float>(fcs_data.value(r, c)) : csv.measurements(r, c);
  }
  return values;
}

std::string InputTable::value_text(std::size_t r, std::size_t c) const {
  if (!fcs) return tessel::format_float(csv.measurements(r, c));
  if (fcs_data.double_precision) return tessel::format_double(fcs_data.double_values(r, c));
  return tessel::format_float(fcs_data.float_values(r, c));
}

InputReader::InputReader(const Settings& settings, std::ostream& out, std::string& stage)
    : settings_(settings) {
  stage = "while reading the event table";
  // An input that cannot be opened or read is reported as the event table it
  // was taken for until then.
  try {
    file_ = std::make_unique<FileSource>(settings.input_path);
    head_ = first_bytes(*file_, 6);
  } catch (...) {
    out << "Start reading CSV in chunks" << std::endl;
    throw;
  }
  fcs_ = looks_like_fcs(head_);
  stage = std::string("while reading ") + kind();
  out << (fcs_ ? "Start reading FCS file" : "Start reading CSV in chunks") << std::endl;
}

InputTable InputReader::read(std::ostream& out) {
  InputTable input;
  input.fcs = fcs_;
  if (input.fcs) {
    if (is_regular_file(settings_.input_path)) {
      input.fcs_data = read_fcs(settings_.input_path);
    } else {
      PrefixedSource whole(std::move(head_), *file_);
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
    read_options.layout = settings_.layout;
    if (!settings_.sample && settings_.model_path.empty()) {
      // A table too short to embed is refused as soon as its end is reached.
      tessel::Params params;
      params.n_neighbors = settings_.n_neighbor;
      params.FP_ratio = settings_.fp_ratio;
      read_options.check_rows = [params](std::size_t rows) { tessel::check_enough_rows(params, rows); };
    }
    PrefixedSource whole(std::move(head_), *file_);
    input.csv = read_event_table(whole, read_options);
    if (input.csv.measurements.cols() == 0) {
      throw std::invalid_argument("the event table has only its identifier column; there is nothing to embed");
    }
    input.rows = input.csv.rows;
    name_csv_columns(input, settings_.layout);
    if (settings_.layout != Layout::sequencing) {
      out << "Start reading CSV file for Halvix Tessel" << std::endl;
      out << "Array read it dimensions:  (" << input.csv.rows << ", " << input.csv.columns << ")" << std::endl;
    }
  }
  file_.reset();
  return input;
}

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

}  // namespace tessel_script
