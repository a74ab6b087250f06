has_model_files <- function() tessel:::tessel_features()$model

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

test_that("without the library's model files, model functions say so", {
  skip_if(has_model_files(), "the library stores fitted maps")
  model <- tessel(blobs(n = 60, d = 4), seed = 1, num_iters = 10, ret_model = TRUE)$model
  expect_null(model$bytes)
  expect_error(tessel_transform(model, blobs(n = 10, d = 4)), "cannot store a fitted map")
  expect_error(tessel_save_model(model, tempfile()), "cannot store a fitted map")
})

test_that("transform and model files round trip through saveRDS and the library's file", {
  skip_if_not(has_model_files(), "the library cannot store fitted maps yet")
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
  skip_if_not(has_model_files(), "the library cannot read model files yet")
  junk <- withr::local_tempfile()
  writeBin(as.raw(1:64), junk)
  expect_error(tessel_load_model(junk))
})
