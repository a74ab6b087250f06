import pickle
import threading
import time

import numpy as np
import pandas as pd
import pytest
import scipy.sparse

import tessel
from tessel import Tessel

FAST = dict(num_iters=60, random_state=3)


def layout(X, **params):
    return Tessel(**{**FAST, **params}).fit(X).embedding_


class TestFit:
    def test_results_and_pairs_grouped_by_point(self, clusters):
        est = Tessel(n_neighbors=6, MN_ratio=0.5, FP_ratio=1.5, **FAST).fit(clusters)
        n = len(clusters)
        assert est.embedding_.shape == (n, 2) and est.embedding_.dtype == np.float32
        assert np.isfinite(est.embedding_).all()
        assert (est.n_neighbors_, est.n_MN_, est.n_FP_) == (6, 3, 9)
        for pairs, k in [(est.pair_neighbors_, 6), (est.pair_MN_, 3), (est.pair_FP_, 9)]:
            assert pairs.shape == (n * k, 2) and pairs.dtype == np.int32
            np.testing.assert_array_equal(pairs[:, 0], np.repeat(np.arange(n), k))
            assert ((pairs[:, 1] >= 0) & (pairs[:, 1] < n)).all()
        assert est.n_features_in_ == clusters.shape[1] and est.seed_ == 3

    def test_layout_separates_the_clusters(self, clusters):
        Y = Tessel(random_state=0).fit_transform(clusters)
        labels = np.repeat(np.arange(4), 60)
        centres = np.array([Y[labels == c].mean(axis=0) for c in range(4)])
        spread = max(np.linalg.norm(Y[labels == c] - centres[c], axis=1).max() for c in range(4))
        gaps = [np.linalg.norm(centres[a] - centres[b]) for a in range(4) for b in range(a + 1, 4)]
        assert min(gaps) > spread

    def test_n_neighbors_none_is_chosen_without_changing_the_parameter(self, clusters):
        est = Tessel(n_neighbors=None, **FAST).fit(clusters)
        assert est.n_neighbors is None and est.n_neighbors_ == 10

    def test_fit_changes_no_public_parameter(self, clusters):
        # scikit-learn's check of this runs with n_components=1, which layouts refuse.
        est = Tessel(n_neighbors=None, random_state=np.random.RandomState(1), num_iters=20)
        before = dict(vars(est))
        est.fit(clusters)
        added = set(vars(est)) - set(before)
        assert all(name.endswith("_") for name in added)
        assert all(vars(est)[name] is value for name, value in before.items())

    def test_intermediate_returns_the_thirteen_snapshots(self, clusters):
        est = Tessel(intermediate=True, random_state=0)
        states = est.fit_transform(clusters)
        assert states.shape == (13, len(clusters), 2)
        np.testing.assert_array_equal(states[-1], est.embedding_)
        assert not np.array_equal(states[0], states[1])

    def test_given_initial_layout_is_used(self, clusters):
        start = np.random.default_rng(0).normal(size=(len(clusters), 2))
        a = Tessel(**FAST).fit(clusters, init=start).embedding_
        b = Tessel(**FAST).fit(clusters, init=start.astype(np.float32)).embedding_
        c = Tessel(**FAST).fit(clusters, init="pca").embedding_
        np.testing.assert_array_equal(a, b)
        assert not np.array_equal(a, c)

    def test_version_is_the_library_version(self):
        from importlib.metadata import version
        assert tessel.__version__ == tessel._tessel.version == version("tessel")
        assert tessel.__version__.count(".") == 2


class TestInput:
    # Whole numbers in every dtype the package accepts: the layout must not
    # depend on how the caller's values are stored.
    @pytest.mark.parametrize("convert", [
        lambda X: X.astype(np.float64),
        lambda X: np.asfortranarray(X),
        lambda X: np.asfortranarray(X.astype(np.float64)),
        lambda X: X.astype(np.int8),
        lambda X: X.astype(np.uint8),
        lambda X: X.astype(np.int16),
        lambda X: X.astype(np.uint32),
        lambda X: X.astype(np.int64),
        lambda X: X.astype(np.float16),
        lambda X: X.astype(">f8"),
        lambda X: np.repeat(X, 2, axis=1)[:, ::2],  # a strided view of the same values
        lambda X: X.tolist(),
        lambda X: pd.DataFrame(X, columns=[f"m{i}" for i in range(X.shape[1])]),
    ], ids=["float64", "F-float32", "F-float64", "int8", "uint8", "int16", "uint32", "int64", "float16",
            "big-endian", "strided", "list", "DataFrame"])
    def test_same_layout_whatever_the_dtype_and_order(self, clusters, convert):
        np.testing.assert_array_equal(layout(convert(clusters)), layout(clusters))

    @pytest.mark.parametrize("make, native", [
        (lambda X: X, True),
        (lambda X: np.asfortranarray(X), True),
        (lambda X: X.astype(np.int16), True),
        (lambda X: X[:, 1:], True),
        (lambda X: X.astype(np.float16), False),
    ], ids=["C-float32", "F-float32", "int16", "column-slice", "float16"])
    def test_core_reads_the_callers_buffer(self, monkeypatch, clusters, make, native):
        X = make(clusters.copy())
        seen = {}
        real_fit = tessel._tessel.fit

        def spy(data, **kwargs):
            seen["shared"] = np.shares_memory(data, X)
            return real_fit(data, **kwargs)

        monkeypatch.setattr(tessel._tessel, "fit", spy)
        Tessel(**FAST).fit(X)
        assert seen["shared"] is native

    def test_reversed_views_are_read_in_their_own_order(self, clusters):
        for view in (clusters[::-1], clusters[:, ::-1], clusters.T[::-1].T):
            np.testing.assert_array_equal(layout(view), layout(np.ascontiguousarray(view)))

    def test_callers_data_is_not_changed(self, clusters):
        X = clusters.copy()
        Tessel(**FAST).fit(X)
        np.testing.assert_array_equal(X, clusters)

    @pytest.mark.parametrize("X, error, message", [
        (scipy.sparse.csr_matrix(np.ones((40, 3))), TypeError, "dense"),
        (np.full((40, 3), np.nan), ValueError, "NaN"),
        (np.ones((40, 3)) * 1j, ValueError, "omplex"),
        (np.ones((40, 3, 2)), ValueError, "dim 3"),
        (np.array([["a", "b"]] * 40), ValueError, "numeric"),
        (np.ones((0, 3)), ValueError, "0 sample"),
        (np.arange(36.0).reshape(12, 3), ValueError, "Too few points"),
        (np.ones((40, 3)), ValueError, "entries are equal"),
    ], ids=["sparse", "nan", "complex", "3-D", "strings", "empty", "too-few", "constant"])
    def test_bad_data_is_refused(self, X, error, message):
        with pytest.raises(error, match=message):
            Tessel(**FAST).fit(X)

    @pytest.mark.parametrize("params, init, error, message", [
        (dict(n_components=1), None, ValueError, "projection dimensions must be at least 2"),
        (dict(lr=0.0), None, ValueError, "learning rate must be larger than 0"),
        (dict(n_neighbors=0), None, ValueError, "nearest neighbors can't be less than 1"),
        (dict(FP_ratio=0.01), None, ValueError, "further points can't be less than 1"),
        (dict(distance="cosine"), None, ValueError, "not supported"),
        (dict(n_components=2.5), None, TypeError, "n_components must be an integer"),
        (dict(num_iters=-1), None, ValueError, "num_iters must be between 0"),
        (dict(apply_pca="yes"), None, TypeError, "apply_pca must be True or False"),
        (dict(random_state="7"), None, TypeError, "random_state must be"),
        (dict(n_jobs=0), None, ValueError, "n_jobs == 0"),
        ({}, "spectral", ValueError, "Yinit must be"),
        ({}, np.zeros((10, 2)), ValueError, "Yinit must be 240 x 2"),
        ({}, np.zeros((240, 3)), ValueError, "Yinit must be 240 x 2"),
    ])
    def test_bad_parameters_are_refused_with_the_librarys_message(self, clusters, params, init, error, message):
        with pytest.raises(error, match=message):
            Tessel(**{**FAST, **params}).fit(clusters, init=init)

    def test_failed_fit_leaves_the_earlier_results(self, clusters):
        est = Tessel(**FAST).fit(pd.DataFrame(clusters, columns=[f"m{i}" for i in range(12)]))
        before = dict(vars(est))
        with pytest.raises(ValueError, match="learning rate"):
            est.set_params(lr=-1.0).fit(clusters[:, :5])
        with pytest.raises(ValueError, match="Too few points"):
            est.set_params(lr=1.0).fit(pd.DataFrame(clusters[:20, :3], columns=["a", "b", "c"]))
        assert est.n_features_in_ == 12 and list(est.feature_names_in_) == [f"m{i}" for i in range(12)]
        assert all(vars(est)[name] is value for name, value in before.items() if name.endswith("_"))


class TestSeedsAndThreads:
    def test_seed_forms(self, clusters):
        reference = layout(clusters, random_state=11)
        np.testing.assert_array_equal(layout(clusters, random_state=np.int64(11)), reference)
        assert not np.array_equal(layout(clusters, random_state=12), reference)
        # A generator is drawn from once per fit: the same generator state gives the same layout.
        for make in (np.random.RandomState, np.random.default_rng):
            a, b = Tessel(**{**FAST, "random_state": make(5)}), Tessel(**{**FAST, "random_state": make(5)})
            np.testing.assert_array_equal(a.fit(clusters).embedding_, b.fit(clusters).embedding_)
            assert a.seed_ == b.seed_ and not np.array_equal(a.fit(clusters).embedding_, b.embedding_)

    def test_unseeded_fits_differ(self, clusters):
        assert not np.array_equal(layout(clusters, random_state=None), layout(clusters, random_state=None))

    @pytest.mark.parametrize("n_jobs", [1, 2, 3, -1])
    def test_seeded_layout_does_not_depend_on_n_jobs(self, clusters, n_jobs):
        np.testing.assert_array_equal(layout(clusters, n_jobs=n_jobs), layout(clusters, n_jobs=None))

    def test_fits_in_parallel_python_threads_keep_their_own_seeds(self, clusters):
        seeds = [1, 2, 3, 4]
        expected = [layout(clusters, random_state=s) for s in seeds]
        got = [None] * len(seeds)

        def work(i):
            got[i] = layout(clusters, random_state=seeds[i], n_jobs=2)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(seeds))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for e, g in zip(expected, got):
            np.testing.assert_array_equal(g, e)

    def test_other_python_threads_run_during_a_fit(self):
        X = np.random.default_rng(0).normal(size=(3000, 20))
        ticks, stop = [], threading.Event()

        def ticker():
            while not stop.is_set():
                ticks.append(time.perf_counter())
                time.sleep(0.001)

        thread = threading.Thread(target=ticker)
        thread.start()
        try:
            start = time.perf_counter()
            Tessel(num_iters=450, random_state=0).fit(X)
            end = time.perf_counter()
        finally:
            stop.set()
            thread.join()
        during = [t for t in ticks if start < t < end]
        # A fit that held the GIL would let the ticker in only every 5 ms switch
        # interval at best while Python code runs, and never inside the library.
        assert end - start > 0.2
        assert len(during) > 20, (len(during), end - start)

    @pytest.mark.parametrize("phase_delay", [0.3, 2.0], ids=["early", "optimising"])
    def test_interrupt_stops_the_fit_and_leaves_the_estimator_unfitted(self, phase_delay):
        # Ctrl-C goes to a child interpreter, as a user's would: an interrupt
        # that missed the fit would end that process, not this test session.
        # The early one lands while pairs are being built, the later one
        # while the layout is optimised.
        import signal
        import subprocess
        import sys
        child = subprocess.Popen([sys.executable, "-c", _INTERRUPTED_FIT], stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "fitting"
            time.sleep(phase_delay)
            sent = time.perf_counter()
            child.send_signal(signal.SIGINT)
            out, _ = child.communicate(timeout=30)
            stopped_after = time.perf_counter() - sent
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        assert out.split() == ["interrupted", "unfitted"], out
        assert child.returncode == 0
        assert stopped_after < 3.0, stopped_after


# A fit of several minutes; it prints what stopped it and whether the
# estimator kept any result.
_INTERRUPTED_FIT = """
import numpy as np
from tessel import Tessel
X = np.random.default_rng(0).normal(size=(60000, 30)).astype(np.float32)
est = Tessel(num_iters=100000, random_state=0, n_jobs=1)
print("fitting", flush=True)
try:
    est.fit(X)
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
print("fitted" if hasattr(est, "embedding_") else "unfitted")
"""


def test_pickle_round_trip(clusters):
    est = Tessel(n_neighbors=7, random_state=np.random.RandomState(2), num_iters=30).fit(clusters)
    back = pickle.loads(pickle.dumps(est))
    assert back.get_params().keys() == est.get_params().keys()
    assert back.n_neighbors == 7 and back.seed_ == est.seed_
    for name in ("embedding_", "pair_neighbors_", "pair_MN_", "pair_FP_"):
        np.testing.assert_array_equal(getattr(back, name), getattr(est, name))
    # The unpickled estimator refits like the original.
    again = Tessel(**{**back.get_params(), "random_state": back.seed_}).fit(clusters)
    np.testing.assert_array_equal(again.embedding_, est.embedding_)
