\name{tessel_model}
\alias{tessel_model}
\alias{tessel_transform}
\alias{tessel_save_model}
\alias{tessel_load_model}
\alias{print.tessel_model}
\alias{predict.tessel_model}
\title{Place new rows on a fitted map; save and load models}
\description{
A model returned by \code{tessel(..., ret_model = TRUE)} is plain R data: the
run's parameters and the fitted estimator as a raw vector (\code{model$bytes}).
It survives \code{saveRDS}/\code{readRDS} and needs no live session object.
}
\usage{
tessel_transform(model, X, n_threads = NULL)
\method{predict}{tessel_model}(object, newdata, n_threads = NULL, ...)
tessel_save_model(model, file)
tessel_load_model(file)
\method{print}{tessel_model}(x, ...)
}
\arguments{
\item{model, x, object}{a \code{tessel_model}, as \code{tessel(..., ret_model = TRUE)$model}
or \code{tessel_load_model()} return it.}
\item{X, newdata}{numeric matrix or data frame with the columns of the fitted data.}
\item{file}{path of the model file.}
\item{n_threads}{threads for this call; \code{NULL} uses all cores.}
\item{...}{unused.}
}
\details{
\code{tessel_save_model} writes the model's bytes as they are, so the file is
the library's own model file; it writes beside the target and renames, so a
failed write leaves an existing file as it was. \code{tessel_load_model}
reads such a file back (the library checks it). A map the command-line tool
fitted on a flow file keeps its preparation (channels, compensation, each
channel's scale) in its bytes; a loaded model shows it as text in
\code{model$preparation} (\code{NULL} when there is none).
}
\value{
\code{tessel_transform} and \code{predict}: the layout of the new rows (row names kept).
\code{tessel_save_model}: \code{file}, invisibly.
\code{tessel_load_model}: a \code{tessel_model}.
}
