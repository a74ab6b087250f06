// The R package's one file of glue: converts R's column-major data to the
// library's row-major single-precision matrix, runs the estimator on R's main
// thread, routes the library's console lines to R's console and turns C++
// exceptions into R errors carrying the library's message.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <tessel/tessel.hpp>
#include <tessel/threads.hpp>
// --- FCS files: includes (begin) ---
#include <tessel/fcs.hpp>
// --- FCS files: includes (end) ---

namespace {

// Library features this glue uses when the library it is compiled with has
// them. Each is detected at compile time, so a library that gains the feature
// switches it on here without further changes.

// A fitted estimator written to and read back from a file, and new rows
// placed on a fitted map.
template <class E>
concept HasModelFiles = requires(E& e, const std::string& path, const tessel::FloatMatrix& X) {
  e.save(path);
  { E::load(path) } -> std::convertible_to<E>;
  { e.transform(X) } -> std::convertible_to<tessel::FloatMatrix>;
};

// A hook the fit calls between blocks of work; throwing from it stops the fit.
template <class E>
concept HasProgressHook = requires(E& e) {
  e.progress = std::function<void(std::string_view, double)>{};
};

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

// These helpers are templates so that the branch for a missing feature is
// never compiled against the library.
template <class E>
void attach_interrupt_check(E& estimator) {
  if constexpr (HasProgressHook<E>) estimator.progress = InterruptCheck{};
}

template <class E>
bool save_model(E& estimator, SEXP model_path) {
  if constexpr (HasModelFiles<E>) {
    if (Rf_isNull(model_path)) return false;
    estimator.save(Rcpp::as<std::string>(model_path));
    return true;
  } else {
    return false;
  }
}

template <class E>
E load_model(SEXP model_path) {
  if constexpr (HasModelFiles<E>) {
    return E::load(Rcpp::as<std::string>(model_path));
  } else {
    throw std::invalid_argument("this build of the tessel library cannot read a fitted model");
  }
}

template <class E>
tessel::FloatMatrix place_rows(E& estimator, const tessel::FloatMatrix& X) {
  if constexpr (HasModelFiles<E>) {
    return estimator.transform(X);
  } else {
    throw std::invalid_argument("this build of the tessel library cannot place new rows on a fitted map");
  }
}

// The library writes its messages to std::cout and std::cerr; in R they
// belong on R's console (which may not be the process's standard output).
// Only the fitting thread prints, and the fit runs on R's main thread.
class ConsoleRedirect {
 public:
  ConsoleRedirect() : out_(std::cout.rdbuf(Rcpp::Rcout.rdbuf())), err_(std::cerr.rdbuf(Rcpp::Rcerr.rdbuf())) {}
  ~ConsoleRedirect() {
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(out_);
    std::cerr.rdbuf(err_);
  }
  ConsoleRedirect(const ConsoleRedirect&) = delete;
  ConsoleRedirect& operator=(const ConsoleRedirect&) = delete;

 private:
  std::streambuf* out_;
  std::streambuf* err_;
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

[[noreturn]] void refuse_value(SEXP X, std::size_t r, std::size_t c, const std::string& what) {
  SEXP dimnames = Rf_getAttrib(X, R_DimNamesSymbol);
  SEXP rn = Rf_isNull(dimnames) ? R_NilValue : VECTOR_ELT(dimnames, 0);
  SEXP cn = Rf_isNull(dimnames) ? R_NilValue : VECTOR_ELT(dimnames, 1);
  throw std::invalid_argument("X holds " + what + " at row " + std::to_string(r + 1) +
                              dim_name(rn, static_cast<R_xlen_t>(r)) + ", column " + std::to_string(c + 1) +
                              dim_name(cn, static_cast<R_xlen_t>(c)));
}

// Row-major single-precision copy of a numeric, integer or logical matrix.
// Refuses, naming the first offending row and column in reading order, NA,
// NaN, infinite values and values no single-precision number can hold (they
// would turn into infinities in the copy).
tessel::FloatMatrix to_float_matrix(SEXP X) {
  if (!Rf_isMatrix(X)) throw std::invalid_argument("X must be a matrix");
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
            refuse_value(X, r, c, ISNA(v) ? "a missing value (NA)" : std::isnan(v) ? "a NaN" : v > 0 ? "Inf" : "-Inf");
          }
          if (std::fabs(v) > FLT_MAX) {
            refuse_value(X, r, c, "the value " + tessel::format_double(v) + ", beyond single precision,");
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
          if (v == NA_INTEGER) refuse_value(X, r, c, "a missing value (NA)");
          dst[r * d + c] = static_cast<float>(v);
        }
      }
      break;
    }
    default:
      throw std::invalid_argument("X must hold numbers");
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
// `model_path`, when not NULL and the library can write a fitted estimator,
// receives it.
SEXP tessel_fit(SEXP X, SEXP params, SEXP seed, SEXP n_threads, SEXP model_path) {
  BEGIN_RCPP
  Rcpp::List p(params);
  tessel::FloatMatrix data = to_float_matrix(X);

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

  Rcpp::NumericMatrix layout;
  Rcpp::List result;
  {
    ConsoleRedirect console;
    ThreadCount threads(Rf_isNull(n_threads) ? 0 : Rf_asInteger(n_threads));
    tessel::Tessel estimator(prm);
    attach_interrupt_check(estimator);
    // The same initial layout as the command-line tool's runs.
    tessel::FloatMatrix Y = estimator.embed(data, tessel::Init(std::string("pca")));
    data = tessel::FloatMatrix();
    layout = to_r_matrix(Y);
    const bool saved = save_model(estimator, model_path);
    result = Rcpp::List::create(Rcpp::Named("embedding") = layout, Rcpp::Named("model_saved") = saved);
  }
  return result;
  END_RCPP
}

// Places the rows of X on the map of the model stored at `model_path`.
SEXP tessel_transform_file(SEXP model_path, SEXP X, SEXP n_threads) {
  BEGIN_RCPP
  tessel::FloatMatrix data = to_float_matrix(X);
  ConsoleRedirect console;
  ThreadCount threads(Rf_isNull(n_threads) ? 0 : Rf_asInteger(n_threads));
  tessel::Tessel estimator = load_model<tessel::Tessel>(model_path);
  attach_interrupt_check(estimator);
  return to_r_matrix(place_rows(estimator, data));
  END_RCPP
}

// Reads the model stored at `model_path` and returns its layout width, so
// that a file is checked by the library before R keeps its bytes.
SEXP tessel_model_width(SEXP model_path) {
  BEGIN_RCPP
  ConsoleRedirect console;
  tessel::Tessel estimator = load_model<tessel::Tessel>(model_path);
  return Rf_ScalarInteger(estimator.n_dims);
  END_RCPP
}

// Which optional library features this build has: model files (fit models,
// transform, save and load) and the interrupt check during a fit.
SEXP tessel_features() {
  BEGIN_RCPP
  return Rcpp::List::create(Rcpp::Named("model") = HasModelFiles<tessel::Tessel>,
                            Rcpp::Named("interrupt") = HasProgressHook<tessel::Tessel>,
                            Rcpp::Named("version") = std::string(tessel::version));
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
    {"tessel_fit", reinterpret_cast<DL_FUNC>(&tessel_fit), 5},
    {"tessel_transform_file", reinterpret_cast<DL_FUNC>(&tessel_transform_file), 3},
    {"tessel_model_width", reinterpret_cast<DL_FUNC>(&tessel_model_width), 1},
    {"tessel_features", reinterpret_cast<DL_FUNC>(&tessel_features), 0},
    {"tessel_read_fcs", reinterpret_cast<DL_FUNC>(&tessel_read_fcs), 1},  // FCS files
    {nullptr, nullptr, 0}};

void R_init_tessel(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
