\name{calculateTessel}
\alias{calculateTessel}
\alias{runTessel}
\title{Tessel layouts of SingleCellExperiment objects}
\description{
\code{calculateTessel} returns the layout of the cells; \code{runTessel}
stores it in the object with \code{reducedDim<-}. Rows of the layout are the
cells, that is the object's columns. Needs the SingleCellExperiment package.
}
\usage{
calculateTessel(x, exprs_values = "logcounts", dimred = NULL, n_dimred = NULL, ...)
runTessel(x, ..., name = "TESSEL")
}
\arguments{
\item{x}{a SingleCellExperiment (or a SummarizedExperiment for
\code{calculateTessel}), or a numeric matrix with features in rows and cells
in columns.}
\item{exprs_values}{name or index of the assay to embed.}
\item{dimred}{name of a reduced dimension to embed instead of an assay.}
\item{n_dimred}{number of leading columns of \code{dimred} to use
(\code{NULL}: all), or a vector of column indices.}
\item{name}{name of the reduced dimension \code{runTessel} writes.}
\item{...}{passed to \code{\link{tessel}} (through \code{calculateTessel} for
\code{runTessel}); \code{ret_model} is not accepted.}
}
\value{
\code{calculateTessel}: a matrix with one row per cell (column names of
\code{x} kept as row names) and columns \code{TESSEL1}, \code{TESSEL2}, ...
\code{runTessel}: \code{x} with the layout stored as the reduced dimension
\code{name}.
}
