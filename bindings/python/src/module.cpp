// Python glue: the `tessel._tessel` extension module.
//
// One entry point, `fit`, embeds a NumPy array with a fresh library estimator
// and hands back the layout and the pairs as NumPy arrays. The Python layer
// (tessel/_estimator.py) owns everything scikit-learn asks of an estimator;
// this file only converts data, releases the GIL for the run and maps the
// library's errors to Python's.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tessel/tessel.hpp>

namespace py = pybind11;

namespace {

// The library keeps one process-wide random state that every estimator
// construction rewrites and every seeded step of a fit reads, and one
// process-wide thread count. Two Python threads fitting at once would see each
// other's seeds, so fits take turns here; the GIL is released before waiting,
// so other Python threads keep running meanwhile.
std::mutex fit_turn;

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

// --- Interrupts ----------------------------------------------------------------

// When the library offers a progress callback on the estimator, a fit checks
// for Ctrl-C between blocks of work: the callback takes the GIL, lets Python
// run its signal handlers and, if one raised (KeyboardInterrupt), throws so
// that the library abandons the fit. Without the callback a fit runs to its end
// and the interrupt is raised when it returns.
template <class Estimator>
constexpr bool has_progress_hook = requires(Estimator& e) { e.progress; };

template <class Estimator>
void stop_on_interrupt(Estimator& estimator) {
  if constexpr (has_progress_hook<Estimator>) {
    estimator.progress = [](std::string_view, double) {
      py::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    };
  }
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
};

py::tuple fit(const py::array& X, const FitArgs& args, const py::object& init) {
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

  tessel::FloatMatrix embedding;
  std::optional<tessel::Snapshots> snapshots;
  tessel::PairArray pair_neighbors, pair_MN, pair_FP;
  int n_neighbors = 0, n_MN = 0, n_FP = 0;
  {
    py::gil_scoped_release no_gil;
    std::lock_guard<std::mutex> turn(fit_turn);

    tessel::FloatMatrix data(static_cast<std::size_t>(x_buffer.shape[0]),
                             static_cast<std::size_t>(x_buffer.shape[1]));
    convert_X(x_buffer, data);
    if (init_buffer) {
      tessel::FloatMatrix given(static_cast<std::size_t>(init_buffer->shape[0]),
                                static_cast<std::size_t>(init_buffer->shape[1]));
      convert_init(*init_buffer, given);
      start = std::move(given);
    }

    tessel::set_num_threads(args.threads);
    tessel::Tessel estimator(params);
    stop_on_interrupt(estimator);
    // The library's fit makes its own single-precision working copy of `data`.
    estimator.fit(data, start, /*save_pairs=*/true);

    embedding = std::move(estimator.embedding_);
    snapshots = std::move(estimator.intermediate_states);
    pair_neighbors = std::move(*estimator.pair_neighbors);
    pair_MN = std::move(*estimator.pair_MN);
    pair_FP = std::move(*estimator.pair_FP);
    n_neighbors = *estimator.n_neighbors;
    n_MN = estimator.n_MN;
    n_FP = estimator.n_FP;
  }
  py::object states = py::none();
  if (snapshots) states = snapshots_to_numpy(*snapshots);
  return py::make_tuple(to_numpy(std::move(embedding)), states, to_numpy(std::move(pair_neighbors)),
                        to_numpy(std::move(pair_MN)), to_numpy(std::move(pair_FP)), n_neighbors, n_MN, n_FP);
}

}  // namespace

PYBIND11_MODULE(_tessel, m) {
  m.doc() = "Compiled core of the tessel package; use tessel.Tessel instead.";
  m.attr("version") = tessel::version;
  m.attr("has_progress_hook") = has_progress_hook<tessel::Tessel>;
  // Whether a fitted model can be applied to new points, saved and reloaded.
  // Not yet: `fit` builds a fresh library estimator and keeps only its results.
  // With the library's transform/save/load, `fit` would also return that
  // estimator wrapped as a py::class_ (kept by the Python estimator), whose
  // transform runs like `fit` below (convert, release the GIL, take a turn)
  // and whose byte form serves pickling as well as save/load.
  m.attr("has_transform") = false;

  // Unsupported metric names are bad parameter values to a Python user.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const tessel::not_supported& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });

  m.def(
      "fit",
      [](const py::array& X, int n_dims, std::optional<int> n_neighbors, double MN_ratio, double FP_ratio,
         std::string distance, double lr, int num_iters, bool apply_pca, bool intermediate, bool verbose,
         std::optional<std::int64_t> random_state, int threads, const py::object& init) {
        FitArgs args{n_dims, n_neighbors, MN_ratio, FP_ratio, std::move(distance), lr, num_iters,
                     apply_pca, intermediate, verbose, random_state, threads};
        return fit(X, args, init);
      },
      py::arg("X"), py::arg("n_dims"), py::arg("n_neighbors"), py::arg("MN_ratio"), py::arg("FP_ratio"),
      py::arg("distance"), py::arg("lr"), py::arg("num_iters"), py::arg("apply_pca"), py::arg("intermediate"),
      py::arg("verbose"), py::arg("random_state"), py::arg("threads"), py::arg("init") = py::none(),
      "Embeds X with a fresh estimator. Returns (embedding, intermediate_states or None, pair_neighbors, "
      "pair_MN, pair_FP, n_neighbors, n_MN, n_FP).");
}
