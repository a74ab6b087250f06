skip_if_not_installed("Seurat")

seurat_cells <- function() {
  X <- blobs(n = 150, d = 6)
  rownames(X) <- paste0("cell", seq_len(nrow(X)))
  counts <- round(exp(t(X) / 4))
  rownames(counts) <- paste0("gene", seq_len(nrow(counts)))
  object <- suppressWarnings(Seurat::CreateSeuratObject(counts = counts))
  object <- Seurat::NormalizeData(object, verbose = FALSE)
  object[["pca"]] <- Seurat::CreateDimReducObject(embeddings = X, key = "PC_", assay = "RNA")
  list(X = X, object = object)
}

test_that("RunTessel stores a DimReduc named tessel from a reduction, as tessel() lays out the cells", {
  d <- seurat_cells()
  object <- RunTessel(d$object, dims = 1:4, seed.use = 3)
  expect_true("tessel" %in% Seurat::Reductions(object))
  reduc <- object[["tessel"]]
  expect_s4_class(reduc, "DimReduc")
  layout <- Seurat::Embeddings(reduc)
  expect_identical(dim(layout), c(150L, 2L))
  expect_identical(rownames(layout), colnames(d$object))
  expect_identical(colnames(layout), c("tessel_1", "tessel_2"))
  expect_identical(unname(layout), unname(tessel(d$X[, 1:4], seed = 3)))
  # All of the reduction's columns when dims is not given; RunUMAP's seed by default.
  all_dims <- Seurat::Embeddings(RunTessel(d$object)[["tessel"]])
  expect_identical(unname(all_dims), unname(tessel(d$X, seed = 42)))
})

test_that("RunTessel embeds an assay's data for the given features", {
  d <- seurat_cells()
  genes <- paste0("gene", 1:5)
  object <- RunTessel(d$object, features = genes, reduction.name = "tessel_genes", reduction.key = "tg_",
                      seed.use = 2, n_neighbors = 8)
  layout <- Seurat::Embeddings(object[["tessel_genes"]])
  values <- as.matrix(Seurat::GetAssayData(d$object, slot = "data"))[genes, ]
  expect_identical(unname(layout), unname(tessel(t(values), seed = 2, n_neighbors = 8)))
  expect_identical(colnames(layout), c("tg_1", "tg_2"))
  expect_setequal(Seurat::Reductions(object), c("pca", "tessel_genes"))
})

test_that("RunTessel refuses what it cannot use", {
  d <- seurat_cells()
  expect_error(RunTessel(d$object, reduction = "umap"), 'no reduction "umap"')
  expect_error(RunTessel(d$object, dims = 1:9), "lacks")
  expect_error(RunTessel(d$object, features = c("gene1", "nosuchgene")), 'no feature "nosuchgene"')
  expect_error(RunTessel(d$object, ret_model = TRUE), "call tessel\\(\\) for a model")
  expect_error(RunTessel(d$X), "RunTessel takes Seurat objects")
})
