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
    assert (params["n_MN"], params["n_FP"]) == (3, 12)
    assert params["distance"] == "euclidean" and "n_jobs" not in params  # None is not storable
    assert adata.uns["tessel"]["version"] == tessel.__version__

    adata.write_h5ad(tmp_path / "cells.h5ad")
    back = anndata.read_h5ad(tmp_path / "cells.h5ad")
    np.testing.assert_array_equal(back.obsm["X_tessel"], adata.obsm["X_tessel"])
    assert dict(back.uns["tessel"]["params"]) == params


def test_use_rep_key_added_and_copy(adata):
    result = tessel.tl.tessel(adata, use_rep="X_pca", key_added="pca_layout", copy=True, **PARAMS)
    assert "pca_layout" not in adata.obsm and "pca_layout" not in adata.uns  # original untouched
    np.testing.assert_array_equal(result.obsm["pca_layout"],
                                  Tessel(**PARAMS).fit(adata.obsm["X_pca"]).embedding_)
    assert result.uns["pca_layout"]["params"]["use_rep"] == "X_pca"
    # A second run under the default key keeps the first run's record.
    tessel.tl.tessel(result, **PARAMS)
    assert "X_tessel" in result.obsm and "pca_layout" in result.uns


def test_key_added_is_the_key_written_as_scanpy_tools_do(adata):
    # The layout once went to "X_" + key_added, so key_added="pca" replaced X_pca.
    pca = adata.obsm["X_pca"].copy()
    tessel.tl.tessel(adata, key_added="pca", **PARAMS)
    np.testing.assert_array_equal(adata.obsm["X_pca"], pca)
    assert adata.obsm["pca"].shape == (240, 2)
    assert set(adata.uns["pca"]) == {"params", "version"}
    assert "X_tessel" not in adata.obsm and "tessel" not in adata.uns


@pytest.mark.parametrize("subset", [slice(0, 100), np.arange(240) % 3 == 0], ids=["slice", "mask"])
@pytest.mark.parametrize("use_rep", ["X_pca", None])
def test_views_are_embedded_reading_only_the_representation(adata, subset, use_rep):
    # Views of dense arrays have a `toarray` method too, which once read as sparse.
    # With use_rep, X is made sparse: reading it would be refused.
    expected = Tessel(**PARAMS).fit((adata.obsm["X_pca"] if use_rep else adata.X)[subset]).embedding_
    if use_rep:
        adata.X = scipy.sparse.csr_matrix(adata.X)
    view = adata[subset]
    assert view.is_view
    result = tessel.tl.tessel(view, use_rep=use_rep, copy=True, **PARAMS)
    np.testing.assert_array_equal(result.obsm["X_tessel"], expected)
    assert "X_tessel" not in adata.obsm  # the parent is untouched

    tessel.tl.tessel(view, use_rep=use_rep, **PARAMS)  # in place: the view becomes its own object
    np.testing.assert_array_equal(view.obsm["X_tessel"], expected)
    assert "X_tessel" not in adata.obsm


@pytest.fixture
def wide(clusters):
    """60 variables (more than scanpy's 50) and a 5-column X_pca."""
    data = anndata.AnnData(X=np.hstack([clusters] * 5))
    data.obsm["X_pca"] = np.ascontiguousarray(clusters[:, :5] * 2.0)
    return data


@pytest.mark.parametrize("shape, expected", [
    ("wide", "X_pca"),
    ("wide_without_pca", "X"),
    ("narrow", "X"),
])
def test_representation_chosen_as_scanpy_chooses(adata, wide, shape, expected):
    data = adata if shape == "narrow" else wide
    if shape == "wide_without_pca":
        del data.obsm["X_pca"]
    tessel.tl.tessel(data, **PARAMS)
    assert data.uns["tessel"]["params"]["use_rep"] == expected
    source = data.obsm["X_pca"] if expected == "X_pca" else data.X
    np.testing.assert_array_equal(data.obsm["X_tessel"], Tessel(**PARAMS).fit(source).embedding_)
    # Naming X embeds X whatever the width.
    tessel.tl.tessel(data, use_rep="X", key_added="from_x", **PARAMS)
    np.testing.assert_array_equal(data.obsm["from_x"], Tessel(**PARAMS).fit(data.X).embedding_)
    assert data.uns["from_x"]["params"]["use_rep"] == "X"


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
