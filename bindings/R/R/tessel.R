#' Pair-based layout of a table of measured points
#'
#' Embeds the rows of \code{X} (cytometry events, single cells) in
#' \code{n_components} dimensions. Every point is attracted to its nearest
#' neighbours and to sampled moderately near (MN) points and repelled from
#' sampled further points; Adam optimises the layout over \code{num_iters}
#' iterations.
#'
#' @param X numeric matrix or data frame; rows are the points, columns the
#'   measurements. Logical columns count as 0 and 1. NA, NaN and infinite
#'   values are refused, naming their row and column.
#' @param n_components width of the layout, at least 2.
#' @param n_neighbors neighbour pairs per point; \code{NULL} chooses from the
#'   number of rows (10 up to 10,000 rows, more above). Left at 10 (or
#'   \code{NULL}) on a table too small for it (fewer than 30 rows with the
#'   default ratios), the largest count the rows allow is used, with a
#'   warning naming the counts; another count the rows cannot meet is refused.
#' @param MN_ratio MN pairs per neighbour pair.
#' @param FP_ratio further pairs per neighbour pair.
#' @param distance "euclidean", "manhattan", "angular" or "hamming".
#' @param lr learning rate of the Adam updates, larger than 0.
#' @param num_iters optimisation iterations.
#' @param apply_pca reduce data of more than 100 columns to 100 by a
#'   truncated SVD before the neighbour search.
#' @param seed a whole number: the run repeats exactly, whatever
#'   \code{n_threads} and \code{set.seed} say. \code{NULL}: every run differs
#'   (\code{set.seed} has no effect on \code{tessel}).
#' @param n_threads threads for this call; \code{NULL} uses all cores. The
#'   result does not depend on it.
#' @param ret_model \code{TRUE} returns a list with the layout and a model.
#' @param verbose print the library's progress lines.
#' @param init the initial layout: \code{"pca"} (the principal components of
#'   the data), \code{"random"}, or a numeric matrix of \code{nrow(X)} rows
#'   and \code{n_components} columns (standardised per column).
#' @details A seeded call gives the same layout as the C++ library and the
#'   \code{Tessel_Script} tool with the same seed on the same data (the tool
#'   also shifts every layout column so that its smallest value is 1).
#' @return The layout, a matrix of \code{nrow(X)} rows (row names kept) and
#'   \code{n_components} columns; with \code{ret_model = TRUE} a list with
#'   \code{embedding} (the layout) and \code{model} (class
#'   \code{tessel_model}, plain R data that \code{saveRDS} keeps).
#' @export
tessel <- function(X, n_components = 2, n_neighbors = 10, MN_ratio = 0.5, FP_ratio = 2,
                   distance = "euclidean", lr = 1, num_iters = 450, apply_pca = TRUE,
                   seed = NULL, n_threads = NULL, ret_model = FALSE, verbose = FALSE, init = "pca") {
  X <- as_data_matrix(X)
  init <- check_init(init)
  params <- list(
    n_components = check_whole(n_components, "n_components"),
    n_neighbors = if (is.null(n_neighbors)) NULL else check_whole(n_neighbors, "n_neighbors"),
    MN_ratio = check_real(MN_ratio, "MN_ratio"),
    FP_ratio = check_real(FP_ratio, "FP_ratio"),
    distance = check_text(distance, "distance"),
    lr = check_real(lr, "lr"),
    num_iters = check_whole(num_iters, "num_iters", lowest = 0),
    apply_pca = check_flag(apply_pca, "apply_pca"),
    verbose = check_flag(verbose, "verbose")
  )
  seed <- check_seed(seed)
  n_threads <- check_threads(n_threads)
  ret_model <- check_flag(ret_model, "ret_model")

  model_file <- NULL
  if (ret_model) {
    model_file <- tempfile("tessel-model-")
    on.exit(unlink(model_file), add = TRUE)
  }
  fit <- call_library(.Call(C_tessel_fit, X, params, seed, n_threads, model_file, init))
  for (message in fit$warnings) warning(message, call. = FALSE)
  layout <- fit$embedding
  rownames(layout) <- rownames(X)
  if (!ret_model) {
    return(layout)
  }
  bytes <- read_bytes(model_file)
  params$seed <- seed
  list(embedding = layout, model = new_model(params, bytes))
}

# Runs a call into the library so that its failures read as errors of the
# user's call (tessel(), tessel_transform(), ...) and not of .Call().
call_library <- function(expr) {
  caller <- sys.call(-1)
  withCallingHandlers(expr, error = function(e) {
    if (!inherits(e, "interrupt")) stop(simpleError(conditionMessage(e), caller))
  })
}

tessel_library_version <- function() .Call(C_tessel_library_version)

as_data_matrix <- function(X) {
  if (is.data.frame(X)) {
    ok <- vapply(X, function(col) (is.numeric(col) || is.logical(col)) && is.null(dim(col)), logical(1))
    if (!all(ok)) {
      bad <- which(!ok)[1]
      stop(sprintf("X: column %d (\"%s\") is not numeric", bad, names(X)[bad]), call. = FALSE)
    }
    rn <- if (.row_names_info(X) > 0) rownames(X) else NULL
    X <- matrix(unlist(X, use.names = FALSE), nrow = nrow(X), ncol = ncol(X),
                dimnames = list(rn, names(X)))
  }
  if (!is.matrix(X) || !(is.numeric(X) || is.logical(X))) {
    stop("X must be a numeric matrix or a data frame of numeric columns", call. = FALSE)
  }
  X
}

check_init <- function(init) {
  if (is.character(init) && length(init) == 1 && !is.na(init)) {
    return(init)
  }
  if (is.data.frame(init)) init <- as_data_matrix(init)
  if (!is.matrix(init) || !(is.numeric(init) || is.logical(init))) {
    stop('init must be "pca", "random" or a numeric matrix', call. = FALSE)
  }
  init
}

check_whole <- function(x, name, lowest = 1) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x) || x != round(x) ||
      abs(x) > .Machine$integer.max) {
    stop(sprintf("%s must be a single whole number", name), call. = FALSE)
  }
  as.integer(x)
}

check_real <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x)) {
    stop(sprintf("%s must be a single finite number", name), call. = FALSE)
  }
  as.double(x)
}

check_text <- function(x, name) {
  if (!is.character(x) || length(x) != 1 || is.na(x)) {
    stop(sprintf("%s must be a single text", name), call. = FALSE)
  }
  x
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    stop(sprintf("%s must be TRUE or FALSE", name), call. = FALSE)
  }
  x
}

# Seeds travel to the library as doubles; beyond 2^53 a double no longer
# holds every whole number, so two different seeds could meet.
check_seed <- function(seed) {
  if (is.null(seed)) {
    return(NULL)
  }
  if (!is.numeric(seed) || length(seed) != 1 || !is.finite(seed) || seed != round(seed) ||
      abs(seed) > 2^53) {
    stop("seed must be NULL or a single whole number of at most 2^53 in size", call. = FALSE)
  }
  as.double(seed)
}

check_threads <- function(n_threads) {
  if (is.null(n_threads)) {
    return(NULL)
  }
  if (!is.numeric(n_threads) || length(n_threads) != 1 || !is.finite(n_threads) ||
      n_threads != round(n_threads) || n_threads < 1 || n_threads > 4096) {
    stop("n_threads must be NULL or a whole number from 1 to 4096", call. = FALSE)
  }
  as.integer(n_threads)
}

read_bytes <- function(path) readBin(path, "raw", n = file.size(path))
