test_that("bad data is refused naming the row and column", {
  X <- blobs(n = 60, d = 4)
  with_value <- function(row, col, value) {
    X[row, col] <- value
    X
  }
  no_names <- unname(blobs(n = 60, d = 4))
  no_names[7, 3] <- NA
  integers <- matrix(1:240, 60, 4)
  integers[9, 2] <- NA
  text_column <- data.frame(a = X[, 1], label = "x", b = X[, 2])

  cases <- list(
    list(with_value(3, 2, NA), 'missing value \\(NA\\) at row 3 \\("event3"\\), column 2 \\("m2"\\)'),
    list(with_value(5, 1, NaN), 'NaN at row 5 \\("event5"\\), column 1 \\("m1"\\)'),
    list(with_value(60, 4, Inf), "Inf at row 60 .*column 4"),
    list(with_value(1, 1, -Inf), "-Inf at row 1 .*column 1"),
    list(with_value(2, 3, 1e39), "1e\\+39, beyond single precision, at row 2 .*column 3"),
    list(no_names, "missing value \\(NA\\) at row 7, column 3$"),
    list(integers, "missing value \\(NA\\) at row 9, column 2$"),
    list(text_column, 'column 2 \\("label"\\) is not numeric'),
    list(letters, "X must be a numeric matrix"),
    list(X[0, , drop = FALSE], "The sample size must be larger than 0"),
    list(X[1:5, ], "Too few points")
  )
  for (case in cases) {
    expect_error(tessel(case[[1]], seed = 1), case[[2]], info = case[[2]])
  }
})

test_that("bad parameters are refused with the library's or the binding's message", {
  X <- blobs(n = 60, d = 4)
  cases <- list(
    list(list(n_components = 1), "The number of projection dimensions must be at least 2"),
    list(list(lr = 0), "The learning rate must be larger than 0"),
    list(list(n_neighbors = 0), "The number of nearest neighbors can't be less than 1"),
    list(list(FP_ratio = 0.01), "The number of further points can't be less than 1"),
    list(list(distance = "cosine"), "Distance other than euclidean"),
    list(list(MN_ratio = NaN), "MN_ratio must be a single finite number"),
    list(list(n_neighbors = 2.5), "n_neighbors must be a single whole number"),
    list(list(n_components = c(2, 3)), "n_components must be a single whole number"),
    list(list(seed = 1.5), "seed must be NULL or a single whole number"),
    list(list(seed = 2^60), "seed must be NULL or a single whole number"),
    list(list(n_threads = 0), "n_threads must be NULL or a whole number"),
    list(list(apply_pca = NA), "apply_pca must be TRUE or FALSE"),
    list(list(distance = NA_character_), "distance must be a single text")
  )
  for (case in cases) {
    expect_error(do.call(tessel, c(list(X), case[[1]])), case[[2]], info = case[[2]])
  }
})

test_that("a library error reads as an error of the user's call", {
  err <- tryCatch(tessel(blobs(n = 60, d = 4), lr = -1), error = identity)
  expect_match(conditionMessage(err), "^The learning rate must be larger than 0$")
  expect_identical(as.character(conditionCall(err)[[1]]), "tessel")
})
