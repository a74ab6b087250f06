# tessel_read_fcs reads through the library's FCS reader. The files are
# written here byte by byte, so every keyword is under the test's control.

# A list-mode FCS file; `types` "F" (32-bit floats) or "I" (16-bit integers).
write_fcs_file <- function(path, values, names, markers, datatype = "F", version = "FCS3.1",
                           delimiter = "/", extra = character()) {
  bytes <- if (datatype == "F") {
    writeBin(as.vector(t(values)), raw(), size = 4, endian = "little")
  } else {
    writeBin(as.integer(as.vector(t(values))), raw(), size = 2, endian = "little")
  }
  keys <- c("$BEGINANALYSIS" = "0", "$ENDANALYSIS" = "0", "$BEGINSTEXT" = "0", "$ENDSTEXT" = "0",
            "$BYTEORD" = "1,2,3,4", "$DATATYPE" = datatype, "$MODE" = "L", "$NEXTDATA" = "0",
            "$PAR" = as.character(ncol(values)), "$TOT" = as.character(nrow(values)))
  for (k in seq_along(names)) {
    p <- paste0("$P", k)
    keys[paste0(p, c("N", "B", "R", "E"))] <- c(names[k], if (datatype == "F") "32" else "16", "1024", "0,0")
    if (nzchar(markers[k])) keys[paste0(p, "S")] <- markers[k]
  }
  keys <- c(keys, extra)
  begin <- 0
  for (round in 1:4) {
    all <- c("$BEGINDATA" = as.character(begin), "$ENDDATA" = as.character(begin + length(bytes) - 1), keys)
    text <- paste0(delimiter, paste0(names(all), delimiter, all, delimiter, collapse = ""))
    begin <- 58 + nchar(text, type = "bytes")
  }
  fields <- sprintf("%8d", c(58, begin - 1, begin, begin + length(bytes) - 1, 0, 0))
  writeBin(c(charToRaw(paste0(version, "    ", paste(fields, collapse = ""), text)), bytes), path)
}

test_that("a flow file reads as a matrix with its channel table and keywords", {
  path <- withr::local_tempfile(fileext = ".fcs")
  values <- cbind(c(1.5, 2, 1000), c(-2.25, 0.125, 3), c(0, 1, 2))
  write_fcs_file(path, values, c("FSC-A", "CD3", "Time"), c("", "CD3 BV421", ""),
                 extra = c("$CYT" = "Aurora", "Custom Key" = "x"))
  X <- tessel_read_fcs(path)
  expect_identical(dim(X), c(3L, 3L))
  expect_identical(colnames(X), c("FSC-A", "CD3", "Time"))
  expect_identical(as.vector(X), as.vector(values))  # every value exact in single precision
  expect_identical(attr(X, "channels"),
                   data.frame(name = c("FSC-A", "CD3", "Time"), marker = c("", "CD3 BV421", ""),
                              stringsAsFactors = FALSE))
  keywords <- attr(X, "keywords")
  expect_identical(names(keywords)[1:2], c("$BEGINDATA", "$ENDDATA"))
  expect_identical(keywords[["$CYT"]], "Aurora")
  expect_identical(keywords[["Custom Key"]], "x")
  expect_identical(attr(X, "fcs_version"), "FCS3.1")
})

test_that("empty values written as doubled delimiters read, with a warning; bad files are errors", {
  path <- withr::local_tempfile(fileext = ".fcs")
  values <- cbind(c(1, 1023, 7), c(5, 6, 7))
  write_fcs_file(path, values, c("FSC-H", "FL1-H"), c("", ""), datatype = "I", version = "FCS2.0",
                 delimiter = "\\", extra = c("$SRC" = "", "&13Analysis Doc." = ""))
  expect_warning(X <- tessel_read_fcs(path), "no value")
  expect_identical(as.vector(X), as.vector(values))
  expect_identical(attr(X, "keywords")[["&13Analysis Doc."]], "")

  not_fcs <- withr::local_tempfile(fileext = ".fcs")
  writeLines(rep("FSC-A,CD3", 20), not_fcs)
  expect_error(tessel_read_fcs(not_fcs), "does not start with FCS")
  expect_error(tessel_read_fcs(file.path(tempdir(), "missing.fcs")), "cannot read the input file")
})
