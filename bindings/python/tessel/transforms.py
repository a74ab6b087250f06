"""Cytometry scales and compensation, computed by the library exactly as the
command-line tool computes them (float32 in and out).

    >>> import numpy as np
    >>> from tessel import transforms
    >>> y = transforms.logicle(np.array([-100.0, 0.0, 1e4]), T=262144, W=0.5)
    >>> x = transforms.logicle_inverse(y, T=262144, W=0.5)
    >>> a = transforms.arcsinh(np.array([5.0, 50.0]), cofactor=5)
    >>> S = np.array([[1.0, 0.2], [0.05, 1.0]])
    >>> C = transforms.compensate(np.ones((3, 3)), S, ["FITC-A", "PE-A"], channels=["FSC-A", "FITC-A", "PE-A"])
"""
import numpy as np

from . import _tessel

__all__ = ["logicle", "logicle_inverse", "arcsinh", "estimate_logicle_W", "compensate", "parse_spillover"]


def logicle(x, T, W, M=4.5, A=0.0):
    """The logicle scale of data values x (Parks, Roederer and Moore 2006; Gating-ML 2.0's
    parameters): T top of scale, W decades of the near-linear region, M decades, A extra
    negative decades. ValueError for parameters outside 0 <= W <= M/2, -W <= A <= M - 2W."""
    return _tessel.logicle(x, float(T), float(W), float(M), float(A))


def logicle_inverse(y, T, W, M=4.5, A=0.0):
    """Data values of logicle scale positions y (the biexponential, in closed form)."""
    return _tessel.logicle_inverse(y, float(T), float(W), float(M), float(A))


def arcsinh(x, cofactor=5.0):
    """asinh(x / cofactor), mass cytometry's scale (cofactor 5)."""
    return _tessel.arcsinh(x, float(cofactor))


def estimate_logicle_W(x, T, M=4.5):
    """W from the 5th percentile of x's negative values; 0 when there are none or the rule
    gives less. Returns (W, note), the note saying why W fell back (empty otherwise)."""
    return _tessel.estimate_logicle_W(np.ravel(x), float(T), float(M))


def compensate(X, spillover, names, channels):
    """X (events x channels) compensated: raw x S^-1 over the columns the spillover matrix
    names (`names`, its channels in order; `channels`, the columns of X), the others as they
    are. ValueError for a matrix that is not square, names a missing channel, or is singular
    or ill-conditioned."""
    out, _condition = _tessel.compensate(X, spillover, list(names), list(channels))
    return out


def parse_spillover(text):
    """The channel names and the matrix of an FCS spillover keyword value
    ("n,name1,...,namen,v11,...")."""
    names, values = _tessel.parse_spillover(text)
    return names, values
