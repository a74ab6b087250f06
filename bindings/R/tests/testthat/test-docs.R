# The R blocks of docs/r.md, run as written, in order. The package tarball
# carries a copy of the file (scripts/r_package.sh); a source-tree run reads
# the tree's own.
doc_path <- function() {
  candidates <- c(testthat::test_path("docs-r.md"), testthat::test_path("..", "..", "..", "..", "docs", "r.md"))
  found <- candidates[file.exists(candidates)]
  if (length(found) == 0) "" else found[1]
}

doc_blocks <- function(path) {
  lines <- readLines(path, encoding = "UTF-8")
  # The usage sections; the reference below them runs in tests/docs.
  reference <- which(lines == "## Reference")
  if (length(reference) > 0) lines <- lines[seq_len(reference[1] - 1)]
  starts <- which(lines == "```r")
  ends <- which(lines == "```")
  lapply(starts, function(s) lines[(s + 1):(min(ends[ends > s]) - 1)])
}

test_that("the blocks of docs/r.md run as written", {
  path <- doc_path()
  skip_if(path == "", "docs/r.md is not beside these tests")
  blocks <- doc_blocks(path)
  expect_gte(length(blocks), 3)
  env <- new.env(parent = globalenv())
  for (code in blocks) {
    if (any(grepl("^library\\(Seurat\\)", code)) && !requireNamespace("Seurat", quietly = TRUE)) next
    if (any(grepl("^library\\(SingleCellExperiment\\)", code)) &&
        !requireNamespace("SingleCellExperiment", quietly = TRUE)) next
    pdf(NULL)
    withr::with_seed(1, eval(parse(text = code), envir = env))
    dev.off()
  }
  expect_identical(dim(env$layout), c(150L, 2L))
  expect_identical(dim(env$placed), c(30L, 2L))
  if (exists("sce", envir = env)) {
    expect_identical(dim(SingleCellExperiment::reducedDim(env$sce, "TESSEL")), c(150L, 2L))
  }
  if (exists("cells", envir = env)) expect_true("tessel" %in% Seurat::Reductions(env$cells))
})
