#' Place new rows on a fitted map; save and load models
#'
#' A model returned by \code{tessel(..., ret_model = TRUE)} is plain R data:
#' the run's parameters and, when the tessel library the package was built
#' with can store a fitted estimator, that estimator as a raw vector
#' (\code{model$bytes}). It survives \code{saveRDS}/\code{readRDS} and needs
#' no live session object.
#'
#' \code{tessel_save_model} writes the model's bytes as they are, so the file
#' is the library's own model file; \code{tessel_load_model} reads such a file
#' back (the library checks it). A map the command-line tool fitted on a flow
#' file keeps its preparation (channels, compensation, each channel's scale)
#' in its bytes; a loaded model shows it as text in \code{model$preparation}
#' (\code{NULL} when there is none).
#'
#' Placing new rows and model files need a library with model storage; with
#' a library without it, models carry \code{bytes = NULL} and these functions
#' stop with an error saying so.
#'
#' @param model a \code{tessel_model}, as \code{tessel(..., ret_model = TRUE)$model}
#'   or \code{tessel_load_model()} return it.
#' @param X numeric matrix or data frame with the columns of the fitted data.
#' @param file path of the model file.
#' @param n_threads threads for this call; \code{NULL} uses all cores.
#' @param object a \code{tessel_model} (for \code{predict}).
#' @param newdata the rows to place (for \code{predict}), as \code{X}.
#' @param ... passed on by \code{predict}; unused by \code{print}.
#' @return \code{tessel_transform} and \code{predict}: the layout of the new rows (row names
#'   kept). \code{tessel_save_model}: \code{file}, invisibly.
#'   \code{tessel_load_model}: a \code{tessel_model}.
#' @name tessel_model
#' @aliases print.tessel_model
NULL

#' @rdname tessel_model
#' @export
tessel_transform <- function(model, X, n_threads = NULL) {
  bytes <- model_bytes(model)
  X <- as_data_matrix(X)
  n_threads <- check_threads(n_threads)
  path <- tempfile("tessel-model-")
  on.exit(unlink(path), add = TRUE)
  writeBin(bytes, path)
  layout <- call_library(.Call(C_tessel_transform_file, path, X, n_threads))
  rownames(layout) <- rownames(X)
  layout
}

#' @rdname tessel_model
#' @export
predict.tessel_model <- function(object, newdata, n_threads = NULL, ...) {
  if (missing(newdata)) {
    stop("predict() needs newdata: the rows to place on the fitted map", call. = FALSE)
  }
  tessel_transform(object, newdata, n_threads = n_threads)
}

#' @rdname tessel_model
#' @export
tessel_save_model <- function(model, file) {
  bytes <- model_bytes(model)
  if (!is.character(file) || length(file) != 1 || is.na(file)) {
    stop("file must be a single path", call. = FALSE)
  }
  # Written beside the target and renamed over it, so a failed write leaves
  # an existing file as it was.
  partial <- paste0(file, ".partial")
  writeBin(bytes, partial)
  if (!file.rename(partial, file)) {
    unlink(partial)
    stop(sprintf("cannot write the model file %s", file), call. = FALSE)
  }
  invisible(file)
}

#' @rdname tessel_model
#' @export
tessel_load_model <- function(file) {
  if (!is.character(file) || length(file) != 1 || is.na(file) || !file.exists(file)) {
    stop("file must be the path of an existing model file", call. = FALSE)
  }
  n_components <- call_library(.Call(C_tessel_model_width, file))
  model <- new_model(list(n_components = n_components), read_bytes(file))
  # A map the command-line tool fitted on a flow file keeps how it prepared the
  # channels; the bytes carry it, this is its readable form.
  model$preparation <- call_library(.Call(C_tessel_model_preparation, file))
  model
}

new_model <- function(params, bytes) {
  structure(list(version = tessel_library_version(), params = params, bytes = bytes),
            class = "tessel_model")
}

model_bytes <- function(model) {
  if (!inherits(model, "tessel_model")) {
    stop("model must be a tessel_model, as tessel(..., ret_model = TRUE)$model returns it",
         call. = FALSE)
  }
  if (is.null(model$bytes)) {
    stop("this model holds the run's parameters only, no fitted map", call. = FALSE)
  }
  model$bytes
}

#' @export
print.tessel_model <- function(x, ...) {
  cat("tessel model (library ", x$version, "), ",
      if (is.null(x$bytes)) "parameters only" else sprintf("%d bytes", length(x$bytes)), "\n",
      sep = "")
  utils::str(x$params, no.list = TRUE)
  invisible(x)
}
