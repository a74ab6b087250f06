// Python glue: the `tessel._tessel` extension module.
//
// `fit` embeds a NumPy array with a fresh library estimator and hands back the
// fitted map (a `Model`: transform, bytes, file) with the layout and the pairs
// as NumPy arrays; `Model.load` and `Model.from_bytes` bring a saved map back.
// The Python layer (tessel/_estimator.py) owns everything scikit-learn asks of
// an estimator; this file only converts data, releases the GIL for the library's
// work and maps the library's errors to Python's.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <complex>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <tessel/tessel.hpp>
// --- FCS files: includes (begin) ---
#include <tessel/cytometry.hpp>
#include <tessel/fcs.hpp>
#include <tessel/preparation.hpp>
#include <tessel/text.hpp>
// --- FCS files: includes (end) ---

namespace py = pybind11;

namespace {

// The library keeps one process-wide random state that every estimator
// construction (a fit's, and a load's) rewrites and every seeded step of a fit
// reads, and one process-wide thread count that transforms read too. Two Python
// threads working at once would see each other's seeds or thread counts, so
// fits, loads and transforms take turns here; the GIL is released before
// waiting, so other Python threads keep running meanwhile.
std::mutex library_turn;

// --- Data in -----------------------------------------------------------------

// Converts a 2-D array of any real, integer or boolean dtype and any strides
// into the library's row-major single-precision matrix, in one pass. Runs
// without the GIL: the caller keeps the array alive.
template <class T>
void copy_as_float(const py::buffer_info& in, tessel::FloatMatrix& out) {
  const auto rows = static_cast<std::size_t>(in.shape[0]);
  const auto cols = static_cast<std::size_t>(in.shape[1]);
  const auto* base = static_cast<const char*>(in.ptr);
  const py::ssize_t row_step = in.strides[0], col_step = in.strides[1];
  float* dst = out.data();
  if constexpr (std::is_same_v<T, float>) {
    if (col_step == static_cast<py::ssize_t>(sizeof(float)) &&
        row_step == static_cast<py::ssize_t>(cols * sizeof(float))) {
      if (rows * cols > 0) std::memcpy(dst, base, rows * cols * sizeof(float));
      return;
    }
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const char* row = base + static_cast<py::ssize_t>(r) * row_step;
    for (std::size_t c = 0; c < cols; ++c) {
      T value;
      std::memcpy(&value, row + static_cast<py::ssize_t>(c) * col_step, sizeof(T));
      dst[r * cols + c] = static_cast<float>(value);
    }
  }
}

using Converter = void (*)(const py::buffer_info&, tessel::FloatMatrix&);

Converter converter_for(const py::dtype& dtype) {
  const char kind = dtype.kind();
  const auto size = dtype.itemsize();
  if (!dtype.attr("isnative").cast<bool>()) return nullptr;
  switch (kind) {
    case 'f':
      if (size == 4) return copy_as_float<float>;
      if (size == 8) return copy_as_float<double>;
      return nullptr;
    case 'i':
      if (size == 1) return copy_as_float<std::int8_t>;
      if (size == 2) return copy_as_float<std::int16_t>;
      if (size == 4) return copy_as_float<std::int32_t>;
      if (size == 8) return copy_as_float<std::int64_t>;
      return nullptr;
    case 'u':
      if (size == 1) return copy_as_float<std::uint8_t>;
      if (size == 2) return copy_as_float<std::uint16_t>;
      if (size == 4) return copy_as_float<std::uint32_t>;
      if (size == 8) return copy_as_float<std::uint64_t>;
      return nullptr;
    case 'b':
      if (size == 1) return copy_as_float<bool>;
      return nullptr;
    default:
      return nullptr;
  }
}

// The array as a 2-D buffer the converters can read, or a ValueError naming
// what is wrong with it.
py::buffer_info two_d_buffer(const py::array& a, const char* what, Converter& convert) {
  if (a.ndim() != 2) {
    throw py::value_error(std::string(what) + " must be a 2-D array, got " + std::to_string(a.ndim()) +
                          " dimension(s)");
  }
  convert = converter_for(a.dtype());
  if (!convert) {
    throw py::value_error(std::string(what) + " has dtype " + py::str(a.dtype()).cast<std::string>() +
                          "; expected a native-byte-order real, integer or boolean dtype");
  }
  return a.request();
}

// --- Results out -----------------------------------------------------------

// Moves a library matrix into a NumPy array that owns it (no copy).
template <class T>
py::array_t<T> to_numpy(tessel::Matrix<T>&& m) {
  auto* owner = new tessel::Matrix<T>(std::move(m));
  py::capsule free_when_done(owner, [](void* p) { delete static_cast<tessel::Matrix<T>*>(p); });
  return py::array_t<T>({static_cast<py::ssize_t>(owner->rows()), static_cast<py::ssize_t>(owner->cols())},
                        owner->data(), free_when_done);
}

py::array_t<float> snapshots_to_numpy(const tessel::Snapshots& s) {
  const py::ssize_t slots = static_cast<py::ssize_t>(s.size());
  const py::ssize_t rows = slots ? static_cast<py::ssize_t>(s[0].rows()) : 0;
  const py::ssize_t cols = slots ? static_cast<py::ssize_t>(s[0].cols()) : 0;
  py::array_t<float> out({slots, rows, cols});
  float* dst = out.mutable_data();
  for (const auto& slot : s) {
    std::memcpy(dst, slot.data(), slot.size() * sizeof(float));
    dst += slot.size();
  }
  return out;
}

// --- Messages ------------------------------------------------------------------

// The library's message lines, routed to Python while a call runs without the
// GIL: info lines to sys.stdout as they come (so that notebooks and
// contextlib.redirect_stdout see them), warnings kept and raised as
// UserWarning once the call has returned. Lines from a thread other than the
// calling one never take the GIL (the calling thread may be waiting for that
// thread inside a parallel loop); they wait here until the calling thread
// next reports or prints, or the call ends.
class PythonMessages {
 public:
  // The sink to install, for the duration of one library call, on the thread
  // that makes the call (after taking the library's turn).
  tessel::MessageSink sink() {
    return [this, caller = std::this_thread::get_id()](tessel::MessageKind kind, std::string_view line) {
      if (kind == tessel::MessageKind::warning) {
        const std::lock_guard<std::mutex> lock(mutex_);
        warnings_.emplace_back(line);
        return;
      }
      if (std::this_thread::get_id() != caller) {
        const std::lock_guard<std::mutex> lock(mutex_);
        waiting_.emplace_back(line);
        return;
      }
      py::gil_scoped_acquire gil;
      flush();
      write_line(std::string(line));
    };
  }

  // Prints the lines that waited for the calling thread; with the GIL held.
  void flush() {
    std::vector<std::string> lines;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      lines.swap(waiting_);
    }
    for (const std::string& line : lines) write_line(line);
  }

  // Once the call has returned, with the GIL held: the lines still waiting,
  // then the warnings (which may raise, under an "error" warnings filter).
  void deliver() {
    flush();
    std::vector<std::string> warnings;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      warnings.swap(warnings_);
    }
    for (const std::string& text : warnings) {
      if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw py::error_already_set();
    }
  }

 private:
  static void write_line(const std::string& line) {
    py::module_::import("sys").attr("stdout").attr("write")(line + "\n");
  }

  std::mutex mutex_;
  std::vector<std::string> waiting_;
  std::vector<std::string> warnings_;
};

// --- Interrupts and progress -----------------------------------------------------

// A fit or transform checks for Ctrl-C between blocks of work: the library's
// progress callback takes the GIL, lets Python run its signal handlers and, if
// one raised (KeyboardInterrupt), throws so that the library abandons the work
// and leaves the estimator as it was. With `messages`, lines waiting for the
// calling thread go out first; with `report` (a Python callable, kept alive by
// the caller for the call), it is told the phase and the fraction done.
void stop_on_interrupt(tessel::Tessel& estimator, PythonMessages* messages = nullptr,
                       const py::object* report = nullptr) {
  estimator.progress = [messages, report](std::string_view phase, double fraction) {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (messages) messages->flush();
    if (report && !report->is_none()) (*report)(py::str(phase.data(), phase.size()), fraction);
  };
}

// The array converted into a new single-precision matrix; the caller holds the
// buffer alive and has released the GIL.
tessel::FloatMatrix as_float_matrix(const py::buffer_info& buffer, Converter convert) {
  tessel::FloatMatrix out(static_cast<std::size_t>(buffer.shape[0]), static_cast<std::size_t>(buffer.shape[1]));
  convert(buffer, out);
  return out;
}

// --- The fitted map ----------------------------------------------------------------

// A fitted library estimator, kept by the Python estimator for placing new
// rows and for its byte and file forms. Only its model is kept: the layout and
// the pairs of the fit were handed to Python, and a map is never refitted, so
// it does not change after construction and any thread may read it.
class FittedMap {
 public:
  explicit FittedMap(tessel::Tessel&& estimator) : estimator_(std::move(estimator)) {
    stop_on_interrupt(estimator_);
  }

  const tessel::Model& model() const { return *estimator_.model_; }

  py::array_t<float> transform(const py::array& X, int threads) const {
    Converter convert = nullptr;
    const py::buffer_info buffer = two_d_buffer(X, "X", convert);
    tessel::FloatMatrix placed;
    {
      py::gil_scoped_release no_gil;
      // The library's transform reads from a matrix of its own, so the rows
      // are converted once, here, and the library copies them block by block.
      const tessel::FloatMatrix rows = as_float_matrix(buffer, convert);
      std::lock_guard<std::mutex> turn(library_turn);
      tessel::set_num_threads(threads);
      placed = estimator_.transform(rows);
    }
    return to_numpy(std::move(placed));
  }

  py::bytes to_bytes() const {
    std::vector<std::uint8_t> bytes;
    {
      py::gil_scoped_release no_gil;
      bytes = estimator_.save_to_bytes();
    }
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), static_cast<py::ssize_t>(bytes.size()));
  }

  void save(const std::string& path) const {
    try {
      py::gil_scoped_release no_gil;
      estimator_.save(path);
    } catch (const std::runtime_error& e) {
      // The library's file errors (folder missing, disk full, no permission)
      // are what Python calls OSError.
      throw_os_error(e.what());
    }
  }

  static FittedMap from_bytes(const py::bytes& data) {
    // A view of the Python bytes object's own buffer: no copy of a large model.
    char* start = nullptr;
    py::ssize_t length = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &start, &length) != 0) throw py::error_already_set();
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(start),
                                              static_cast<std::size_t>(length));
    PythonMessages messages;
    std::optional<FittedMap> map;
    {
      py::gil_scoped_release no_gil;
      std::lock_guard<std::mutex> turn(library_turn);
      const tessel::MessageSinkScope routed(messages.sink());
      map.emplace(tessel::Tessel::load_from_bytes(bytes));
    }
    messages.deliver();
    return std::move(*map);
  }

  static FittedMap load(const std::string& path) {
    PythonMessages messages;
    std::optional<FittedMap> map;
    {
      py::gil_scoped_release no_gil;
      std::lock_guard<std::mutex> turn(library_turn);
      const tessel::MessageSinkScope routed(messages.sink());
      map.emplace(tessel::Tessel::load(path));
    }
    messages.deliver();
    return std::move(*map);
  }

 private:
  [[noreturn]] static void throw_os_error(const char* message) {
    PyErr_SetString(PyExc_OSError, message);
    throw py::error_already_set();
  }

  tessel::Tessel estimator_;
};

// What the Python estimator records about a map: the fit's parameters as the
// model keeps them, and the names of the columns it was fitted on, if known.
py::dict describe(const FittedMap& map) {
  const tessel::Model& m = map.model();
  py::dict out;
  out["n_dims"] = m.n_dims;
  out["n_neighbors"] = m.n_neighbors;
  out["n_MN"] = m.n_MN;
  out["n_FP"] = m.n_FP;
  out["MN_ratio"] = m.MN_ratio;
  out["FP_ratio"] = m.FP_ratio;
  out["distance"] = m.distance;
  out["lr"] = m.lr;
  out["num_iters"] = m.num_iters;
  out["apply_pca"] = m.apply_pca;
  out["random_state"] = m.random_state ? py::object(py::int_(*m.random_state)) : py::object(py::none());
  out["n_features"] = m.preprocessing.input_cols;
  // As bytes: names read from a file need not be valid UTF-8; Python decodes them.
  py::list names;
  for (const std::string& name : m.column_names) names.append(py::bytes(name));
  out["column_names"] = names;
  // The cytometry preparation a tool fit kept with the map (its text form), or None.
  out["preparation"] = m.preparation ? py::object(py::bytes(tessel::cytometry::preparation_to_text(*m.preparation)))
                                     : py::object(py::none());
  return out;
}

// --- fit -------------------------------------------------------------------------

struct FitArgs {
  int n_dims;
  std::optional<int> n_neighbors;
  double MN_ratio, FP_ratio;
  std::string distance;
  double lr;
  int num_iters;
  bool apply_pca, intermediate, verbose;
  std::optional<std::int64_t> random_state;
  int threads;
  std::vector<std::string> column_names;
};

py::tuple fit(const py::array& X, const FitArgs& args, const py::object& init, const py::object& progress) {
  Converter convert_X = nullptr;
  const py::buffer_info x_buffer = two_d_buffer(X, "X", convert_X);

  tessel::Init start;
  Converter convert_init = nullptr;
  std::optional<py::buffer_info> init_buffer;
  if (init.is_none()) {
  } else if (py::isinstance<py::str>(init)) {
    start = init.cast<std::string>();
  } else {
    const py::array given = py::array::ensure(init);
    if (!given) throw py::value_error("init must be None, \"pca\", \"random\" or a 2-D array");
    init_buffer = two_d_buffer(given, "init", convert_init);
    if (!init_buffer->ptr && init_buffer->size != 0) throw py::value_error("init is not a readable array");
  }

  tessel::Params params;
  params.n_dims = args.n_dims;
  params.n_neighbors = args.n_neighbors;
  params.MN_ratio = args.MN_ratio;
  params.FP_ratio = args.FP_ratio;
  params.distance = args.distance;
  params.lr = args.lr;
  params.num_iters = args.num_iters;
  params.apply_pca = args.apply_pca;
  params.intermediate = args.intermediate;
  params.verbose = args.verbose;
  params.random_state = args.random_state;
  // Tables smaller than the default pair counts need are common in Python
  // (scikit-learn's own checks fit 10 to 30 rows): the library lowers the
  // default counts there and warns, where the command-line tool refuses.
  params.lower_default_counts = true;

  PythonMessages messages;
  std::optional<FittedMap> map;
  tessel::FloatMatrix embedding;
  std::optional<tessel::Snapshots> snapshots;
  tessel::PairArray pair_neighbors, pair_MN, pair_FP;
  int n_neighbors = 0, n_MN = 0, n_FP = 0;
  {
    py::gil_scoped_release no_gil;
    // The one single-precision copy of the data: the library's fit takes it
    // over, prepares it in place and keeps it as the map's fitted rows.
    tessel::FloatMatrix data = as_float_matrix(x_buffer, convert_X);
    if (init_buffer) start = as_float_matrix(*init_buffer, convert_init);

    std::lock_guard<std::mutex> turn(library_turn);
    const tessel::MessageSinkScope routed(messages.sink());
    tessel::set_num_threads(args.threads);
    tessel::Tessel estimator(params);
    stop_on_interrupt(estimator, &messages, &progress);
    estimator.fit(std::move(data), start, /*save_pairs=*/true);
    // Kept with the map so that a saved map still knows what its columns were.
    if (args.column_names.size() == estimator.model_->preprocessing.input_cols) {
      estimator.model_->column_names = args.column_names;
    }

    // The model holds its own copy of the layout, so the estimator's goes to Python.
    embedding = std::move(estimator.embedding_);
    snapshots = std::move(estimator.intermediate_states);
    pair_neighbors = std::move(*estimator.pair_neighbors);
    pair_MN = std::move(*estimator.pair_MN);
    pair_FP = std::move(*estimator.pair_FP);
    estimator.del_pairs();
    n_neighbors = *estimator.n_neighbors;
    n_MN = estimator.n_MN;
    n_FP = estimator.n_FP;
    map.emplace(std::move(estimator));
  }
  messages.deliver();
  py::object states = py::none();
  if (snapshots) states = snapshots_to_numpy(*snapshots);
  return py::make_tuple(std::move(*map), to_numpy(std::move(embedding)), states, to_numpy(std::move(pair_neighbors)),
                        to_numpy(std::move(pair_MN)), to_numpy(std::move(pair_FP)), n_neighbors, n_MN, n_FP);
}

// --- FCS files (begin) -------------------------------------------------------
// tessel.io.read_fcs: the library's reader, then optionally its compensation
// and scales; this glue only chooses the calls and converts the results.

// TEXT as Python text: UTF-8 where it is, else Latin-1 (every byte a
// character), so no keyword of an older file is lost to a decoding error.
py::str fcs_text(const std::string& bytes) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
  if (!text) {
    PyErr_Clear();
    text = PyUnicode_DecodeLatin1(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
    if (!text) throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(text);
}

struct FcsRead {
  tessel::FcsData data;
  bool prepared = false;          // values now in `prepared_values` (single precision)
  tessel::FloatMatrix prepared_values;
  std::string compensation;       // the keyword or "matrix given"; empty: none
  std::vector<std::string> compensated;
  std::vector<std::string> notes;
  struct Scale {
    std::string channel, kind;
    double T = 0, W = 0, M = 0, A = 0, cofactor = 0;
  };
  std::vector<Scale> scales;
};

// The reader's data set as the preparation policy sees it.
tessel::cytometry::TableInfo fcs_table(const tessel::FcsData& d) {
  tessel::cytometry::TableInfo t;
  t.channels.names = d.names;
  t.channels.markers = d.markers;
  t.fcs = true;
  t.ranges = tessel::channel_ranges(d);
  for (const auto& k : d.keywords) t.keywords.emplace_back(k.name, k.value);
  return t;
}

FcsRead read_and_prepare(const std::string& path, const std::string& compensate, const std::string& spillover_csv,
                         const std::string& transform, double cofactor,
                         const std::optional<std::vector<std::string>>& channels) {
  namespace cyto = tessel::cytometry;
  FcsRead r;
  r.data = tessel::read_fcs(path);
  const tessel::FcsData& d = r.data;
  const cyto::TableInfo table = fcs_table(d);
  const bool scaling = transform != "none" && transform != "linear";
  // Which matrix: the policy's choice for the file (its keyword, not twice
  // for data already compensated), or the one given.
  std::optional<cyto::Spillover> spillover;
  if (compensate == "auto") {
    cyto::PreparationOptions options;
    options.columns.emplace();
    for (std::size_t c = 0; c < d.channels(); ++c) options.columns->push_back(c);
    options.transform = cyto::ScaleKind::linear;
    cyto::PreparationPlan plan = cyto::plan_preparation(table, options);
    for (auto& w : plan.warnings) r.notes.push_back(std::move(w));
    if (plan.preparation.spillover) {
      spillover = std::move(plan.preparation.spillover);
      r.compensation = plan.preparation.spillover_source;
    } else {
      r.notes.push_back("the file has no spillover matrix ($SPILLOVER, $SPILL, SPILL); not compensated");
    }
  } else if (compensate == "matrix") {
    spillover = cyto::parse_spillover_csv(spillover_csv);
    r.compensation = "matrix given";
  }
  if (!spillover && !scaling) return r;
  r.prepared = true;
  r.prepared_values = d.double_precision ? tessel::to_float(d.double_values) : d.float_values;
  r.data.double_values = tessel::Matrix<double>();
  r.data.float_values = tessel::Matrix<float>();
  tessel::FloatMatrix& X = r.prepared_values;
  if (spillover) {
    const cyto::Compensation compensation(*spillover, d.names);
    compensation.apply(X);
    r.compensated = spillover->channels;
  }
  if (!scaling) return r;
  // The scales as the policy chooses their parameters (T from $PnR, W
  // estimated, M = 4.5, A = 0), on the compensated values of the channels asked for.
  cyto::PreparationOptions options;
  options.columns.emplace();
  if (channels) {
    for (const std::string& name : *channels) {
      const auto at = std::find(d.names.begin(), d.names.end(), name);
      if (at == d.names.end()) {
        std::string available;
        for (const auto& n : d.names) available += (available.empty() ? "" : ", ") + tessel::quoted_text(n);
        throw std::invalid_argument("the FCS file has no channel " + tessel::quoted_text(name) +
                                    " to transform; its channels: " + available);
      }
      options.columns->push_back(static_cast<std::size_t>(at - d.names.begin()));
    }
  } else {
    for (std::size_t c = 0; c < d.channels(); ++c) options.columns->push_back(c);
  }
  options.compensation = cyto::PreparationOptions::Compensation::none;
  if (transform == "arcsinh") {
    options.arcsinh = cofactor;
  } else {
    options.transform = cyto::ScaleKind::logicle;
  }
  cyto::PreparationPlan plan = cyto::plan_preparation(table, options);
  const tessel::FloatMatrix scaled = cyto::prepare(plan, static_cast<const tessel::FloatMatrix&>(X), table.channels,
                                                   &r.notes);
  for (std::size_t k = 0; k < plan.columns.size(); ++k) {
    const std::size_t c = plan.columns[k];
    for (std::size_t e = 0; e < X.rows(); ++e) X(e, c) = scaled(e, k);
    const cyto::ChannelScale& s = plan.preparation.scales[k];
    FcsRead::Scale scale;
    scale.channel = d.names[c];
    scale.kind = cyto::scale_name(s.kind);
    scale.cofactor = s.cofactor;
    scale.T = s.logicle.T;
    scale.W = s.logicle.W;
    scale.M = s.logicle.M;
    scale.A = s.logicle.A;
    r.scales.push_back(scale);
  }
  return r;
}

py::dict read_fcs_file(const std::string& path, const std::string& compensate, const std::string& spillover_csv,
                       const std::string& transform, double cofactor,
                       const std::optional<std::vector<std::string>>& channels) {
  FcsRead r;
  {
    py::gil_scoped_release unlocked;
    try {
      r = read_and_prepare(path, compensate, spillover_csv, transform, cofactor, channels);
    } catch (const std::invalid_argument&) {
      throw;
    } catch (const std::runtime_error& e) {
      // A file that cannot be opened or read is an OSError to Python.
      py::gil_scoped_acquire locked;
      PyErr_SetString(PyExc_OSError, e.what());
      throw py::error_already_set();
    }
  }
  py::dict out;
  tessel::FcsData& d = r.data;
  out["version"] = d.version;
  py::list names, markers, keywords, warnings, notes, compensated, scales;
  for (const auto& n : d.names) names.append(fcs_text(n));
  for (const auto& m : d.markers) markers.append(fcs_text(m));
  for (const auto& k : d.keywords) keywords.append(py::make_tuple(fcs_text(k.name), fcs_text(k.value)));
  for (const auto& w : d.warnings) warnings.append(fcs_text(w));
  for (const auto& n : r.notes) notes.append(fcs_text(n));
  for (const auto& c : r.compensated) compensated.append(fcs_text(c));
  for (const auto& s : r.scales) {
    py::dict one;
    one["channel"] = fcs_text(s.channel);
    one["scale"] = s.kind;
    if (s.kind == "arcsinh") {
      one["cofactor"] = s.cofactor;
    } else {
      one["T"] = s.T;
      one["W"] = s.W;
      one["M"] = s.M;
      one["A"] = s.A;
    }
    scales.append(one);
  }
  out["names"] = names;
  out["markers"] = markers;
  out["keywords"] = keywords;
  out["warnings"] = warnings;
  out["notes"] = notes;
  out["compensation"] = r.compensation.empty() ? py::object(py::none()) : py::object(fcs_text(r.compensation));
  out["compensated"] = compensated;
  out["scales"] = scales;
  // The values go to NumPy without a copy.
  if (r.prepared) {
    out["values"] = to_numpy(std::move(r.prepared_values));
  } else if (d.double_precision) {
    out["values"] = to_numpy(std::move(d.double_values));
  } else {
    out["values"] = to_numpy(std::move(d.float_values));
  }
  return out;
}
// --- FCS files (end) ---------------------------------------------------------

}  // namespace

// tessel.transforms' compiled side (cytometry_glue.cpp).
void add_cytometry(py::module_& m);

PYBIND11_MODULE(_tessel, m) {
  m.doc() = "Compiled core of the tessel package; use tessel.Tessel instead.";
  m.attr("version") = tessel::version;

  // Unsupported metric names are bad parameter values to a Python user.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const tessel::not_supported& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });

  py::class_<FittedMap>(m, "Model", "A fitted map: places new rows, and has a byte and a file form.")
      .def("transform", &FittedMap::transform, py::arg("X"), py::arg("threads"),
           "The layout of the rows of X placed on the map (n x n_dims, float32).")
      .def("to_bytes", &FittedMap::to_bytes, "The map as one self-checking byte string.")
      .def("save", &FittedMap::save, py::arg("path"),
           "Writes the map to path; a failure leaves whatever was there intact (OSError).")
      .def_static("from_bytes", &FittedMap::from_bytes, py::arg("data"),
                  "The map of a byte string from to_bytes; ValueError naming what is wrong otherwise.")
      .def_static("load", &FittedMap::load, py::arg("path"), "The map saved at path.")
      .def("describe", &describe, "The fit's parameters as the map keeps them, its column count and names.")
      .def("embedding", [](const FittedMap& map) {
        const tessel::FloatMatrix& layout = map.model().embedding;
        return to_numpy(tessel::FloatMatrix(layout));
      }, "A copy of the fitted layout.");

  m.def(
      "fit",
      [](const py::array& X, int n_dims, std::optional<int> n_neighbors, double MN_ratio, double FP_ratio,
         std::string distance, double lr, int num_iters, bool apply_pca, bool intermediate, bool verbose,
         std::optional<std::int64_t> random_state, int threads, const py::object& init,
         std::vector<std::string> column_names, const py::object& progress) {
        FitArgs args{n_dims,    n_neighbors,  MN_ratio, FP_ratio,     std::move(distance),
                     lr,        num_iters,    apply_pca, intermediate, verbose,
                     random_state, threads, std::move(column_names)};
        return fit(X, args, init, progress);
      },
      py::arg("X"), py::arg("n_dims"), py::arg("n_neighbors"), py::arg("MN_ratio"), py::arg("FP_ratio"),
      py::arg("distance"), py::arg("lr"), py::arg("num_iters"), py::arg("apply_pca"), py::arg("intermediate"),
      py::arg("verbose"), py::arg("random_state"), py::arg("threads"), py::arg("init") = py::none(),
      py::arg("column_names") = std::vector<std::string>{}, py::arg("progress") = py::none(),
      "Embeds X with a fresh estimator; progress, when given, is called with (phase, fraction) as the "
      "fit goes on, and its messages go to sys.stdout (warnings as UserWarning). Returns (model, embedding, "
      "intermediate_states or None, pair_neighbors, pair_MN, pair_FP, n_neighbors, n_MN, n_FP).");

  // --- FCS files: binding (begin) ---
  m.def("read_fcs", &read_fcs_file, py::arg("path"), py::arg("compensate"), py::arg("spillover_csv"),
        py::arg("transform"), py::arg("cofactor"), py::arg("channels"),
        "The first data set of an FCS file, optionally compensated and scaled: a dict of version, names, "
        "markers, keywords, warnings, notes, compensation, compensated, scales and values.");
  // --- FCS files: binding (end) ---

  add_cytometry(m);
}
