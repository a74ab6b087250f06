\name{RunTessel}
\alias{RunTessel}
\alias{RunTessel.default}
\alias{RunTessel.Seurat}
\title{Tessel layouts of Seurat objects}
\description{
Embeds the cells of a Seurat object and stores the layout as a
\code{DimReduc}, as Seurat's \code{RunUMAP} does: from the leading \code{dims}
of a reduction (by default \code{"pca"}), or from an assay's \code{slot} for
the given \code{features}. Needs the Seurat package.
}
\usage{
RunTessel(object, ...)
\method{RunTessel}{default}(object, ...)
\method{RunTessel}{Seurat}(object, dims = NULL, reduction = "pca", features = NULL,
          assay = NULL, slot = "data", reduction.name = "tessel",
          reduction.key = "tessel_", seed.use = 42, ...)
}
\arguments{
\item{object}{a Seurat object.}
\item{dims}{columns of \code{reduction} to embed; \code{NULL} uses them all.}
\item{reduction}{name of the reduction to embed.}
\item{features}{names of features to embed from \code{assay} instead of a
reduction.}
\item{assay}{assay to read \code{features} from; \code{NULL}: the default
assay.}
\item{slot}{which data of the assay: \code{"data"}, \code{"scale.data"} or
\code{"counts"}.}
\item{reduction.name}{name under which the layout is stored.}
\item{reduction.key}{prefix of the layout's column names.}
\item{seed.use}{seed of the run, as in \code{RunUMAP}; \code{NULL} for an
unseeded run.}
\item{...}{passed to \code{\link{tessel}} (for instance \code{n_neighbors} or
\code{n_components}); \code{ret_model} and \code{seed} are not accepted.}
}
\value{
\code{object} with the layout stored as the reduction \code{reduction.name}:
one row per cell, columns \code{tessel_1}, \code{tessel_2}, ...
}
\seealso{\code{\link{runTessel}} for SingleCellExperiment objects.}
