"""Seeded layouts from Python equal those of the C++ library, as the built
command-line tool computes them. The tool shifts every layout column so that its
smallest value is 1 (in single precision); the same shift is applied to the
Python layout and the two are compared exactly."""
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

from tessel import Tessel


def tool_path():
    given = os.environ.get("TESSEL_TOOL")
    if given:
        assert Path(given).is_file(), f"TESSEL_TOOL={given} does not exist"
        return given
    default = Path(__file__).resolve().parents[3] / "build" / "bin" / "Tessel_Script"
    if not default.is_file():
        pytest.skip("the command-line tool is not built (make build, or set TESSEL_TOOL)")
    return str(default)


def shift_to_one(Y):
    Y = Y.astype(np.float32)
    return Y - (Y.min(axis=0) - np.float32(1.0))


def write_table(path, X):
    with open(path, "w") as out:
        out.write(",".join(f"m{i}" for i in range(X.shape[1])) + ",EventId\n")
        for i, row in enumerate(X):
            out.write(",".join(repr(float(v)) for v in row) + f",e{i}\n")


def run_tool(tmp_path, X, *options):
    table, result = tmp_path / "events.csv", tmp_path / "layout.csv"
    write_table(table, X)
    subprocess.run([tool_path(), "-i", str(table), "-o", str(result), "-r", "py", *map(str, options)],
                   check=True, capture_output=True, timeout=600)
    return np.loadtxt(result, delimiter=",", skiprows=1, dtype=np.float32, ndmin=2)


@pytest.mark.parametrize("columns, n_neighbors, n_dims", [(12, 10, 2), (130, 8, 3)],
                         ids=["normalised", "reduced-by-svd"])
def test_seeded_layout_equals_the_tools(tmp_path, columns, n_neighbors, n_dims):
    rng = np.random.default_rng(columns)
    # Multiples of 1/8 survive the trip through text unchanged.
    X = (rng.integers(0, 4, size=400)[:, None] * 40 + rng.integers(0, 80, size=(400, columns))) / 8.0
    expected = run_tool(tmp_path, X, "--seed", 42, "--threads", 1, "-n", n_neighbors, "-c", n_dims)
    Y = Tessel(n_components=n_dims, n_neighbors=n_neighbors, random_state=42, n_jobs=2).fit_transform(X)
    np.testing.assert_array_equal(shift_to_one(Y), expected)


def test_map_saved_from_python_places_rows_as_the_tool_does(tmp_path):
    rng = np.random.default_rng(3)
    X = (rng.integers(0, 4, size=300)[:, None] * 40 + rng.integers(0, 80, size=(300, 6))) / 8.0
    new = (rng.integers(0, 4, size=50)[:, None] * 40 + rng.integers(0, 80, size=(50, 6))) / 8.0
    est = Tessel(n_neighbors=8, num_iters=100, random_state=5, n_jobs=2).fit(X)
    est.save(tmp_path / "map.tessel")
    # The tool writes placed rows with the shift that puts the fitted layout's minimum at 1.
    expected = run_tool(tmp_path, new, "--model", tmp_path / "map.tessel", "--threads", 1)
    shift = est.embedding_.min(axis=0) - np.float32(1.0)
    np.testing.assert_array_equal(est.transform(new) - shift, expected)
