"""tessel.transforms computes what the command-line tool computes: a layout of
values prepared in Python equals, bit for bit, the tool's layout of the raw
values with the same preparation asked of it."""
import numpy as np
import pytest

from tessel import transforms
from test_library_equality import run_tool


def shortest(v):
    return np.format_float_positional(np.float32(v), unique=True, trim="-")


def raw_events():
    rng = np.random.default_rng(11)
    groups = rng.integers(0, 4, size=300)
    X = np.empty((300, 3))
    X[:, 0] = groups * 1500.0 + rng.normal(0, 150, 300)
    X[:, 1] = (3 - groups) * 900.0 + 0.2 * X[:, 0] + rng.normal(0, 150, 300)
    X[:, 2] = rng.normal(500, 200, 300)
    return np.round(X * 8) / 8  # exact through text


def write_prepared(path, Y):
    with open(path, "w") as out:
        out.write("a,b,c,EventId\n")
        for i, row in enumerate(Y):
            out.write(",".join(shortest(v) for v in row) + f",e{i}\n")


def layout(tmp_path, name, args):
    import subprocess
    from test_library_equality import tool_path
    result = tmp_path / f"{name}.csv"
    subprocess.run([tool_path(), *args, "-o", str(result), "-r", "py", "--seed", "5"], check=True,
                   capture_output=True, timeout=600)
    return np.loadtxt(result, delimiter=",", skiprows=1, dtype=np.float32, ndmin=2)


@pytest.mark.parametrize("kind", ["logicle", "arcsinh", "compensate+logicle"])
def test_values_prepared_in_python_lay_out_as_the_tool_prepares_them(tmp_path, kind):
    X = raw_events()
    raw = tmp_path / "raw.csv"
    with open(raw, "w") as out:
        out.write("a,b,c,EventId\n")
        for i, row in enumerate(X):
            out.write(",".join(repr(float(v)) for v in row) + f",e{i}\n")
    S = np.array([[1.0, 0.2], [0.0, 1.0]])
    if kind == "arcsinh":
        Y = transforms.arcsinh(X, cofactor=150)
        options = ["--cofactors", "a=150,b=150,c=150"]
    else:
        base = X.astype(np.float32)
        options = ["--transform", "logicle", "--logicle", "T=10000,W=0.5"]
        if kind.startswith("compensate"):
            base = transforms.compensate(base, S, ["a", "b"], channels=["a", "b", "c"])
            with open(tmp_path / "S.csv", "w") as f:
                f.write("a,b\n1,0.2\n0,1\n")
            options += ["--compensation", str(tmp_path / "S.csv")]
        Y = transforms.logicle(base, T=10000, W=0.5)
    assert Y.dtype == np.float32 and Y.shape == X.shape
    prepared = tmp_path / "prepared.csv"
    write_prepared(prepared, Y)
    expected = layout(tmp_path, "tool", ["-i", str(raw), *options])
    np.testing.assert_array_equal(layout(tmp_path, "python", ["-i", str(prepared)]), expected)


def test_logicle_inverse_round_trips_and_refuses_bad_parameters():
    x = np.array([-5000.0, -1.0, 0.0, 3.0, 1e3, 262144.0, 5e5])
    y = transforms.logicle(x, T=262144, W=0.8)
    assert np.all(np.diff(y) > 0) and abs(y[5] - 1) < 1e-6
    np.testing.assert_allclose(transforms.logicle_inverse(y, T=262144, W=0.8), x, rtol=1e-5, atol=1e-3)
    with pytest.raises(ValueError, match="W"):
        transforms.logicle(x, T=262144, W=3)
    with pytest.raises(ValueError, match="which the data lacks"):
        transforms.compensate(np.ones((2, 2)), np.eye(2), ["a", "z"], channels=["a", "b"])
    with pytest.raises(ValueError, match="singular"):
        transforms.compensate(np.ones((2, 2)), np.ones((2, 2)), ["a", "b"], channels=["a", "b"])
    names, S = transforms.parse_spillover("2,A,B,1,0.1,0,1")
    assert names == ["A", "B"] and S[0, 1] == 0.1


def test_a_map_the_tool_fitted_on_a_flow_file_keeps_its_preparation_through_python(tmp_path):
    import subprocess
    import tessel
    from test_library_equality import tool_path
    X = raw_events()
    table = tmp_path / "raw.csv"
    with open(table, "w") as out:
        out.write("FITC-A,PE-A,APC-A,EventId\n")
        for i, row in enumerate(X):
            out.write(",".join(repr(float(v)) for v in row) + f",e{i}\n")
    with open(tmp_path / "S.csv", "w") as f:
        f.write("FITC-A,PE-A\n1,0.2\n0,1\n")
    model = tmp_path / "map.model"
    subprocess.run([tool_path(), "-i", str(table), "-o", str(tmp_path / "fit.csv"), "--seed", "2",
                    "--compensation", str(tmp_path / "S.csv"), "--transform", "logicle", "--logicle", "T=10000",
                    "--save-model", str(model)], check=True, capture_output=True, timeout=600)
    est = tessel.load(model)
    assert "spillover " + str(tmp_path / "S.csv") in est.preparation_
    assert est.preparation_.count("scale logicle 10000") == 3
    est.save(tmp_path / "again.model")
    assert tessel.load(tmp_path / "again.model").preparation_ == est.preparation_
    assert tessel.Tessel(random_state=1).fit(X[:100]).save(tmp_path / "plain.model") is None
    assert tessel.load(tmp_path / "plain.model").preparation_ is None
