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
# Enough new rows for a transform to take well over the 0.2 s the GIL test needs.
TRANSFORM_ROWS = 5000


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
        assert all(name.endswith("_") or name.startswith("_") for name in added)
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
        (np.arange(18.0).reshape(6, 3), ValueError, "Too few points"),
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
            est.set_params(lr=1.0, n_neighbors=8).fit(pd.DataFrame(clusters[:20, :3], columns=["a", "b", "c"]))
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

    @pytest.mark.parametrize("work", ["fit", "transform"])
    def test_other_python_threads_run_during_library_work(self, work):
        X = np.random.default_rng(0).normal(size=(3000, 20))
        if work == "fit":
            run = lambda: Tessel(num_iters=450, random_state=0).fit(X)
        else:
            est = Tessel(num_iters=30, random_state=0).fit(X)
            rows = np.random.default_rng(1).normal(size=(TRANSFORM_ROWS, 20))
            run = lambda: est.transform(rows)
        ticks, stop = [], threading.Event()

        def ticker():
            while not stop.is_set():
                ticks.append(time.perf_counter())
                time.sleep(0.001)

        thread = threading.Thread(target=ticker)
        thread.start()
        try:
            start = time.perf_counter()
            # Repeated until it has lasted long enough to tell, however fast
            # the machine and the library.
            run()
            while time.perf_counter() - start < 0.5:
                run()
            end = time.perf_counter()
        finally:
            stop.set()
            thread.join()
        during = [t for t in ticks if start < t < end]
        # Work that held the GIL would let the ticker in only every 5 ms switch
        # interval at best while Python code runs between calls, and never
        # inside the library.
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


@pytest.fixture(scope="module")
def fitted(clusters):
    return Tessel(n_neighbors=7, **FAST).fit(clusters)


def near_clusters(clusters, seed):
    """New points around the four clusters' centres (60 of each), with their cluster."""
    rng = np.random.default_rng(seed)
    centres = clusters.reshape(4, 60, -1).mean(axis=1)
    labels = rng.integers(0, 4, size=60)
    return (centres[labels] + rng.normal(0, 2, size=(60, clusters.shape[1]))).astype(np.float32), labels


class TestTransform:
    def test_new_points_land_in_their_clusters(self, clusters, fitted):
        X, labels = near_clusters(clusters, 1)
        placed = fitted.transform(X)
        assert placed.shape == (60, 2) and placed.dtype == np.float32
        centres = fitted.embedding_.reshape(4, 60, 2).mean(axis=1)
        nearest = np.linalg.norm(placed[:, None, :] - centres[None], axis=2).argmin(axis=1)
        np.testing.assert_array_equal(nearest, labels)

    def test_transform_changes_nothing_in_the_estimator(self, clusters):
        est = Tessel(**FAST)
        layout_ = est.fit_transform(clusters)
        kept, before = layout_.copy(), dict(vars(est))
        first = est.transform(clusters[:50])
        assert vars(est).keys() == before.keys()
        assert all(vars(est)[name] is value for name, value in before.items())
        np.testing.assert_array_equal(est.embedding_, kept)
        np.testing.assert_array_equal(est.transform(clusters[:50]), first)

    # A seeded map places each row on its own spot: neither the thread count,
    # the other rows of the call, their order, nor the dtype moves it.
    @pytest.mark.parametrize("rows, n_jobs, convert", [
        (slice(None), 3, None),
        (slice(10, 25), None, None),
        (np.random.default_rng(5).permutation(60), 2, None),
        (slice(None), None, lambda X: np.asfortranarray(X.astype(np.float64))),
        (slice(None), None, lambda X: X.tolist()),
    ], ids=["threads", "subset", "reordered", "F-float64", "list"])
    def test_each_row_placed_on_its_own_spot(self, clusters, fitted, rows, n_jobs, convert):
        X, _ = near_clusters(clusters, 2)
        reference = fitted.transform(X)
        est = pickle.loads(pickle.dumps(fitted)).set_params(n_jobs=n_jobs)
        part = X[rows]
        got = est.transform(convert(part) if convert else part)
        np.testing.assert_array_equal(got, reference[rows])

    @pytest.mark.parametrize("X, error, message", [
        (np.ones((5, 11)), ValueError, "The rows have 11 columns; the fitted data had 12"),
        (np.ones(12), ValueError, "Expected 2D array"),
        (np.full((5, 12), np.inf), ValueError, "infinity"),
        (scipy.sparse.csr_matrix(np.ones((5, 12))), TypeError, "dense"),
    ], ids=["columns", "1-D", "infinite", "sparse"])
    def test_bad_rows_are_refused(self, fitted, X, error, message):
        with pytest.raises(error, match=message):
            fitted.transform(X)

    def test_unfitted_estimator_refuses_to_transform_or_save(self, tmp_path, clusters):
        from sklearn.exceptions import NotFittedError
        with pytest.raises(NotFittedError):
            Tessel().transform(clusters)
        with pytest.raises(NotFittedError):
            Tessel().save(tmp_path / "map")
        assert not (tmp_path / "map").exists()

    def test_transforms_from_parallel_python_threads(self, clusters, fitted):
        X, _ = near_clusters(clusters, 3)
        expected = fitted.transform(X)
        got = [None] * 4

        def work(i):
            got[i] = fitted.transform(X)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for g in got:
            np.testing.assert_array_equal(g, expected)


class TestSaveLoadPickle:
    def test_save_and_load_give_back_the_fitted_map(self, tmp_path, clusters):
        frame = pd.DataFrame(clusters, columns=[f"m{i}" for i in range(12)])
        est = Tessel(n_neighbors=None, MN_ratio=0.6, FP_ratio=1.5, lr=0.8, num_iters=40,
                     random_state=np.random.RandomState(4)).fit(frame)
        est.save(tmp_path / "map.tessel")
        back = tessel.load(str(tmp_path / "map.tessel"))
        assert back.get_params() == dict(est.get_params(), n_neighbors=10, random_state=est.seed_)
        for name in ("n_neighbors_", "n_MN_", "n_FP_", "seed_", "n_features_in_"):
            assert getattr(back, name) == getattr(est, name), name
        assert list(back.feature_names_in_) == list(est.feature_names_in_)
        np.testing.assert_array_equal(back.embedding_, est.embedding_)
        X, _ = near_clusters(clusters, 4)
        np.testing.assert_array_equal(back.transform(pd.DataFrame(X, columns=frame.columns)),
                                      est.transform(pd.DataFrame(X, columns=frame.columns)))

    def test_failed_save_keeps_what_was_there(self, tmp_path, fitted):
        with pytest.raises(OSError, match="no-such-folder"):
            fitted.save(tmp_path / "no-such-folder" / "map")
        target = tmp_path / "taken"
        target.mkdir()
        (target / "keep").write_text("mine")
        with pytest.raises(OSError, match="taken"):
            fitted.save(target)
        assert (target / "keep").read_text() == "mine"

    @pytest.mark.parametrize("damage, message", [
        (lambda b: b[: len(b) // 2], "Not a usable Tessel model"),
        (lambda b: b[:40] + bytes([b[40] ^ 0xFF]) + b[41:], "Not a usable Tessel model"),
        (lambda b: b"", "Not a usable Tessel model"),
    ], ids=["truncated", "flipped-byte", "empty"])
    def test_damaged_file_or_pickle_is_refused(self, tmp_path, fitted, damage, message):
        good = (tmp_path / "good")
        fitted.save(good)
        bad = tmp_path / "bad"
        bad.write_bytes(damage(good.read_bytes()))
        with pytest.raises(ValueError, match="Cannot load the model .*bad.*" + message):
            tessel.load(bad)
        state = fitted.__getstate__()
        state["_model"] = damage(state["_model"])
        with pytest.raises(ValueError, match=message):
            Tessel().__setstate__(state)

    def test_missing_file_is_named(self, tmp_path):
        with pytest.raises(ValueError, match="Cannot load the model .*absent"):
            tessel.load(tmp_path / "absent")

    def test_unfitted_estimator_pickles_its_parameters_only(self):
        est = Tessel(n_neighbors=4, random_state=9)
        state = est.__getstate__()
        assert set(state) - {"_sklearn_version"} == set(est.get_params())
        assert pickle.loads(pickle.dumps(est)).get_params() == est.get_params()

    def test_pickle_carries_the_map_as_its_bytes(self, clusters):
        est = Tessel(n_neighbors=7, random_state=np.random.RandomState(2), num_iters=30).fit(clusters)
        data = pickle.dumps(est)
        assert "_model" in vars(est) and "embedding_" in vars(est)  # the estimator itself is untouched
        back = pickle.loads(data)
        assert back.get_params().keys() == est.get_params().keys()
        assert back.n_neighbors == 7 and back.seed_ == est.seed_
        for name in ("embedding_", "pair_neighbors_", "pair_MN_", "pair_FP_"):
            np.testing.assert_array_equal(getattr(back, name), getattr(est, name))
        X, _ = near_clusters(clusters, 6)
        np.testing.assert_array_equal(back.transform(X), est.transform(X))
        # The unpickled estimator refits like the original.
        again = Tessel(**{**back.get_params(), "random_state": back.seed_}).fit(clusters)
        np.testing.assert_array_equal(again.embedding_, est.embedding_)

    def test_loading_while_other_threads_fit_leaves_their_seeds(self, clusters, fitted):
        # A load sets the library's process-wide random state, as every
        # construction of a library estimator does.
        data = pickle.dumps(Tessel(num_iters=5, random_state=123).fit(clusters))
        expected = layout(clusters, random_state=1)
        got, stop = [], threading.Event()

        def loader():
            while not stop.is_set():
                pickle.loads(data)

        thread = threading.Thread(target=loader)
        thread.start()
        try:
            for _ in range(3):
                got.append(layout(clusters, random_state=1))
        finally:
            stop.set()
            thread.join()
        for g in got:
            np.testing.assert_array_equal(g, expected)
