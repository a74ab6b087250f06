\name{tessel_read_fcs}
\alias{tessel_read_fcs}
\title{Read an FCS file}
\description{
Reads the first data set of a cytometry file in the FCS 2.0, 3.0, 3.1 or 3.2
format with the library's reader (the one the command-line tool and the Python
package use).
}
\usage{
tessel_read_fcs(path)
}
\arguments{
\item{path}{the file's path.}
}
\value{
A numeric matrix, one row per event (in file order) and one column per
channel, named by the channels' \code{$PnN}; log-amplified integer channels are
linear. Attributes: \code{channels}, a data frame with the columns \code{name}
(\code{$PnN}) and \code{marker} (\code{$PnS}, "" where the file has none);
\code{keywords}, the TEXT keywords as a named character vector in file order;
\code{fcs_version}. The reader's warnings (more data sets, empty values, bytes
not read) are R warnings; a file that is not a readable FCS file is an error
naming the keyword or offset at fault.
}
\examples{
\dontrun{
X <- tessel_read_fcs("sample.fcs")
attr(X, "channels")
layout <- tessel(X[, c("CD3", "CD4", "CD8")], seed = 1)
}
}
