#' Tessel layouts of SingleCellExperiment objects
#'
#' \code{calculateTessel} returns the layout of the cells; \code{runTessel}
#' stores it in the object with \code{reducedDim<-}. Rows of the layout are
#' the cells, that is the object's columns. Needs the SingleCellExperiment
#' package.
#'
#' @param x a SingleCellExperiment (or SummarizedExperiment for
#'   \code{calculateTessel}), or a numeric matrix with features in rows and
#'   cells in columns.
#' @param exprs_values name or index of the assay to embed.
#' @param dimred name of a reduced dimension to embed instead of an assay.
#' @param n_dimred number of leading columns of \code{dimred} to use
#'   (\code{NULL}: all), or a vector of column indices.
#' @param name name of the reduced dimension \code{runTessel} writes.
#' @param ... passed to \code{\link{tessel}}; \code{ret_model} is not accepted.
#' @return \code{calculateTessel}: a matrix, one row per cell (column names
#'   of \code{x} kept), columns \code{TESSEL1}, \code{TESSEL2}, ...
#'   \code{runTessel}: \code{x} with the layout stored as \code{name}.
#' @export
calculateTessel <- function(x, exprs_values = "logcounts", dimred = NULL, n_dimred = NULL, ...) {
  if ("ret_model" %in% names(list(...))) {
    stop("calculateTessel returns the layout only; call tessel() for a model", call. = FALSE)
  }
  if (is(x, "SummarizedExperiment")) {
    need_bioc()
    if (!is.null(dimred)) {
      if (!is(x, "SingleCellExperiment")) {
        stop("dimred needs a SingleCellExperiment", call. = FALSE)
      }
      if (!dimred %in% SingleCellExperiment::reducedDimNames(x)) {
        stop(sprintf("x has no reduced dimension \"%s\"", dimred), call. = FALSE)
      }
      cells <- as.matrix(SingleCellExperiment::reducedDim(x, dimred))
      if (!is.null(n_dimred)) {
        keep <- if (length(n_dimred) == 1) seq_len(n_dimred) else n_dimred
        if (any(keep < 1 | keep > ncol(cells))) {
          stop(sprintf("n_dimred asks for columns that \"%s\" (%d columns) lacks", dimred, ncol(cells)),
               call. = FALSE)
        }
        cells <- cells[, keep, drop = FALSE]
      }
    } else {
      cells <- t(as.matrix(SummarizedExperiment::assay(x, exprs_values)))
    }
    rownames(cells) <- colnames(x)
  } else {
    if (!is.null(dimred)) stop("dimred needs a SingleCellExperiment", call. = FALSE)
    cells <- t(as.matrix(x))
  }
  layout <- tessel(cells, ...)
  colnames(layout) <- paste0("TESSEL", seq_len(ncol(layout)))
  layout
}

#' @rdname calculateTessel
#' @export
runTessel <- function(x, ..., name = "TESSEL") {
  if (!is(x, "SingleCellExperiment")) {
    stop("runTessel needs a SingleCellExperiment; calculateTessel takes matrices", call. = FALSE)
  }
  need_bioc()
  SingleCellExperiment::reducedDim(x, name) <- calculateTessel(x, ...)
  x
}

need_bioc <- function() {
  if (!requireNamespace("SingleCellExperiment", quietly = TRUE) ||
      !requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    stop("this function needs the SingleCellExperiment package", call. = FALSE)
  }
}
