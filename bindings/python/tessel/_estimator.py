"""The scikit-learn estimator over the compiled library."""
import numbers
import os

import numpy as np
from joblib import effective_n_jobs
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_array, check_is_fitted

from . import _tessel

# Data dtypes the compiled core converts itself (in the same pass that makes the
# library's single-precision copy); anything else numeric goes through float32 first.
_NATIVE_KINDS = {"f": (4, 8), "i": (1, 2, 4, 8), "u": (1, 2, 4, 8), "b": (1,)}

_INT32_MAX = np.iinfo(np.int32).max


def _integer(name, value, low, none_ok=False):
    if value is None and none_ok:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer{' or None' if none_ok else ''}, got {value!r}")
    value = int(value)
    if value < low or value > _INT32_MAX:
        raise ValueError(f"{name} must be between {low} and {_INT32_MAX}, got {value}")
    return value


def _real(name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {value!r}")
    return float(value)


def _flag(name, value):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def _seed(random_state):
    """The whole-number seed of a run, or None for an unseeded run.

    A RandomState or Generator is drawn from once per fit, as scikit-learn
    estimators do, so refitting with the same generator gives a new seed.
    """
    if random_state is None:
        return None
    if isinstance(random_state, numbers.Integral) and not isinstance(random_state, (bool, np.bool_)):
        value = int(random_state)
        if not np.iinfo(np.int64).min <= value <= np.iinfo(np.int64).max:
            raise ValueError(f"random_state must fit in 64 bits, got {value}")
        return value
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(_INT32_MAX))
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(_INT32_MAX))
    raise TypeError("random_state must be None, an integer, a numpy.random.RandomState or a "
                    f"numpy.random.Generator, got {random_state!r}")


def _threads(n_jobs):
    """joblib's convention: None is 1 thread, -1 all cores, -2 all but one, ..."""
    if n_jobs is None:
        return 1
    if isinstance(n_jobs, (bool, np.bool_)) or not isinstance(n_jobs, numbers.Integral):
        raise TypeError(f"n_jobs must be an integer or None, got {n_jobs!r}")
    if n_jobs == 0:
        raise ValueError("n_jobs == 0 has no meaning; use None or 1 for one thread, -1 for all cores")
    return min(int(effective_n_jobs(int(n_jobs))), _INT32_MAX)


class Tessel(TransformerMixin, BaseEstimator):
    """Pair-based embedding of measured points into a low-dimensional layout.

    Every point is attracted to its nearest neighbours and to sampled moderately
    near (MN) points and repelled from sampled further points; 450 iterations of
    Adam over a single-precision layout follow a fixed three-phase schedule.

    Parameters
    ----------
    n_components : int, default 2
        Width of the layout (at least 2).
    n_neighbors : int or None, default 10
        Neighbour pairs per point; None chooses from the number of points.
    MN_ratio, FP_ratio : float, default 0.5 and 2.0
        MN and further pairs per neighbour pair.
    distance : {"euclidean", "manhattan", "angular", "hamming"}
    lr : float, default 1.0
        Adam learning rate.
    num_iters : int, default 450
    apply_pca : bool, default True
        Reduce data of more than 100 columns to 100 by truncated SVD first.
    intermediate : bool, default False
        Keep 13 snapshots of the layout (``intermediate_states_``);
        ``fit_transform`` then returns them.
    random_state : None, int, numpy.random.RandomState or numpy.random.Generator
        Seed of the random steps. None gives an unseeded run.
    n_jobs : int or None, default None
        Threads of the parallel loops (None: 1, -1: all cores). Seeded layouts
        do not depend on it.
    verbose : bool, default False
        Progress messages on standard output.

    Attributes
    ----------
    embedding_ : ndarray (n_samples, n_components), float32
    intermediate_states_ : ndarray (13, n_samples, n_components) or None
    pair_neighbors_, pair_MN_, pair_FP_ : ndarray (m, 2), int32
        The pairs the fit used, grouped by their first point.
        None on an estimator from :func:`tessel.load`.
    n_neighbors_, n_MN_, n_FP_ : int
        Pairs per point the fit used.
    seed_ : int or None
        The seed the fit used.
    n_features_in_, feature_names_in_
    preparation_ : str or None
        The cytometry preparation (channels, compensation, scales) of a map the
        command-line tool fitted on a flow file, in its text form; None otherwise.

    A fitted estimator also keeps the fitted map that :meth:`transform` places
    new rows on; :meth:`save` writes it to a file and pickling carries it as the
    same bytes.
    """

    def __init__(self, n_components=2, n_neighbors=10, MN_ratio=0.5, FP_ratio=2.0, distance="euclidean", lr=1.0,
                 num_iters=450, apply_pca=True, intermediate=False, random_state=None, n_jobs=None, verbose=False):
        self.n_components = n_components
        self.n_neighbors = n_neighbors
        self.MN_ratio = MN_ratio
        self.FP_ratio = FP_ratio
        self.distance = distance
        self.lr = lr
        self.num_iters = num_iters
        self.apply_pca = apply_pca
        self.intermediate = intermediate
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.verbose = verbose

    def _run_arguments(self):
        """Checked, converted parameters for the compiled core (types here; values in the library)."""
        if not isinstance(self.distance, str):
            raise TypeError(f"distance must be a string, got {self.distance!r}")
        return dict(
            n_dims=_integer("n_components", self.n_components, -2**31),
            n_neighbors=_integer("n_neighbors", self.n_neighbors, -2**31, none_ok=True),
            MN_ratio=_real("MN_ratio", self.MN_ratio),
            FP_ratio=_real("FP_ratio", self.FP_ratio),
            distance=self.distance,
            lr=_real("lr", self.lr),
            num_iters=_integer("num_iters", self.num_iters, 0),
            apply_pca=_flag("apply_pca", self.apply_pca),
            intermediate=_flag("intermediate", self.intermediate),
            verbose=_flag("verbose", self.verbose),
            random_state=_seed(self.random_state),
            threads=_threads(self.n_jobs),
        )

    def _check_X(self, X, reset):
        if hasattr(X, "toarray") or hasattr(X, "tocsr"):
            raise TypeError("Tessel needs a dense array, got a sparse matrix; convert it with X.toarray() "
                            "or reduce it first (for instance with TruncatedSVD)")
        # "numeric" keeps the caller's real or integer dtype and its order, so
        # nothing is copied here (the compiled core reads the array as it is);
        # only object arrays are converted.
        checks = dict(dtype="numeric", order=None, accept_sparse=False, force_all_finite=True,
                      ensure_min_samples=1, ensure_min_features=1)
        if reset:
            X = self._validate_data(X, reset=True, **checks)
        else:
            # New rows: the column names are compared here, the column count by
            # the fitted map, whose message names both counts.
            self._check_feature_names(X, reset=False)
            X = check_array(X, estimator=self, **checks)
        sizes = _NATIVE_KINDS.get(X.dtype.kind)
        if sizes is None or X.dtype.itemsize not in sizes or not X.dtype.isnative:
            if X.dtype.kind not in "fiub":
                raise ValueError(f"Tessel needs real or integer data, got dtype {X.dtype}")
            X = X.astype(np.float32)
        return X

    def fit(self, X, y=None, init=None):
        """Embeds X (n_samples x n_features) and returns self.

        init: None or "pca" (principal components of the data), "random", or an
        (n_samples, n_components) array that is standardised per column.
        """
        arguments = self._run_arguments()
        # Checking X records its width and column names; a failed fit puts back
        # the earlier ones, which belong with the earlier results.
        described = ("n_features_in_", "feature_names_in_")
        earlier = {name: vars(self)[name] for name in described if name in vars(self)}
        try:
            X = self._check_X(X, reset=True)
            if init is not None and not isinstance(init, str):
                init = np.asarray(init)
                if init.dtype.kind not in "fiu":
                    raise ValueError(f"init must be a real array, got dtype {init.dtype}")
                if not np.all(np.isfinite(init)):
                    raise ValueError("init contains NaN or infinity")
            names = [str(name) for name in getattr(self, "feature_names_in_", [])]
            (model, embedding, states, pair_neighbors, pair_MN, pair_FP,
             n_neighbors, n_MN, n_FP) = _tessel.fit(X, init=init, column_names=names, **arguments)
        except BaseException:
            for name in described:
                vars(self).pop(name, None)
            vars(self).update(earlier)
            raise
        # Attributes change only once the whole run has succeeded.
        self._model = model
        self.embedding_ = embedding
        self.intermediate_states_ = states
        self.pair_neighbors_ = pair_neighbors
        self.pair_MN_ = pair_MN
        self.pair_FP_ = pair_FP
        self.n_neighbors_ = n_neighbors
        self.n_MN_ = n_MN
        self.n_FP_ = n_FP
        self.seed_ = arguments["random_state"]
        self.preparation_ = None  # a map fitted on an array carries no cytometry preparation
        return self

    def fit_transform(self, X, y=None, init=None):
        """fit, then the layout; with ``intermediate`` the 13 snapshots instead."""
        self.fit(X, y, init=init)
        return self.intermediate_states_ if self.intermediate else self.embedding_

    def transform(self, X):
        """Places the rows of X on the fitted map: (n_rows, n_components) float32.

        The fitted layout does not move. Each row starts at the mean position of
        its nearest fitted rows and is then moved by its pairs to fitted rows.
        A seeded fit places a row on the same spot whatever ``n_jobs``, the
        other rows of the call, or how rows are split over calls. Rows of the
        fitted data are placed anew, near (not exactly on) their fitted spots.
        """
        check_is_fitted(self)
        threads = _threads(self.n_jobs)
        X = self._check_X(X, reset=False)
        return self._model.transform(X, threads=threads)

    def save(self, path):
        """Writes the fitted map to ``path``; :func:`tessel.load` reads it back.

        The file is written beside ``path`` and renamed over it, so a failure
        (OSError) leaves whatever was there intact.
        """
        check_is_fitted(self)
        self._model.save(os.fspath(path))

    @classmethod
    def _from_model(cls, model):
        """A fitted estimator around a map read back from a file."""
        saved = model.describe()
        estimator = cls(n_components=saved["n_dims"], n_neighbors=saved["n_neighbors"],
                        MN_ratio=saved["MN_ratio"], FP_ratio=saved["FP_ratio"], distance=saved["distance"],
                        lr=saved["lr"], num_iters=saved["num_iters"], apply_pca=saved["apply_pca"],
                        random_state=saved["random_state"])
        estimator._model = model
        estimator.embedding_ = model.embedding()
        # Neither the pairs nor the snapshots are part of a map.
        estimator.intermediate_states_ = None
        estimator.pair_neighbors_ = estimator.pair_MN_ = estimator.pair_FP_ = None
        estimator.n_neighbors_, estimator.n_MN_, estimator.n_FP_ = saved["n_neighbors"], saved["n_MN"], saved["n_FP"]
        estimator.seed_ = saved["random_state"]
        estimator.n_features_in_ = saved["n_features"]
        # The channels, compensation and scales a cytometry fit gave its table, as the map
        # keeps them (text, or None for maps fitted on arrays); carried on by save().
        estimator.preparation_ = (saved["preparation"].decode("utf-8", errors="replace")
                                  if saved["preparation"] is not None else None)
        if saved["column_names"]:
            estimator.feature_names_in_ = np.array(
                [name.decode("utf-8", errors="replace") for name in saved["column_names"]], dtype=object)
        return estimator

    # Pickling carries the fitted map as its byte string (the layout is part of
    # it), beside the parameters and the fit's other results; an unfitted
    # estimator pickles its parameters alone.
    def __getstate__(self):
        # A copy: the state may be the estimator's own __dict__.
        state = dict(super().__getstate__())
        model = state.pop("_model", None)
        if model is not None:
            state.pop("embedding_", None)
            state["_model"] = model.to_bytes()
        return state

    def __setstate__(self, state):
        state = dict(state)
        data = state.pop("_model", None)
        if data is not None:
            if not isinstance(data, bytes):
                raise ValueError(f"Not a pickled Tessel estimator: its fitted map is {type(data).__name__}, "
                                 "not bytes")
            model = _tessel.Model.from_bytes(data)
            state["_model"] = model
            state["embedding_"] = model.embedding()
        super().__setstate__(state)

    def _more_tags(self):
        # scikit-learn's estimator checks that cannot apply to a layout method.
        one_column = ("sets n_components=1; a layout has at least 2 columns, so the fit is refused "
                      "before the property under test is reached")
        same_spots = ("expects transform(X) of the fitted X to equal fit_transform(X) within 0.01; transform "
                      "places each row anew on the fitted map (near its fitted spot, not on it), as embedding "
                      "methods do, while fit_transform returns the fitted layout itself")
        return {
            "preserves_dtype": [np.float32],
            "_xfail_checks": {
                "check_dict_unchanged": one_column,
                "check_dont_overwrite_parameters": one_column + " (tested with 2 columns in test_estimator.py)",
                "check_fit2d_predict1d": one_column,
                "check_methods_subset_invariance": one_column,
                "check_methods_sample_order_invariance": one_column,
                "check_fit2d_1sample": one_column + "; with 2 columns one point is refused as too few to "
                                                   "build pairs, a message the check does not know",
                "check_fit2d_1feature": one_column + "; with 2 columns the principal components of one "
                                                    "feature are refused, a message the check does not know",
                # An embedding places rows of the fitted data anew by their pairs to
                # the fitted rows, near but not on their fitted spots.
                "check_transformer_general": same_spots,
                "check_transformer_data_not_an_array": same_spots,
            },
        }

    def __sklearn_is_fitted__(self):
        return hasattr(self, "_model")


def load(path):
    """The fitted estimator saved at ``path`` by :meth:`Tessel.save` (or by the
    command-line tool): its parameters are the saved fit's (``n_neighbors``
    and ``random_state`` as the fit resolved them), ``embedding_`` its layout,
    ready to :meth:`~Tessel.transform`. A file that is not a whole, intact
    model gives ValueError naming what is wrong."""
    return Tessel._from_model(_tessel.Model.load(os.fspath(path)))
