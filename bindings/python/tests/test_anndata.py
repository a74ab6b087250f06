import numpy as np
import pytest
import scipy.sparse

anndata = pytest.importorskip("anndata")

import tessel  # noqa: E402
from tessel import Tessel  # noqa: E402

PARAMS = dict(num_iters=40, random_state=5, n_neighbors=6)


@pytest.fixture
def adata(clusters):
    data = anndata.AnnData(X=clusters.copy())
    data.obsm["X_pca"] = np.ascontiguousarray(clusters[:, :5] * 2.0)
    return data


def test_writes_layout_and_params_and_survives_h5ad(tmp_path, adata, clusters):
    assert tessel.tl.tessel(adata, **PARAMS) is None
    np.testing.assert_array_equal(adata.obsm["X_tessel"], Tessel(**PARAMS).fit(clusters).embedding_)
    params = adata.uns["tessel"]["params"]
    assert params["random_state"] == 5 and params["n_neighbors"] == 6 and params["num_iters"] == 40
    assert params["distance"] == "euclidean" and "n_jobs" not in params  # None is not storable

    adata.write_h5ad(tmp_path / "cells.h5ad")
    back = anndata.read_h5ad(tmp_path / "cells.h5ad")
    np.testing.assert_array_equal(back.obsm["X_tessel"], adata.obsm["X_tessel"])
    assert dict(back.uns["tessel"]["params"]) == params


def test_use_rep_key_added_and_copy(adata):
    result = tessel.tl.tessel(adata, use_rep="X_pca", key_added="pca_layout", copy=True, **PARAMS)
    assert "X_pca_layout" not in adata.obsm and "pca_layout" not in adata.uns  # original untouched
    np.testing.assert_array_equal(result.obsm["X_pca_layout"],
                                  Tessel(**PARAMS).fit(adata.obsm["X_pca"]).embedding_)
    assert result.uns["pca_layout"]["params"]["use_rep"] == "X_pca"
    # A second run under the default key keeps the first run's record.
    tessel.tl.tessel(result, **PARAMS)
    assert "X_tessel" in result.obsm and "pca_layout" in result.uns


def test_seed_drawn_from_a_generator_is_recorded(adata):
    tessel.tl.tessel(adata, num_iters=40, random_state=np.random.default_rng(1))
    seed = adata.uns["tessel"]["params"]["random_state"]
    again = Tessel(num_iters=40, random_state=seed).fit(adata.X).embedding_
    np.testing.assert_array_equal(adata.obsm["X_tessel"], again)


@pytest.mark.parametrize("change, call, error, message", [
    (lambda a: setattr(a, "X", scipy.sparse.csr_matrix(a.X)), {}, TypeError, "adata.X is a sparse matrix"),
    (None, {"use_rep": "X_umap"}, KeyError, "X_umap.*'X_pca'"),
    (None, {"lr": 0.0}, ValueError, "learning rate"),
])
def test_refusals_write_nothing(adata, change, call, error, message):
    if change:
        change(adata)
    with pytest.raises(error, match=message):
        tessel.tl.tessel(adata, **{**PARAMS, **call})
    assert "X_tessel" not in adata.obsm and "tessel" not in adata.uns
