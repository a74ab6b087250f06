// The R package's one file of glue: converts R's column-major data to the
// library's row-major single-precision matrix, runs the estimator on R's main
// thread, routes the library's message lines to R's console (warnings back to
// R, which raises them) and turns C++ exceptions into R errors carrying the
// library's message.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tessel/tessel.hpp>
#include <tessel/threads.hpp>
// --- FCS files: includes (begin) ---
#include <tessel/fcs.hpp>
// --- FCS files: includes (end) ---

namespace {

// Checks for a pending Ctrl-C at most every quarter second. R's interrupt
// check may jump out of the calling C frame; Rcpp runs it under
// R_ToplevelExec and throws instead, so the fit unwinds as C++ and the
// package's entry point turns the exception back into an R interrupt.
class InterruptCheck {
 public:
  void operator()(std::string_view, double) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    Rcpp::checkUserInterrupt();
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The library's message lines belong on R's console (which may not be the
// process's standard output), for one call: info lines printed as they come
// from R's main thread, where the calls run; warnings kept for the R side to
// raise with warning() once the call has returned. R's API may only be used
// from its main thread, so a line from any other thread waits until the main
// thread prints next or the call ends.
class ConsoleMessages {
 public:
  ConsoleMessages()
      : main_(std::this_thread::get_id()),
        scope_([this](tessel::MessageKind kind, std::string_view line) { receive(kind, line); }) {}
  ~ConsoleMessages() {
    try {
      flush();
    } catch (...) {
    }
  }
  ConsoleMessages(const ConsoleMessages&) = delete;
  ConsoleMessages& operator=(const ConsoleMessages&) = delete;

  // Prints the lines that waited for the main thread.
  void flush() {
    std::vector<std::string> lines;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      lines.swap(waiting_);
    }
    for (const std::string& line : lines) Rprintf("%s\n", line.c_str());
  }

  Rcpp::CharacterVector warnings() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return Rcpp::wrap(warnings_);
  }

 private:
  void receive(tessel::MessageKind kind, std::string_view line) {
    if (kind == tessel::MessageKind::warning) {
      const std::lock_guard<std::mutex> lock(mutex_);
      warnings_.emplace_back(line);
      return;
    }
    if (std::this_thread::get_id() != main_) {
      const std::lock_guard<std::mutex> lock(mutex_);
      waiting_.emplace_back(line);
      return;
    }
    flush();
    const std::string text(line);
    Rprintf("%s\n", text.c_str());
  }

  std::thread::id main_;
  std::mutex mutex_;
  std::vector<std::string> waiting_;
  std::vector<std::string> warnings_;
  tessel::MessageSinkScope scope_;
};

// Sets the library's thread count for one call and restores it afterwards.
class ThreadCount {
 public:
  explicit ThreadCount(int n) : before_(tessel::num_threads()) {
    if (n > 0) tessel::set_num_threads(n);
  }
  ~ThreadCount() { tessel::set_num_threads(before_); }

 private:
  int before_;
};

std::string dim_name(SEXP names, R_xlen_t i) {
  if (Rf_isNull(names)) return "";
  SEXP s = STRING_ELT(names, i);
  if (s == NA_STRING) return "";
  return std::string(" (\"") + CHAR(s) + "\")";
}

[[noreturn]] void refuse_value(SEXP X, std::size_t r, std::size_t c, const std::string& what,
                               const char* name) {
  SEXP dimnames = Rf_getAttrib(X, R_DimNamesSymbol);
  SEXP rn = Rf_isNull(dimnames) ? R_NilValue : VECTOR_ELT(dimnames, 0);
  SEXP cn = Rf_isNull(dimnames) ? R_NilValue : VECTOR_ELT(dimnames, 1);
  throw std::invalid_argument(std::string(name) + " holds " + what + " at row " + std::to_string(r + 1) +
                              dim_name(rn, static_cast<R_xlen_t>(r)) + ", column " + std::to_string(c + 1) +
                              dim_name(cn, static_cast<R_xlen_t>(c)));
}

// Row-major single-precision copy of a numeric, integer or logical matrix.
// Refuses, naming the first offending row and column in reading order, NA,
// NaN, infinite values and values no single-precision number can hold (they
// would turn into infinities in the copy).
tessel::FloatMatrix to_float_matrix(SEXP X, const char* name = "X") {
  if (!Rf_isMatrix(X)) throw std::invalid_argument(std::string(name) + " must be a matrix");
  const std::size_t n = static_cast<std::size_t>(Rf_nrows(X));
  const std::size_t d = static_cast<std::size_t>(Rf_ncols(X));
  tessel::FloatMatrix out(n, d);
  float* dst = out.data();
  switch (TYPEOF(X)) {
    case REALSXP: {
      const double* src = REAL(X);
      for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < d; ++c) {
          const double v = src[c * n + r];
          if (!std::isfinite(v)) {
            refuse_value(X, r, c, ISNA(v) ? "a missing value (NA)" : std::isnan(v) ? "a NaN" : v > 0 ? "Inf" : "-Inf",
                         name);
          }
          if (std::fabs(v) > FLT_MAX) {
            refuse_value(X, r, c, "the value " + tessel::format_double(v) + ", beyond single precision,", name);
          }
          dst[r * d + c] = static_cast<float>(v);
        }
      }
      break;
    }
    case INTSXP:
    case LGLSXP: {
      const int* src = TYPEOF(X) == INTSXP ? INTEGER(X) : LOGICAL(X);
      for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < d; ++c) {
          const int v = src[c * n + r];
          if (v == NA_INTEGER) refuse_value(X, r, c, "a missing value (NA)", name);
          dst[r * d + c] = static_cast<float>(v);
        }
      }
      break;
    }
    default:
      throw std::invalid_argument(std::string(name) + " must hold numbers");
  }
  return out;
}

Rcpp::NumericMatrix to_r_matrix(const tessel::FloatMatrix& Y) {
  const std::size_t n = Y.rows(), k = Y.cols();
  Rcpp::NumericMatrix out(static_cast<int>(n), static_cast<int>(k));
  double* dst = out.begin();
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < k; ++c) dst[c * n + r] = static_cast<double>(Y(r, c));
  }
  return out;
}

std::optional<std::int64_t> seed_of(SEXP seed) {
  if (Rf_isNull(seed)) return std::nullopt;
  // Whole numbers up to 2^53 arrive exactly as doubles; the R side checks the range.
  return static_cast<std::int64_t>(Rf_asReal(seed));
}

}  // namespace

extern "C" {

// Fits one layout. `params` is the named list the R side has checked;
// `init` is "pca", "random" or a numeric matrix (its shape is the library's
// to check); `model_path`, when not NULL, receives the fitted estimator. The result carries the library's warnings for the
// R side to raise.
SEXP tessel_fit(SEXP X, SEXP params, SEXP seed, SEXP n_threads, SEXP model_path, SEXP init) {
  BEGIN_RCPP
  Rcpp::List p(params);
  tessel::FloatMatrix data = to_float_matrix(X);
  tessel::Init start;
  if (Rf_isString(init)) {
    start = Rcpp::as<std::string>(init);
  } else {
    start = to_float_matrix(init, "init");
  }

  tessel::Params prm;
  prm.n_dims = Rcpp::as<int>(p["n_components"]);
  if (Rf_isNull(p["n_neighbors"])) {
    prm.n_neighbors = std::nullopt;
  } else {
    prm.n_neighbors = Rcpp::as<int>(p["n_neighbors"]);
  }
  prm.MN_ratio = Rcpp::as<double>(p["MN_ratio"]);
  prm.FP_ratio = Rcpp::as<double>(p["FP_ratio"]);
  prm.distance = Rcpp::as<std::string>(p["distance"]);
  prm.lr = Rcpp::as<double>(p["lr"]);
  prm.num_iters = Rcpp::as<int>(p["num_iters"]);
  prm.apply_pca = Rcpp::as<bool>(p["apply_pca"]);
  prm.verbose = Rcpp::as<bool>(p["verbose"]);
  prm.random_state = seed_of(seed);
  // R users rarely choose the pair counts, and small tables are common in
  // tests and examples: the library lowers the default counts to what the
  // rows allow there and warns, where the command-line tool refuses.
  prm.lower_default_counts = true;

  Rcpp::NumericMatrix layout;
  Rcpp::List result;
  {
    ConsoleMessages console;
    ThreadCount threads(Rf_isNull(n_threads) ? 0 : Rf_asInteger(n_threads));
    tessel::Tessel estimator(prm);
    estimator.progress = InterruptCheck{};
    tessel::FloatMatrix Y = estimator.embed(data, start);
    data = tessel::FloatMatrix();
    layout = to_r_matrix(Y);
    if (!Rf_isNull(model_path)) estimator.save(Rcpp::as<std::string>(model_path));
    console.flush();
    result = Rcpp::List::create(Rcpp::Named("embedding") = layout, Rcpp::Named("warnings") = console.warnings());
  }
  return result;
  END_RCPP
}

// Places the rows of X on the map of the model stored at `model_path`.
SEXP tessel_transform_file(SEXP model_path, SEXP X, SEXP n_threads) {
  BEGIN_RCPP
  tessel::FloatMatrix data = to_float_matrix(X);
  ConsoleMessages console;
  ThreadCount threads(Rf_isNull(n_threads) ? 0 : Rf_asInteger(n_threads));
  tessel::Tessel estimator = tessel::Tessel::load(Rcpp::as<std::string>(model_path));
  estimator.progress = InterruptCheck{};
  return to_r_matrix(estimator.transform(data));
  END_RCPP
}

// Reads the model stored at `model_path` and returns its layout width, so
// that a file is checked by the library before R keeps its bytes.
SEXP tessel_model_width(SEXP model_path) {
  BEGIN_RCPP
  ConsoleMessages console;
  tessel::Tessel estimator = tessel::Tessel::load(Rcpp::as<std::string>(model_path));
  return Rf_ScalarInteger(estimator.n_dims);
  END_RCPP
}

// The cytometry preparation (channels, compensation, scales) that the model
// stored at `model_path` keeps, in its text form, or NULL when it has none
// (a map fitted on a matrix).
SEXP tessel_model_preparation(SEXP model_path) {
  BEGIN_RCPP
  const tessel::Model model = tessel::load_model(Rcpp::as<std::string>(model_path));
  if (!model.preparation) return R_NilValue;
  return Rcpp::wrap(tessel::cytometry::preparation_to_text(*model.preparation));
  END_RCPP
}

// The version of the library this package was built with, kept in every model.
SEXP tessel_library_version() {
  BEGIN_RCPP
  return Rf_mkString(tessel::version);
  END_RCPP
}

// --- FCS files (begin) ---
// The first data set of the FCS file at `path`, read by the library: the
// values as an events x channels double matrix, the channel names and
// markers, the TEXT keywords (names and values in file order) and the
// reader's warnings.
SEXP tessel_read_fcs(SEXP path) {
  BEGIN_RCPP
  const std::string file = Rcpp::as<std::string>(path);
  tessel::FcsData d = tessel::read_fcs(file);
  const std::size_t rows = d.events, cols = d.channels();
  Rcpp::NumericMatrix values(static_cast<int>(rows), static_cast<int>(cols));
  double* out = values.begin();
  for (std::size_t c = 0; c < cols; ++c) {
    for (std::size_t r = 0; r < rows; ++r) *out++ = d.value(r, c);
  }
  Rcpp::CharacterVector keyword_names, keyword_values;
  for (const auto& k : d.keywords) {
    keyword_names.push_back(k.name);
    keyword_values.push_back(k.value);
  }
  return Rcpp::List::create(Rcpp::Named("values") = values, Rcpp::Named("version") = d.version,
                            Rcpp::Named("names") = d.names, Rcpp::Named("markers") = d.markers,
                            Rcpp::Named("keyword_names") = keyword_names,
                            Rcpp::Named("keyword_values") = keyword_values, Rcpp::Named("warnings") = d.warnings);
  END_RCPP
}
// --- FCS files (end) ---

static const R_CallMethodDef call_methods[] = {
    {"tessel_fit", reinterpret_cast<DL_FUNC>(&tessel_fit), 6},
    {"tessel_transform_file", reinterpret_cast<DL_FUNC>(&tessel_transform_file), 3},
    {"tessel_model_width", reinterpret_cast<DL_FUNC>(&tessel_model_width), 1},
    {"tessel_library_version", reinterpret_cast<DL_FUNC>(&tessel_library_version), 0},
    {"tessel_model_preparation", reinterpret_cast<DL_FUNC>(&tessel_model_preparation), 1},
    {"tessel_read_fcs", reinterpret_cast<DL_FUNC>(&tessel_read_fcs), 1},  // FCS files
    {nullptr, nullptr, 0}};

void R_init_tessel(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
