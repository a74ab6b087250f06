#!/usr/bin/env bash
# Times the R call against the command-line tool on one generated table
# (ROWS x COLS, three groups), both seeded and with THREADS threads. The tool
# is timed end to end (CSV in, CSV out); the R call from a matrix in memory.
#   scripts/r_timing.sh BUILD [ROWS] [COLS] [THREADS]
# Needs the Release tool (BUILD/bin/Tessel_Script) and the package installed
# where R finds it (e.g. R_LIBS=BUILD/r-lib after `make r-install`).
set -euo pipefail
build="${1:?usage: r_timing.sh BUILD [ROWS] [COLS] [THREADS]}"
rows="${2:-100000}"
cols="${3:-30}"
threads="${4:-2}"
table="$build/r_timing_${rows}x${cols}.csv"

Rscript - "$table" "$rows" "$cols" <<'REOF'
args <- commandArgs(trailingOnly = TRUE)
n <- as.integer(args[2]); d <- as.integer(args[3])
if (!file.exists(args[1])) {
  set.seed(1)
  X <- round(matrix(rep(c(0, 5, 10), length.out = n), n, d) + matrix(rnorm(n * d), n, d), 4)
  write.csv(data.frame(X, id = seq_len(n)), args[1], row.names = FALSE)
}
REOF

TIMEFORMAT='tool, CSV to CSV: %R s wall (%U s user + %S s system CPU)'
time "$build/bin/Tessel_Script" -i "$table" -o "$build/r_timing_tool.csv" --seed 1 --threads "$threads" >/dev/null

Rscript - "$table" "$threads" "$build/r_timing_tool.csv" <<'REOF'
args <- commandArgs(trailingOnly = TRUE)
library(tessel)
X <- as.matrix(read.csv(args[1]))
X <- X[, -ncol(X)]
t <- system.time(layout <- tessel(X, seed = 1, n_threads = as.integer(args[2])))
cat(sprintf("R tessel() on %d x %d in memory: %.2f s wall (%.2f s CPU)\n",
            nrow(X), ncol(X), t[["elapsed"]], t[["user.self"]] + t[["sys.self"]]))
# The same layout as the tool's, once the tool's shift (every column moved so
# that its smallest value is 1, in single precision) is applied to it.
single <- function(x) readBin(writeBin(as.double(x), raw(), size = 4), "double", n = length(x), size = 4)
shifted <- apply(layout, 2, function(col) single(col - single(min(col) - 1)))
from_tool <- unname(as.matrix(read.csv(args[3])))
from_tool[] <- single(from_tool)
cat("same layout as the tool's:", identical(unname(shifted), from_tool), "\n")
REOF
