test_that("Ctrl-C stops a long fit within seconds", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  script <- file.path(dir, "fit.R")
  writeLines(c(
    "library(tessel)",
    "X <- matrix(stats::rnorm(2e5 * 10), ncol = 10)",
    sprintf("writeLines(as.character(Sys.getpid()), '%s')", file.path(dir, "pid")),
    "outcome <- tryCatch({ tessel(X, n_threads = 1); 'finished' }, interrupt = function(e) 'interrupted')",
    sprintf("writeLines(outcome, '%s')", file.path(dir, "outcome"))
  ), script)
  system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE, stdout = FALSE, stderr = FALSE)
  pid_file <- file.path(dir, "pid")
  for (i in 1:300) if (!file.exists(pid_file)) Sys.sleep(0.1)
  skip_if_not(file.exists(pid_file), "the child R process did not start")
  pid <- as.integer(readLines(pid_file))
  withr::defer(tools::pskill(pid, tools::SIGKILL))
  Sys.sleep(2)
  tools::pskill(pid, tools::SIGINT)
  outcome_file <- file.path(dir, "outcome")
  for (i in 1:50) if (!file.exists(outcome_file)) Sys.sleep(0.1)
  expect_true(file.exists(outcome_file))
  expect_identical(readLines(outcome_file), "interrupted")
})
