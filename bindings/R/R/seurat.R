#' Tessel layouts of Seurat objects
#'
#' Embeds the cells of a Seurat object and stores the layout as a
#' \code{DimReduc}, as Seurat's \code{RunUMAP} does: from the leading
#' \code{dims} of a reduction (by default \code{"pca"}), or from an assay's
#' \code{slot} for the given \code{features}. Needs the Seurat package.
#'
#' @param object a Seurat object.
#' @param dims columns of \code{reduction} to embed; \code{NULL} uses them all.
#' @param reduction name of the reduction to embed.
#' @param features names of features to embed from \code{assay} instead of a
#'   reduction.
#' @param assay assay to read \code{features} from; \code{NULL}: the default
#'   assay.
#' @param slot which data of the assay: \code{"data"}, \code{"scale.data"} or
#'   \code{"counts"}.
#' @param reduction.name name under which the layout is stored.
#' @param reduction.key prefix of the layout's column names.
#' @param seed.use seed of the run, as in \code{RunUMAP}; \code{NULL} for an
#'   unseeded run.
#' @param ... passed to \code{\link{tessel}} (e.g. \code{n_neighbors},
#'   \code{n_components}); \code{ret_model} and \code{seed} are not accepted.
#' @return \code{object} with the layout stored as \code{reduction.name}.
#' @export
RunTessel <- function(object, ...) UseMethod("RunTessel")

#' @rdname RunTessel
#' @export
RunTessel.default <- function(object, ...) {
  stop("RunTessel takes Seurat objects; tessel() takes matrices and runTessel() SingleCellExperiment objects",
       call. = FALSE)
}

#' @rdname RunTessel
#' @export
RunTessel.Seurat <- function(object, dims = NULL, reduction = "pca", features = NULL, assay = NULL,
                             slot = "data", reduction.name = "tessel", reduction.key = "tessel_",
                             seed.use = 42, ...) {
  if (!requireNamespace("Seurat", quietly = TRUE)) {
    stop("RunTessel needs the Seurat package", call. = FALSE)
  }
  extra <- names(list(...))
  if (any(c("ret_model", "seed") %in% extra)) {
    stop("RunTessel stores the layout only and takes its seed as seed.use; call tessel() for a model",
         call. = FALSE)
  }
  if (!is.null(features)) {
    if (is.null(assay)) assay <- Seurat::DefaultAssay(object)
    values <- Seurat::GetAssayData(object, slot = slot, assay = assay)
    missing_features <- setdiff(features, rownames(values))
    if (length(missing_features) > 0) {
      stop(sprintf("assay \"%s\" has no feature %s", assay,
                   paste0('"', utils::head(missing_features, 3), '"', collapse = ", ")), call. = FALSE)
    }
    cells <- t(as.matrix(values[features, , drop = FALSE]))
  } else {
    if (!reduction %in% Seurat::Reductions(object)) {
      stop(sprintf("object has no reduction \"%s\" (it has: %s)", reduction,
                   paste(Seurat::Reductions(object), collapse = ", ")), call. = FALSE)
    }
    cells <- Seurat::Embeddings(object[[reduction]])
    if (!is.null(dims)) {
      if (any(dims < 1 | dims > ncol(cells))) {
        stop(sprintf("dims asks for columns that \"%s\" (%d columns) lacks", reduction, ncol(cells)),
             call. = FALSE)
      }
      cells <- cells[, dims, drop = FALSE]
    }
    assay <- Seurat::DefaultAssay(object[[reduction]])
  }
  layout <- tessel(cells, seed = seed.use, ...)
  rownames(layout) <- colnames(object)
  colnames(layout) <- paste0(reduction.key, seq_len(ncol(layout)))
  object[[reduction.name]] <- Seurat::CreateDimReducObject(embeddings = layout, key = reduction.key,
                                                           assay = assay, global = TRUE)
  object
}
