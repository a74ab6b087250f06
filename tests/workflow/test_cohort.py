"""The cohort workflow end to end on a handful of small generated files.

Runs Snakemake with --cores 2 on two CSV and two FCS files: the per-file
outputs, a rerun that does nothing, a corrupt file that fails alone with its
message in the cohort table, and the shared map (the sampled events placed
where the fit put them).
"""
import csv
import math
import os
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SNAKEFILE = os.path.join(ROOT, "workflows", "cohort", "Snakefile")
TOOL = os.environ.get("TESSEL_TOOL", os.path.join(ROOT, "build", "bin", "Tessel_Script"))
CHANNELS = ["FSC-A", "SSC-A", "CD3", "CD4", "CD8", "CD19"]


def events(seed, n):
    """Six populations of unequal sizes in six channels."""
    rng = np.random.default_rng(seed)
    centres = np.array([[k * 5.0 if c == k else 0.0 for c in range(6)] for k in range(6)])
    sizes = np.array([0.3, 0.25, 0.15, 0.12, 0.1, 0.08])
    which = rng.choice(6, size=n, p=sizes / sizes.sum())
    return (centres[which] + rng.normal(0, 1, (n, 6))).astype(np.float32)


def write_csv(path, values):
    with open(path, "w", newline="") as out:
        w = csv.writer(out)
        w.writerow(CHANNELS + ["Event"])
        for k, row in enumerate(values, start=1):
            w.writerow([f"{v:.6g}" for v in row] + [k])


def write_fcs(path, values):
    """A list-mode FCS 3.1 file of single-precision channels plus Time."""
    n = len(values)
    data = np.column_stack([values, np.arange(n, dtype=np.float32)]).astype("<f4").tobytes()
    names = CHANNELS + ["Time"]
    keys = {"$BYTEORD": "1,2,3,4", "$DATATYPE": "F", "$MODE": "L", "$NEXTDATA": "0",
            "$PAR": str(len(names)), "$TOT": str(n), "$BEGINANALYSIS": "0", "$ENDANALYSIS": "0",
            "$BEGINSTEXT": "0", "$ENDSTEXT": "0"}
    for k, name in enumerate(names, start=1):
        keys.update({f"$P{k}N": name, f"$P{k}B": "32", f"$P{k}E": "0,0", f"$P{k}R": "262144"})
    text_start = 58
    begin = end = 0
    for _ in range(3):  # the offsets' own digits move the data; settle them
        keys["$BEGINDATA"], keys["$ENDDATA"] = str(begin), str(end)
        text = "/" + "".join(f"{k}/{v}/" for k, v in keys.items())
        begin = text_start + len(text)
        end = begin + len(data) - 1
    header = "FCS3.1    " + "".join(f"{v:>8}" for v in (text_start, begin - 1, begin, end, 0, 0))
    with open(path, "wb") as out:
        out.write(header.encode() + text.encode() + data)


def snakemake(workdir, inputs, output, *extra):
    cmd = [sys.executable, "-m", "snakemake", "-s", SNAKEFILE, "--cores", "2", "--directory", str(workdir),
           # The cohort mixes FCS and CSV files, whose default channels differ: name them.
           "--config", f"input={inputs}", f"output={output}", f"tool={TOOL}", "per_file=800", "seed=3",
           "channels=" + ",".join(CHANNELS),
           *extra]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=1200)


def read_table(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def cohort(output):
    with open(os.path.join(output, "cohort.tsv")) as f:
        return {row["file"]: row for row in csv.DictReader(f, delimiter="\t")}


@pytest.fixture(scope="module")
def cohort_run(tmp_path_factory):
    if shutil.which("snakemake") is None and subprocess.run(
            [sys.executable, "-c", "import snakemake"], capture_output=True).returncode != 0:
        pytest.fail("snakemake is not installed (scripts/setup.sh workflow installs it)")
    work = tmp_path_factory.mktemp("cohort")
    inputs, output = work / "input", work / "results"
    inputs.mkdir()
    write_csv(inputs / "a.csv", events(1, 2500))
    write_csv(inputs / "b.csv", events(2, 1800))
    write_fcs(inputs / "c.fcs", events(3, 2200))
    write_fcs(inputs / "d.fcs", events(4, 1500))
    run = snakemake(work, inputs, output)
    assert run.returncode == 0, run.stdout + run.stderr
    return work, inputs, output


def test_every_file_gets_its_outputs(cohort_run):
    work, inputs, output = cohort_run
    sizes = {"a": 2500, "b": 1800, "c": 2200, "d": 1500}
    for stem, n in sizes.items():
        header, rows = read_table(output / f"{stem}.tessel.csv")
        assert header == ["Tessel_1_cohort", "Tessel_2_cohort"]
        assert len(rows) == n
        assert all(math.isfinite(float(v)) for row in rows for v in row)
        with open(output / f"{stem}.png", "rb") as png:
            assert png.read(8) == b"\x89PNG\r\n\x1a\n"
    for stem in ("c", "d"):
        with open(output / f"{stem}.tessel.fcs", "rb") as fcs:
            assert fcs.read(6) == b"FCS3.1"
    assert (output / "model.tessel").stat().st_size > 0
    assert (output / "overview.png").stat().st_size > 0
    # Every job's time and memory, which the cohort benchmark sums up.
    for record in ["fit"] + [f"{step}/{stem}" for step in ("sample", "place") for stem in sizes]:
        with open(output / "benchmarks" / f"{record}.tsv", newline="") as bench:
            row = next(csv.DictReader(bench, delimiter="\t"))
        # Memory is sampled, so a job quicker than the first sample has none
        # ("NA") or a sample taken before the process held any memory (0).
        assert float(row["s"]) > 0 and (row["max_rss"] == "NA" or float(row["max_rss"]) >= 0), (record, row)
    table = cohort(output)
    assert set(table) == {"a.csv", "b.csv", "c.fcs", "d.fcs"}
    for name, row in table.items():
        assert row["status"] == "ok"
        assert int(row["events"]) == sizes[name[0]]
        assert float(row["seconds"]) > 0


def test_rerun_after_success_does_nothing(cohort_run):
    work, inputs, output = cohort_run
    before = {p: os.stat(p).st_mtime_ns for p in output.rglob("*") if p.is_file() and "logs" not in p.parts}
    run = snakemake(work, inputs, output)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Nothing to be done" in run.stdout + run.stderr
    after = {p: os.stat(p).st_mtime_ns for p in before}
    assert after == before


def test_placed_events_land_where_the_fit_put_them(cohort_run):
    work, inputs, output = cohort_run
    header, fitted = read_table(output / "work" / "pooled.tessel.csv")
    assert header[0] == "CellId"
    placed = {stem: read_table(output / f"{stem}.tessel.csv")[1] for stem in "abcd"}
    gaps, extent = [], []
    for row in fitted:
        name, event = row[0].rsplit("#", 1)
        stem = os.path.splitext(name)[0]
        here = np.array([float(v) for v in row[1:]])
        there = np.array([float(v) for v in placed[stem][int(event) - 1]])
        gaps.append(np.linalg.norm(here - there))
        extent.append(here)
    extent = np.ptp(np.array(extent), axis=0).max()
    gaps = np.array(gaps) / extent
    assert len(gaps) == 4 * 800
    # Placing is a short optimisation against the fitted points, so a sampled
    # event lands near, not exactly on, its fitted position.
    assert np.median(gaps) < 0.02, np.median(gaps)
    assert np.quantile(gaps, 0.95) < 0.08, np.quantile(gaps, 0.95)


def test_a_corrupt_file_fails_alone(cohort_run, tmp_path):
    work, inputs, output = cohort_run
    bad_inputs = tmp_path / "input"
    shutil.copytree(inputs, bad_inputs)
    with open(bad_inputs / "e.fcs", "wb") as bad:
        bad.write(b"FCS3.1    " + b"      58     200     201    9999       0       0" + b"/$PAR/x/")
    bad_output = tmp_path / "results"
    run = snakemake(work, bad_inputs, bad_output, "--keep-going")
    assert run.returncode != 0
    table = cohort(bad_output)
    assert table["e.fcs"]["status"].startswith("failed: ")
    assert len(table["e.fcs"]["status"]) > len("failed: ") + 10
    assert not (bad_output / "e.tessel.csv").exists()
    for name in ("a.csv", "b.csv", "c.fcs", "d.fcs"):
        assert table[name]["status"] == "ok"
    # A rerun redoes only the failed file (and fails again the same way).
    rerun = snakemake(work, bad_inputs, bad_output, "--keep-going", "--dry-run")
    planned = rerun.stdout
    assert "place_fcs" in planned and "wildcards: stem=e" in planned
    assert "stem=a" not in planned and "rule fit" not in planned
