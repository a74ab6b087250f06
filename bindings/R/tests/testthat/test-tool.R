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
