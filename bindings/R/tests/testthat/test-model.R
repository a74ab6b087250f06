test_that("ret_model returns the same layout and a model that survives saveRDS", {
  X <- blobs(n = 150, d = 4)
  fit <- tessel(X, seed = 9, n_neighbors = 8, ret_model = TRUE)
  expect_named(fit, c("embedding", "model"))
  expect_identical(fit$embedding, tessel(X, seed = 9, n_neighbors = 8))
  expect_s3_class(fit$model, "tessel_model")
  expect_identical(fit$model$params$n_neighbors, 8L)
  expect_identical(fit$model$params$seed, 9)

  path <- withr::local_tempfile(fileext = ".rds")
  saveRDS(fit$model, path)
  expect_identical(readRDS(path), fit$model)
})

test_that("transform and model files round trip through saveRDS and the library's file", {
  X <- blobs(n = 300, d = 5)
  fit <- tessel(X, seed = 4, ret_model = TRUE)
  new_rows <- blobs(n = 20, d = 5, seed = 7)
  placed <- tessel_transform(fit$model, new_rows)
  expect_identical(dim(placed), c(20L, 2L))
  expect_identical(rownames(placed), rownames(new_rows))

  rds <- withr::local_tempfile(fileext = ".rds")
  saveRDS(fit$model, rds)
  expect_identical(tessel_transform(readRDS(rds), new_rows), placed)

  file <- withr::local_tempfile(fileext = ".tessel")
  tessel_save_model(fit$model, file)
  expect_identical(tessel_transform(tessel_load_model(file), new_rows), placed)
  expect_identical(tessel_transform(fit$model, new_rows, n_threads = 1), placed)
})

test_that("model functions refuse what is not a model", {
  expect_error(tessel_transform(list(), blobs(n = 10, d = 4)), "model must be a tessel_model")
  expect_error(tessel_load_model(tempfile()), "path of an existing model file")
  junk <- withr::local_tempfile()
  writeBin(as.raw(1:64), junk)
  expect_error(tessel_load_model(junk))
})
