"""Where the library's messages go from Python: verbose lines to sys.stdout,
a progress bar to sys.stderr, and the small-table warning as a UserWarning."""
import contextlib
import io
import sys
import warnings

import numpy as np
import pytest

import tessel
from tessel import Tessel

FAST = dict(num_iters=30, random_state=3)


def test_verbose_lines_reach_sys_stdout_and_not_the_process_stream(capfd, clusters):
    caught = io.StringIO()
    with contextlib.redirect_stdout(caught):
        Tessel(verbose=True, **FAST).fit(clusters)
    text = caught.getvalue()
    assert text.startswith("Warning: random state is set to 3\nTessel(n_neighbors=10, n_MN=5, n_FP=20,"), text
    for line in ("X is normalized", "Initial Loss: ", "Iteration:   30, Loss: ", "Elapsed time: "):
        assert line in text
    assert text.endswith("\n")
    process = capfd.readouterr()
    assert process.out == "" and process.err == ""


def test_construction_messages_of_a_loaded_map_reach_sys_stdout(tmp_path, capfd, clusters):
    # A map fitted without the reduction says so whenever it is constructed, a load included.
    Tessel(apply_pca=False, **FAST).fit(clusters).save(tmp_path / "map.tessel")
    capfd.readouterr()
    caught = io.StringIO()
    with contextlib.redirect_stdout(caught):
        tessel.load(tmp_path / "map.tessel")
    assert "Warning: running ANNOY Indexing on high-dimensional data" in caught.getvalue()
    assert capfd.readouterr().out == ""


def test_progress_bar_names_the_phases_on_sys_stderr(clusters):
    pytest.importorskip("tqdm", reason="the progress bar needs tqdm (Debian: python3-tqdm)")
    shown = io.StringIO()
    with contextlib.redirect_stderr(shown):
        with_bar = Tessel(progress=True, **FAST).fit(clusters).embedding_
    text = shown.getvalue()
    for phase in ("preprocess", "neighbors", "pairs", "optimize"):
        assert phase in text, text
    assert "100%" in text
    np.testing.assert_array_equal(with_bar, Tessel(**FAST).fit(clusters).embedding_)


def test_progress_without_tqdm_shows_nothing(monkeypatch, clusters):
    # None in sys.modules makes the import fail, as it does where tqdm is not installed.
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    shown = io.StringIO()
    with contextlib.redirect_stderr(shown):
        Tessel(progress=True, **FAST).fit(clusters)
    assert shown.getvalue() == ""


class TestSmallTables:
    @pytest.mark.parametrize("rows, params, counts", [
        (20, {}, (6, 3, 12)),
        (12, dict(n_neighbors=None), (4, 2, 8)),
        (20, dict(FP_ratio=3.0), (5, 2, 15)),
    ])
    def test_default_counts_are_lowered_with_one_warning(self, clusters, rows, params, counts):
        with pytest.warns(UserWarning) as caught:
            est = Tessel(**{**FAST, **params}).fit(clusters[:rows])
        assert len(caught) == 1
        message = str(caught[0].message)
        assert f"Only {rows} points" in message
        assert "n_neighbors={}, n_MN={}, n_FP={}".format(*counts) in message
        assert (est.n_neighbors_, est.n_MN_, est.n_FP_) == counts
        assert est.n_neighbors == params.get("n_neighbors", 10)  # the parameter is left as given
        # The same run as asking for those counts.
        given = Tessel(**{**FAST, **params, "n_neighbors": counts[0]}).fit(clusters[:rows])
        np.testing.assert_array_equal(est.embedding_, given.embedding_)

    def test_given_counts_the_rows_cannot_meet_are_refused(self, clusters):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(ValueError, match="Too few points to build pairs: 20 points, but 8 neighbours"):
                Tessel(n_neighbors=8, **FAST).fit(clusters[:20])

    def test_tables_large_enough_fit_without_warning(self, clusters):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            est = Tessel(**FAST).fit(clusters[:30])
        assert (est.n_neighbors_, est.n_FP_) == (10, 20)
