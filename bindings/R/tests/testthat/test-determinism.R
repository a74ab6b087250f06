test_that("a seeded run ignores the thread count and R's random state", {
  # Large enough for the library's parallel loops to split the work.
  X <- blobs(n = 4000)
  set.seed(1)
  one_thread <- tessel(X, seed = 5, n_threads = 1)
  set.seed(2)
  two_threads <- tessel(X, seed = 5, n_threads = 2)
  expect_identical(one_thread, two_threads)
  expect_identical(tessel(X, seed = 5), one_thread)
  expect_false(identical(tessel(X, seed = 6, n_threads = 1), one_thread))
})

test_that("runs without a seed differ", {
  X <- blobs()
  expect_false(identical(tessel(X, num_iters = 20), tessel(X, num_iters = 20)))
})

test_that("the layout keeps the rows, their names and their grouping", {
  X <- blobs()
  layout <- tessel(X, seed = 3)
  expect_identical(dim(layout), c(nrow(X), 2L))
  expect_identical(rownames(layout), rownames(X))
  # The three groups are far apart in X; each should stay together.
  group <- rep_len(1:3, nrow(X))
  centres <- apply(layout, 2, function(col) tapply(col, group, mean))
  spread <- max(apply(layout, 2, function(col) tapply(col, group, stats::sd)))
  expect_gt(min(stats::dist(centres)), 2 * spread)
})

test_that("a data frame, an integer matrix and logical columns read as the same numbers", {
  X <- blobs(n = 120, d = 4)
  Xi <- round(X)
  storage.mode(Xi) <- "integer"
  expect_identical(tessel(as.data.frame(Xi), seed = 2), tessel(Xi + 0, seed = 2))
  expect_identical(tessel(Xi, seed = 2), tessel(Xi + 0, seed = 2))
  flags <- data.frame(a = X[, 1] > 6, b = X[, 2] > 3, c = X[, 3])
  from_flags <- tessel(flags, seed = 2)
  expect_identical(rownames(from_flags), rownames(X))
  expect_identical(unname(from_flags),
                   tessel(cbind(as.numeric(flags$a), as.numeric(flags$b), flags$c), seed = 2))
})
