"""Tessel: pair-based 2-D layouts of measured points (cytometry events, single cells).

    >>> import numpy as np, tessel
    >>> X = np.random.default_rng(0).normal(size=(500, 20))
    >>> layout = tessel.Tessel(random_state=0).fit_transform(X)   # 500 x 2, float32
"""
from . import _tessel, tl
from ._estimator import Tessel

__version__ = _tessel.version

__all__ = ["Tessel", "tl", "__version__"]
