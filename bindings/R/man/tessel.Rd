\name{tessel}
\alias{tessel}
\title{Pair-based layout of a table of measured points}
\description{
Embeds the rows of \code{X} (cytometry events, single cells) in
\code{n_components} dimensions. Every point is attracted to its nearest
neighbours and to sampled moderately near (MN) points and repelled from
sampled further points; Adam optimises the layout over \code{num_iters}
iterations.
}
\usage{
tessel(X, n_components = 2, n_neighbors = 10, MN_ratio = 0.5, FP_ratio = 2,
       distance = "euclidean", lr = 1, num_iters = 450, apply_pca = TRUE,
       seed = NULL, n_threads = NULL, ret_model = FALSE, verbose = FALSE, init = "pca")
}
\arguments{
\item{X}{numeric matrix or data frame; rows are the points, columns the
measurements. Logical columns count as 0 and 1. NA, NaN and infinite values
are refused, naming their row and column.}
\item{n_components}{width of the layout, at least 2.}
\item{n_neighbors}{neighbour pairs per point; \code{NULL} chooses from the
number of rows (10 up to 10,000 rows, more above). Left at 10 (or
\code{NULL}) on a table too small for it (fewer than 30 rows with the default
ratios), the largest count the rows allow is used, with a warning naming the
counts; another count the rows cannot meet is refused.}
\item{MN_ratio}{MN pairs per neighbour pair.}
\item{FP_ratio}{further pairs per neighbour pair.}
\item{distance}{\code{"euclidean"}, \code{"manhattan"}, \code{"angular"} or
\code{"hamming"}.}
\item{lr}{learning rate of the Adam updates, larger than 0.}
\item{num_iters}{optimisation iterations.}
\item{apply_pca}{reduce data of more than 100 columns to 100 by a truncated
SVD before the neighbour search.}
\item{seed}{a whole number: the run repeats exactly, whatever
\code{n_threads} and \code{set.seed} say. \code{NULL}: every run differs
(\code{set.seed} has no effect on \code{tessel}).}
\item{n_threads}{threads for this call; \code{NULL} uses all cores. The
result does not depend on it.}
\item{ret_model}{\code{TRUE} returns a list with the layout and a model.}
\item{verbose}{print the library's progress lines (on R's console).}
\item{init}{the initial layout: \code{"pca"} (the principal components of the
data), \code{"random"}, or a numeric matrix of \code{nrow(X)} rows and
\code{n_components} columns, standardised per column.}
}
\value{
The layout, a matrix of \code{nrow(X)} rows (row names kept) and
\code{n_components} columns. With \code{ret_model = TRUE} a list with
\code{embedding} (the layout) and \code{model}, a \code{tessel_model} (see
\code{\link{tessel_transform}}): plain R data that \code{saveRDS} keeps.
}
\details{
A seeded call gives the same layout as the C++ library and the
\code{Tessel_Script} tool with the same seed on the same data (the tool
additionally shifts every layout column so that its smallest value is 1).
Errors of the library arrive as R errors with its message. Bad parameters
are refused before any work is done.
}
\examples{
X <- as.matrix(iris[, 1:4])
layout <- tessel(X, seed = 1, num_iters = 100, n_threads = 1)
dim(layout)
}
