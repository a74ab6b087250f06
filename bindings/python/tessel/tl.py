"""Tools for AnnData objects, in the manner of scanpy's ``tl`` module."""
import numbers

import numpy as np

from ._estimator import Tessel

__all__ = ["tessel"]


def _storable(value):
    """A parameter value as AnnData can write it to .h5ad (no None)."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        return float(value)
    return value


def tessel(adata, use_rep=None, key_added=None, copy=False, **params):
    """Embeds the cells of ``adata`` with :class:`tessel.Tessel`.

    Reads ``adata.obsm[use_rep]`` when ``use_rep`` is given, otherwise ``adata.X``
    (dense only). Writes the layout to ``adata.obsm["X_tessel"]`` (or
    ``"X_" + key_added``) and the parameters to ``adata.uns["tessel"]["params"]``
    (or ``adata.uns[key_added]``), so runs under different keys keep their own
    records. ``params`` are Tessel's constructor parameters. Returns a modified
    copy when ``copy`` is true, otherwise None. Nothing is written when the
    embedding fails.
    """
    if copy:
        adata = adata.copy()
    if use_rep is None:
        data, source = adata.X, "adata.X"
    else:
        if use_rep not in adata.obsm:
            available = ", ".join(map(repr, adata.obsm.keys())) or "none"
            raise KeyError(f"use_rep={use_rep!r} is not in adata.obsm (available: {available})")
        data, source = adata.obsm[use_rep], f"adata.obsm[{use_rep!r}]"
    if data is None:
        raise ValueError(f"{source} is empty")
    if hasattr(data, "toarray") or hasattr(data, "tocsr"):
        raise TypeError(f"{source} is a sparse matrix; Tessel needs dense data: pass use_rep with a dense "
                        "representation (for instance 'X_pca') or convert it with .toarray()")
    estimator = Tessel(**params)
    layout = estimator.fit(np.asarray(data)).embedding_

    key = "tessel" if key_added is None else key_added
    adata.obsm["X_" + key] = layout
    recorded = {name: _storable(value) for name, value in estimator.get_params().items()
                if value is not None and name != "random_state"}
    if estimator.seed_ is not None:
        recorded["random_state"] = estimator.seed_
    if estimator.n_neighbors is None:
        recorded["n_neighbors"] = estimator.n_neighbors_
    if use_rep is not None:
        recorded["use_rep"] = use_rep
    adata.uns[key] = {"params": recorded}
    return adata if copy else None
