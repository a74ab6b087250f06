# The R call and the C++ tool run the same library: with one seed they must
# produce the same layout, bit for bit. TESSEL_SCRIPT names the built tool.
tool <- Sys.getenv("TESSEL_SCRIPT")

test_that("a seeded run equals the command-line tool's with the same seed and parameters", {
  skip_if(!nzchar(tool) || !file.exists(tool), "TESSEL_SCRIPT does not name the built tool")
  X <- blobs(n = 400, d = 6)
  input <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(data.frame(X, id = seq_len(nrow(X))), input, row.names = FALSE)

  cases <- list(
    list(args = character(), r = list()),
    list(args = c("-n", "7", "-m", "1", "--FP_ratio", "3", "-c", "3"),
         r = list(n_neighbors = 7, MN_ratio = 1, FP_ratio = 3, n_components = 3))
  )
  for (case in cases) {
    output <- withr::local_tempfile(fileext = ".csv")
    status <- system2(tool, c("-i", input, "-o", output, "-r", "x", "--seed", "11", case$args),
                      stdout = TRUE, stderr = TRUE)
    expect_true(file.exists(output), info = paste(status, collapse = "\n"))
    # The tool writes the shortest text that reads back as the same
    # single-precision value; read as a double it must be rounded back.
    from_tool <- unname(as.matrix(utils::read.csv(output)))
    from_tool[] <- to_single(from_tool)
    from_r <- do.call(tessel, c(list(X, seed = 11), case$r))
    expect_identical(unname(tool_shift(from_r)), from_tool, info = paste(case$args, collapse = " "))
  }
})

test_that("a map the tool fitted with a preparation shows it once loaded; one fitted in R has none", {
  skip_if(!nzchar(tool) || !file.exists(tool), "TESSEL_SCRIPT does not name the built tool")
  X <- abs(blobs(n = 200, d = 3)) * 100
  input <- withr::local_tempfile(fileext = ".csv")
  utils::write.csv(data.frame(X, id = seq_len(nrow(X))), input, row.names = FALSE)
  model_file <- withr::local_tempfile(fileext = ".model")
  status <- system2(tool, c("-i", input, "-o", withr::local_tempfile(fileext = ".csv"), "--seed", "2",
                            "--transform", "logicle", "--logicle", "T=10000,W=0.5", "--save-model", model_file),
                    stdout = TRUE, stderr = TRUE)
  expect_true(file.exists(model_file), info = paste(status, collapse = "\n"))
  prepared <- tessel_load_model(model_file)$preparation
  expect_match(prepared, "^tessel-preparation 1\n")
  expect_identical(lengths(regmatches(prepared, gregexpr("scale logicle 10000.0 0.5 4.5 0.0 given", prepared, fixed = TRUE))), 3L)

  fit <- tessel(X, seed = 2, ret_model = TRUE)
  own <- withr::local_tempfile(fileext = ".model")
  tessel_save_model(fit$model, own)
  expect_null(tessel_load_model(own)$preparation)
})
