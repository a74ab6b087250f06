"""Reading cytometry files: FCS 2.0, 3.0, 3.1 and 3.2, through the library's reader.

    >>> import tessel
    >>> adata = tessel.io.read_fcs("sample.fcs")                      # values as stored
    >>> adata = tessel.io.read_fcs("sample.fcs", compensate="auto",
    ...                            transform="logicle", channels=["CD3", "CD4"])
"""
import os
import warnings

from . import _tessel

__all__ = ["read_fcs"]

_TRANSFORMS = ("linear", "arcsinh", "logicle")


def read_fcs(path, compensate=False, transform=None, channels=None, cofactor=5.0):
    """The first data set of the FCS file at ``path`` as an AnnData.

    Events are the observations (``obs_names`` "1", "2", ... in file order),
    channels the variables: ``var_names`` are the channel names ($PnN) and
    ``var["marker"]`` the markers ($PnS, "" where the file has none). The TEXT
    keywords, in file order, are in ``uns["fcs"]["keywords"]`` (a dict), the
    FCS version in ``uns["fcs"]["version"]``. ``X`` holds the values as stored
    (float32, or float64 where single precision would round them; log-amplified
    integer channels linear).

    compensate: False (default) leaves the values as measured; "auto" applies
        the file's spillover matrix ($SPILLOVER, $SPILL or SPILL) when it has
        one; a path to a CSV file (channel names as its header line, then the
        matrix's rows) applies that matrix. Compensated = raw x S^-1 over the
        channels the matrix names.
    transform: None or "linear" (default: no scale), "arcsinh"
        (asinh(x / cofactor)) or "logicle" (T from the channel's $PnR, M = 4.5,
        A = 0, W estimated from the channel's negative values).
    channels: the channels the transform applies to (names as in the file);
        every channel when None. Scatter and time channels are usually left out.
    cofactor: the arcsinh cofactor (5 for mass cytometry).

    Compensated or scaled values are float32. What was applied is recorded in
    ``uns["fcs"]["preparation"]``. The reader's warnings (more data sets, empty
    values, bytes not read) are issued as Python warnings. Raises OSError when
    the file cannot be read and ValueError, naming the keyword or offset at
    fault, when it is not a readable FCS file or a matrix or scale is refused.
    """
    import anndata
    import pandas as pd

    if compensate is True:
        compensate = "auto"
    if compensate is False or compensate is None:
        mode, matrix_text = "none", ""
    elif compensate == "auto":
        mode, matrix_text = "auto", ""
    elif isinstance(compensate, (str, os.PathLike)):
        with open(compensate, encoding="utf-8") as matrix:
            mode, matrix_text = "matrix", matrix.read()
    else:
        raise ValueError(f"compensate must be False, 'auto' or the path of a matrix CSV file, not {compensate!r}")
    if transform is None:
        transform = "none"
    if transform != "none" and transform not in _TRANSFORMS:
        raise ValueError(f"transform must be None, 'linear', 'arcsinh' or 'logicle', not {transform!r}")
    if channels is not None:
        channels = [str(c) for c in ([channels] if isinstance(channels, str) else channels)]

    read = _tessel.read_fcs(os.fspath(path), mode, matrix_text, transform, float(cofactor), channels)
    for text in read["warnings"]:
        warnings.warn(text, RuntimeWarning, stacklevel=2)
    for text in read["notes"]:
        warnings.warn(text, UserWarning, stacklevel=2)

    values = read["values"]
    var = pd.DataFrame({"marker": read["markers"]}, index=pd.Index(read["names"], dtype=object))
    # Event numbers as text, built the quickest way (a NumPy cast to str takes four times as long).
    obs = pd.DataFrame(index=pd.Index([str(k) for k in range(1, values.shape[0] + 1)], dtype=object))
    preparation = {"compensation": read["compensation"] or "none", "compensated": list(read["compensated"]),
                   "scales": list(read["scales"])}
    uns = {"fcs": {"version": read["version"], "keywords": dict(read["keywords"]), "preparation": preparation}}
    with warnings.catch_warnings():
        # Repeated channel names are the file's own; AnnData's note about them is not the reader's to give.
        warnings.filterwarnings("ignore", message="Variable names are not unique")
        return anndata.AnnData(X=values, obs=obs, var=var, uns=uns, **_keep_dtype(anndata, values))


def _keep_dtype(anndata, values):
    """AnnData before 0.9 casts X to float32 unless told its dtype; later ones keep it and warn when told."""
    major, minor = (int(part) for part in anndata.__version__.split(".")[:2])
    return {"dtype": values.dtype} if (major, minor) < (0, 9) else {}
