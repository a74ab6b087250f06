"""Tessel: pair-based 2-D layouts of measured points (cytometry events, single cells).

    >>> import numpy as np, tessel
    >>> X = np.random.default_rng(0).normal(size=(500, 20))
    >>> est = tessel.Tessel(random_state=0)
    >>> layout = est.fit_transform(X)            # 500 x 2, float32
    >>> placed = est.transform(X[:10] + 0.1)     # new rows on the fitted map
    >>> est.save("map.tessel"); again = tessel.load("map.tessel")
"""
from . import _tessel, io, tl, transforms
from ._estimator import Tessel, load

__version__ = _tessel.version

__all__ = ["Tessel", "load", "io", "tl", "transforms", "__version__"]
