"""Tools for AnnData objects, in the manner of scanpy's ``tl`` module."""
import numbers

import numpy as np

from . import _tessel
from ._estimator import Tessel, _is_sparse

__all__ = ["tessel"]

# scanpy's rule for which representation a tool embeds when none is named:
# tables wider than this use their principal components when they have them.
_WIDE = 50


def _storable(value):
    """A parameter value as AnnData can write it to .h5ad (no None)."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        return float(value)
    return value


def _representation(adata, use_rep):
    """The name of the representation to embed ("X" or a key of ``obsm``) and its array."""
    if use_rep is None:
        use_rep = "X_pca" if adata.n_vars > _WIDE and "X_pca" in adata.obsm else "X"
    if use_rep == "X":
        data, source = adata.X, "adata.X"
    else:
        if use_rep not in adata.obsm:
            available = ", ".join(map(repr, adata.obsm.keys())) or "none"
            raise KeyError(f"use_rep={use_rep!r} is not in adata.obsm (available: {available})")
        data, source = adata.obsm[use_rep], f"adata.obsm[{use_rep!r}]"
    if data is None:
        raise ValueError(f"{source} is empty")
    if _is_sparse(data):
        raise TypeError(f"{source} is a sparse matrix; Tessel needs dense data: pass use_rep with a dense "
                        "representation (for instance 'X_pca') or convert it with .toarray()")
    return use_rep, data


def tessel(adata, use_rep=None, key_added=None, copy=False, **params):
    """Embeds the cells of ``adata`` with :class:`tessel.Tessel`.

    ``use_rep`` names what is embedded: ``"X"`` or a key of ``adata.obsm``.
    None follows scanpy: ``obsm["X_pca"]`` when ``adata`` has more than 50
    variables and ``X_pca`` exists, else ``adata.X``. Only that array is read,
    so a view (``adata[cells]``) is embedded without copying the rest of it.

    Writes the layout to ``adata.obsm["X_tessel"]`` and the record of the run
    to ``adata.uns["tessel"]``, or to ``obsm[key_added]`` and
    ``uns[key_added]`` when ``key_added`` is given. The record holds
    ``params`` (the parameters, the pair counts and seed the fit used, and
    ``use_rep``, the representation embedded) and ``version``.
    ``params`` are Tessel's constructor parameters. Returns a modified copy
    when ``copy`` is true, otherwise None (a view written to becomes an
    AnnData of its own, as with scanpy's tools). Nothing is written when the
    embedding fails.
    """
    use_rep, data = _representation(adata, use_rep)
    estimator = Tessel(**params)
    layout = estimator.fit(np.asarray(data)).embedding_

    if copy:
        adata = adata.copy()
    if key_added is None:
        layout_key, record_key = "X_tessel", "tessel"
    else:
        layout_key = record_key = key_added
    adata.obsm[layout_key] = layout
    recorded = {name: _storable(value) for name, value in estimator.get_params().items()
                if value is not None and name != "random_state"}
    if estimator.seed_ is not None:
        recorded["random_state"] = estimator.seed_
    recorded["n_neighbors"] = estimator.n_neighbors_
    recorded["n_MN"] = estimator.n_MN_
    recorded["n_FP"] = estimator.n_FP_
    recorded["use_rep"] = use_rep
    adata.uns[record_key] = {"params": recorded, "version": _tessel.version}
    return adata if copy else None
