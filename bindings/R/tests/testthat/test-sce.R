skip_if_not_installed("SingleCellExperiment")

cells <- function() {
  X <- blobs(n = 200, d = 6)
  rownames(X) <- paste0("cell", seq_len(nrow(X)))
  sce <- SingleCellExperiment::SingleCellExperiment(assays = list(logcounts = t(X)))
  SingleCellExperiment::reducedDim(sce, "PCA") <- X[, 1:4]
  list(X = X, sce = sce)
}

test_that("runTessel stores one row per cell, as tessel() lays out the cells", {
  d <- cells()
  sce <- runTessel(d$sce, seed = 3)
  stored <- SingleCellExperiment::reducedDim(sce, "TESSEL")
  expect_identical(dim(stored), c(ncol(d$sce), 2L))
  expect_identical(rownames(stored), colnames(d$sce))
  expect_identical(unname(stored), unname(tessel(d$X, seed = 3)))
  expect_identical(calculateTessel(d$sce, seed = 3), stored)
  # A plain matrix has features in rows, cells in columns, as an assay does.
  expect_identical(calculateTessel(t(d$X), seed = 3), stored)
})

test_that("runTessel embeds a reduced dimension when asked", {
  d <- cells()
  sce <- runTessel(d$sce, dimred = "PCA", n_dimred = 3, name = "TESSEL_PCA", seed = 3, n_components = 3)
  stored <- SingleCellExperiment::reducedDim(sce, "TESSEL_PCA")
  expect_identical(colnames(stored), c("TESSEL1", "TESSEL2", "TESSEL3"))
  expect_identical(unname(stored), unname(tessel(d$X[, 1:3], seed = 3, n_components = 3)))
  expect_setequal(SingleCellExperiment::reducedDimNames(sce), c("PCA", "TESSEL_PCA"))
})

test_that("the Bioconductor helpers refuse what they cannot use", {
  d <- cells()
  expect_error(runTessel(t(d$X)), "needs a SingleCellExperiment")
  expect_error(calculateTessel(d$sce, dimred = "UMAP"), 'no reduced dimension "UMAP"')
  expect_error(calculateTessel(d$sce, dimred = "PCA", n_dimred = 9), "lacks")
  expect_error(calculateTessel(d$sce, exprs_values = "counts"))
  expect_error(calculateTessel(d$sce, ret_model = TRUE), "call tessel\\(\\) for a model")
})
