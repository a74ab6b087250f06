# Three separated groups of points in `d` columns, values rounded to three
# decimals so that a CSV copy reads back to the very same numbers.
blobs <- function(n = 300, d = 5, seed = 42) {
  withr::with_seed(seed, {
    centre <- matrix(rep(c(0, 6, 12), length.out = 3 * d), nrow = 3, ncol = d)
    group <- rep_len(1:3, n)
    X <- centre[group, , drop = FALSE] + matrix(stats::rnorm(n * d), n, d)
  })
  X <- round(X, 3)
  dimnames(X) <- list(paste0("event", seq_len(n)), paste0("m", seq_len(d)))
  X
}

# Rounds doubles to the nearest single-precision values (as C's float cast does).
to_single <- function(x) readBin(writeBin(as.double(x), raw(), size = 4), "double", n = length(x), size = 4)

# The command-line tool's output convention: every layout column shifted, in
# single precision, so that its smallest value is 1.
tool_shift <- function(layout) {
  apply(layout, 2, function(col) {
    shift <- to_single(min(col) - 1)
    to_single(col - shift)
  })
}
