test_that("verbose lines reach R's console and the small-table warning is an R warning", {
  X <- blobs(n = 60, d = 4)
  out <- capture.output(tessel(X, seed = 1, num_iters = 20, verbose = TRUE))
  expect_identical(out[1:2], c("Warning: random state is set to 1",
                               paste0("Tessel(n_neighbors=10, n_MN=5, n_FP=20, distance=euclidean, lr=1.0, ",
                                      "n_iters=20, apply_pca=True, opt_method='adam', verbose=True, ",
                                      "intermediate=False, seed=1)")))
  expect_true(any(startsWith(out, "Initial Loss: ")))

  small <- blobs(n = 20, d = 4)
  expect_warning(lowered <- tessel(small, seed = 2), "Only 20 points.*n_neighbors=6, n_MN=3, n_FP=12")
  expect_identical(lowered, tessel(small, seed = 2, n_neighbors = 6))
  expect_error(tessel(small, seed = 2, n_neighbors = 8), "Too few points to build pairs: 20 points, but 8 neighbours")
  expect_silent(tessel(blobs(n = 30, d = 4), seed = 2, num_iters = 10))
})

test_that("init takes pca, random or a matrix, and refuses a wrong one", {
  X <- blobs(n = 120, d = 4)
  expect_identical(tessel(X, seed = 5, init = "pca"), tessel(X, seed = 5))
  expect_false(identical(tessel(X, seed = 5, init = "random"), tessel(X, seed = 5)))
  start <- cbind(seq_len(120), (seq_len(120) %% 7) * 3)
  # Without iterations the layout is the given start, scaled per column.
  kept <- tessel(X, seed = 5, init = start, num_iters = 0)
  expect_equal(c(cor(kept[, 1], start[, 1]), cor(kept[, 2], start[, 2])), c(1, 1), tolerance = 1e-6)
  expect_error(tessel(X, init = start[1:50, ]), "120 x 2")
  expect_error(tessel(X, init = "spectral"), "spectral|pca")
  expect_error(tessel(X, init = list(1, 2)), 'init must be "pca", "random" or a numeric matrix')
  bad <- start
  bad[3, 2] <- NA
  expect_error(tessel(X, init = bad), "init holds a missing value \\(NA\\) at row 3, column 2")
})

test_that("predict places new rows as tessel_transform does", {
  fit <- tessel(blobs(n = 200, d = 5), seed = 4, ret_model = TRUE)
  new_rows <- blobs(n = 15, d = 5, seed = 8)
  placed <- predict(fit$model, new_rows)
  expect_identical(placed, tessel_transform(fit$model, new_rows))
  expect_identical(rownames(placed), rownames(new_rows))
  expect_identical(predict(fit$model, newdata = as.data.frame(new_rows)), placed)
  expect_error(predict(fit$model), "needs newdata")
  expect_error(predict(fit$model, new_rows[, 1:3]), "3 columns; the fitted data had 5")
})
