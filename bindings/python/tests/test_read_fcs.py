"""tessel.io.read_fcs: the library's FCS reader seen from Python. The files are
written here byte by byte, so every keyword is under the test's control."""
import csv
import subprocess

import numpy as np
import pytest

anndata = pytest.importorskip("anndata")

import tessel  # noqa: E402
from test_library_equality import tool_path  # noqa: E402


def fcs_bytes(channels, rows, datatype="F", version="FCS3.1", delimiter="/", extra=()):
    """A list-mode FCS file: channels are (name, bits, range, marker, amplification)."""
    rows = np.asarray(rows, dtype=np.float64)
    if datatype == "F":
        data = rows.astype("<f4").tobytes()
    elif datatype == "D":
        data = rows.astype("<f8").tobytes()
    else:
        fields = [(f"c{k}", f"<u{bits // 8}") for k, (_, bits, *_rest) in enumerate(channels)]
        packed = np.zeros(len(rows), dtype=fields)
        for k in range(len(channels)):
            packed[f"c{k}"] = rows[:, k]
        data = packed.tobytes()
    keys = [("$BEGINANALYSIS", "0"), ("$ENDANALYSIS", "0"), ("$BEGINSTEXT", "0"), ("$ENDSTEXT", "0"),
            ("$BYTEORD", "1,2,3,4"), ("$DATATYPE", datatype), ("$MODE", "L"), ("$NEXTDATA", "0"),
            ("$PAR", str(len(channels))), ("$TOT", str(len(rows)))]
    for k, (name, bits, top, marker, amplification) in enumerate(channels, start=1):
        keys += [(f"$P{k}N", name), (f"$P{k}B", str(bits)), (f"$P{k}R", top), (f"$P{k}E", amplification)]
        if marker:
            keys.append((f"$P{k}S", marker))
    keys += list(extra)
    begin = 0
    for _ in range(4):  # the offsets' own digits move the data; settle them
        offsets = [("$BEGINDATA", str(begin)), ("$ENDDATA", str(begin + len(data) - 1))]
        text = (delimiter + "".join(f"{k}{delimiter}{v}{delimiter}" for k, v in offsets + keys)).encode("utf-8")
        begin = 58 + len(text)
    header = version + "    " + "".join(f"{v:>8}" for v in (58, begin - 1, begin, begin + len(data) - 1, 0, 0))
    return header.encode("ascii") + text + data


FLOW = [("FSC-A", 32, "262144", "", "0,0"), ("CD3", 32, "262144", "CD3 BV421", "0,0"),
        ("CD4", 32, "262144", "CD4 PE", "0,0"), ("Time", 32, "1024", "", "0,0")]


def flow_rows(n=200, seed=3):
    rng = np.random.default_rng(seed)
    rows = np.column_stack([rng.uniform(0, 2e5, n), rng.normal(500, 300, n), rng.normal(2000, 900, n),
                            np.arange(n)])
    rows[0, 1:3] = [0.0, 262144.0]  # the bottom and the top of the logicle scale
    return rows


def test_anndata_holds_events_channels_markers_and_keywords(tmp_path):
    rows = flow_rows()
    path = tmp_path / "flow.fcs"
    path.write_bytes(fcs_bytes(FLOW, rows, extra=[("$CYT", "Aurora"), ("Custom Key", "x\u00e9y")]))
    adata = tessel.io.read_fcs(path)
    assert isinstance(adata, anndata.AnnData)
    assert adata.shape == (200, 4)
    assert list(adata.var_names) == ["FSC-A", "CD3", "CD4", "Time"]
    assert list(adata.var["marker"]) == ["", "CD3 BV421", "CD4 PE", ""]
    assert list(adata.obs_names[:3]) == ["1", "2", "3"]
    assert adata.X.dtype == np.float32
    np.testing.assert_array_equal(adata.X, rows.astype(np.float32))
    fcs = adata.uns["fcs"]
    assert fcs["version"] == "FCS3.1"
    assert list(fcs["keywords"])[:2] == ["$BEGINDATA", "$ENDDATA"]  # file order
    assert fcs["keywords"]["$CYT"] == "Aurora"
    assert fcs["keywords"]["Custom Key"] == "x\u00e9y"
    assert fcs["keywords"]["$P2S"] == "CD3 BV421"
    assert fcs["preparation"] == {"compensation": "none", "compensated": [], "scales": []}


def test_values_equal_the_tools_reading_of_an_older_file(tmp_path):
    # FCS 2.0 integers, one channel log-amplified, empty values written as
    # doubled delimiters (as CELLQuest writes them).
    channels = [("FSC-H", 16, "1024", "", "0,0"), ("FL1-H", 16, "1024", "CD4", "4,1"),
                ("FL2-H", 16, "1024", "", "0,0"), ("Time", 16, "1024", "", "0,0")]
    rng = np.random.default_rng(5)
    rows = rng.integers(0, 1024, size=(300, 4)).astype(np.float64)
    path = tmp_path / "cellquest.fcs"
    path.write_bytes(fcs_bytes(channels, rows, datatype="I", version="FCS2.0", delimiter="\\",
                               extra=[("$SRC", ""), ("&13Analysis Doc.", "")]))
    with pytest.warns(RuntimeWarning, match="no value"):
        adata = tessel.io.read_fcs(path)
    assert adata.X.dtype == np.float64  # the log-amplified channel does not fit single precision
    np.testing.assert_allclose(adata.X[:, 1], 10.0 ** (4 * rows[:, 1] / 1024), rtol=1e-15)  # linear
    assert adata.uns["fcs"]["keywords"]["&13Analysis Doc."] == ""

    sample = tmp_path / "sample.csv"
    done = subprocess.run([tool_path(), "-i", str(path), "-o", str(sample), "--sample", "1000",
                           "--channels", "FSC-H,FL1-H,FL2-H,Time"], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(sample, newline="") as table:
        lines = list(csv.reader(table))
    assert lines[0] == ["Source", "FSC-H", "FL1-H", "FL2-H", "Time"]
    by_tool = np.array([[float(v) for v in line[1:]] for line in lines[1:]], dtype=np.float32)
    np.testing.assert_array_equal(by_tool, adata.X.astype(np.float32))


def test_compensation_and_scales_through_the_library(tmp_path):
    rows = flow_rows()
    spill = "2,CD3,CD4,1,0.1,0.2,1"
    path = tmp_path / "spill.fcs"
    path.write_bytes(fcs_bytes(FLOW, rows, extra=[("$SPILLOVER", spill)]))
    raw = rows.astype(np.float32).astype(np.float64)
    S = np.array([[1, 0.1], [0.2, 1]])
    expected = raw.copy()
    expected[:, 1:3] = raw[:, 1:3] @ np.linalg.inv(S)

    auto = tessel.io.read_fcs(path, compensate="auto")
    np.testing.assert_allclose(auto.X, expected, rtol=1e-6, atol=1e-3)
    np.testing.assert_array_equal(auto.X[:, [0, 3]], rows[:, [0, 3]].astype(np.float32))  # not in the matrix
    assert auto.uns["fcs"]["preparation"]["compensation"] == "$SPILLOVER"
    matrix = tmp_path / "matrix.csv"
    matrix.write_text("CD3,CD4\n1,0.1\n0.2,1\n")
    np.testing.assert_array_equal(tessel.io.read_fcs(path, compensate=matrix).X, auto.X)

    asinh = tessel.io.read_fcs(path, transform="arcsinh", channels=["CD3"], cofactor=150)
    np.testing.assert_allclose(asinh.X[:, 1], np.arcsinh(raw[:, 1] / 150), rtol=1e-6, atol=1e-7)
    np.testing.assert_array_equal(asinh.X[:, [0, 2, 3]], rows[:, [0, 2, 3]].astype(np.float32))

    logicle = tessel.io.read_fcs(path, transform="logicle", channels=["CD3", "CD4"])
    scales = logicle.uns["fcs"]["preparation"]["scales"]
    assert [s["channel"] for s in scales] == ["CD3", "CD4"]
    for k, s in zip((1, 2), scales):
        assert s["T"] == 262144.0 and s["M"] == 4.5 and s["A"] == 0.0 and 0 <= s["W"] <= 2.25
        assert np.all(np.diff(logicle.X[np.argsort(raw[:, k]), k]) >= 0)  # order kept
    # Data value 0 sits at W / M on the scale (CD3 of event 1), the top of scale at 1 (its CD4).
    assert logicle.X[0, 1] == pytest.approx(scales[0]["W"] / 4.5, abs=1e-6)
    assert logicle.X[0, 2] == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize("call, error, text", [
    (lambda p: tessel.io.read_fcs(p / "missing.fcs"), OSError, "cannot read the input file"),
    (lambda p: tessel.io.read_fcs(p / "not.fcs"), ValueError, "does not start with FCS"),
    (lambda p: tessel.io.read_fcs(p / "flow.fcs", transform="log"), ValueError, "transform must be"),
    (lambda p: tessel.io.read_fcs(p / "flow.fcs", transform="arcsinh", channels=["CD8"]), ValueError,
     "no channel 'CD8'"),
    (lambda p: tessel.io.read_fcs(p / "flow.fcs", compensate=p / "other.csv"), ValueError, "CD8"),
])
def test_refusals_name_what_is_wrong(tmp_path, call, error, text):
    (tmp_path / "flow.fcs").write_bytes(fcs_bytes(FLOW, flow_rows(20)))
    (tmp_path / "not.fcs").write_text("FSC-A,CD3\n" + "1,2\n" * 30)
    (tmp_path / "other.csv").write_text("CD3,CD8\n1,0.1\n0.2,1\n")
    with pytest.raises(error, match=text):
        call(tmp_path)
