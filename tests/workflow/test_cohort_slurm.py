"""The cohort workflow's SLURM profile against a running one-node SLURM.

scripts/slurm_cluster.sh stands the cluster up in a scratch folder (as root,
with its own munge key and slurm.conf) and stops it afterwards by its pids.
On that cluster, with USER unset: the jobs go through SLURM, the outputs equal
a local run's byte for byte, a rerun submits nothing, and files added later
are placed alone on the map while a corrupt one fails alone. Where the
cluster cannot be started (not root, SLURM missing) the tests are skipped
with the reason.
"""
import csv
import os
import shutil
import signal
import subprocess
import sys

import pytest

from test_cohort import CHANNELS, ROOT, SNAKEFILE, TOOL, cohort, events, write_csv, write_fcs

CLUSTER = os.path.join(ROOT, "scripts", "slurm_cluster.sh")
PROFILE = os.path.join(ROOT, "workflows", "cohort", "profiles", "slurm")
CORRUPT_FCS = b"FCS3.1    " + b"      58     200     201    9999       0       0" + b"/$PAR/x/"


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    folder = tmp_path_factory.mktemp("slurm")
    # Two CPUs, as the local run below has: the same jobs at a time. Should
    # this process die without its teardown, the cluster stops with it.
    env = dict(os.environ, SLURM_CPUS="2", SLURM_CLUSTER_OWNER=str(os.getpid()))
    started = subprocess.run(["bash", CLUSTER, "start", str(folder)], capture_output=True, text=True,
                             timeout=120, env=env)
    if started.returncode == 3:
        pytest.skip(started.stderr.strip())
    # A terminated run tears down like an interrupted one.
    previous = signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        assert started.returncode == 0, started.stdout + started.stderr
        yield folder
    finally:
        signal.signal(signal.SIGTERM, previous)
        stopped = subprocess.run(["bash", CLUSTER, "stop", str(folder)], capture_output=True, text=True, timeout=60)
        assert stopped.returncode == 0, stopped.stderr
        assert not list(folder.glob("*.pid")), "a daemon's pid file is left"


def finished_jobs(cluster):
    """(name, state, requested MiB) of every job the scheduler finished, oldest first."""
    done = subprocess.run(["bash", CLUSTER, "jobs", str(cluster)], capture_output=True, text=True, check=True)
    jobs = []
    for line in done.stdout.splitlines():
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        tres = dict(t.split("=", 1) for t in fields.get("Tres", "").split(",") if "=" in t)
        mem = tres.get("mem", "0M")
        jobs.append((fields["Name"], fields["JobState"], float(mem[:-1]) * (1024 if mem.endswith("G") else 1)))
    return jobs


def rule_of(job_name):
    """The rule (or group) of a Snakemake job name: snakejob_<rule>_<number>."""
    return job_name.removeprefix("snakejob_").rsplit("_", 1)[0]


def run(cluster, workdir, inputs, output, *extra, slurm=True):
    env = {k: v for k, v in os.environ.items() if k != "USER"}  # containers and CI often have none
    env["SLURM_CONF"] = str(cluster / "slurm.conf")
    # FCS outputs carry their modification time; a fixed one lets the two runs' bytes be compared.
    env["SOURCE_DATE_EPOCH"] = "1767225600"
    how = ["--profile", PROFILE] if slurm else ["--cores", "2", "--keep-going"]
    cmd = [sys.executable, "-m", "snakemake", "-s", SNAKEFILE, *how, "--directory", str(workdir),
           "--config", f"input={inputs}", f"output={output}", f"tool={TOOL}", "per_file=800", "seed=3",
           # The cohort mixes FCS and CSV files, whose default channels differ: name them.
           "channels=" + ",".join(CHANNELS), *extra]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=900, env=env)


def outputs(folder):
    """Every output but the logs, the job timings and the cohort table (times differ)."""
    found = {}
    for path in sorted(folder.rglob("*")):
        rel = path.relative_to(folder)
        if path.is_file() and rel.parts[0] not in ("logs", "benchmarks") and rel.name != "cohort.tsv":
            found[str(rel)] = path.read_bytes()
    return found


@pytest.fixture(scope="module")
def cohort_runs(cluster, tmp_path_factory):
    work = tmp_path_factory.mktemp("slurm_cohort")
    inputs = work / "input"
    inputs.mkdir()
    write_csv(inputs / "a.csv", events(1, 2500))
    write_csv(inputs / "b.csv", events(2, 1800))
    write_fcs(inputs / "c.fcs", events(3, 2200))
    write_fcs(inputs / "d.fcs", events(4, 1500))
    local = run(cluster, work / "local", inputs, work / "local" / "results", slurm=False)
    assert local.returncode == 0, local.stdout + local.stderr
    on_slurm = run(cluster, work / "slurm", inputs, work / "slurm" / "results")
    assert on_slurm.returncode == 0, on_slurm.stdout + on_slurm.stderr
    return work, inputs, on_slurm


def test_jobs_run_through_slurm_and_match_a_local_run(cluster, cohort_runs):
    work, _, on_slurm = cohort_runs
    jobs = finished_jobs(cluster)
    assert "has been submitted with SLURM jobid" in on_slurm.stdout + on_slurm.stderr
    # Every rule but the pooling (run by Snakemake itself) went through SLURM
    # and finished there, the four samples as one group job.
    rules = sorted(rule_of(name) for name, _, _ in jobs)
    assert rules == ["fit", "place_csv", "place_csv", "place_fcs", "place_fcs", "samples"], jobs
    assert all(state == "COMPLETED" for _, state, _ in jobs), jobs
    local, slurm = outputs(work / "local" / "results"), outputs(work / "slurm" / "results")
    assert set(slurm) == set(local) and len(local) > 10
    for name in local:
        assert slurm[name] == local[name], name
    # Each placement asked for at least what it was then seen to use.
    asked = min(mib for name, _, mib in jobs if rule_of(name).startswith("place_"))
    for record in (work / "slurm" / "results" / "benchmarks" / "place").glob("*.tsv"):
        with open(record, newline="") as f:
            peak = next(csv.DictReader(f, delimiter="\t"))["max_rss"]
        if peak not in ("NA", "-"):
            assert asked >= float(peak), (record.name, peak, asked)


def test_rerun_submits_nothing(cluster, cohort_runs):
    work, inputs, _ = cohort_runs
    before = len(finished_jobs(cluster))
    again = run(cluster, work / "slurm", inputs, work / "slurm" / "results")
    assert again.returncode == 0, again.stdout + again.stderr
    assert "Nothing to be done" in again.stdout + again.stderr
    assert "submitted" not in again.stdout + again.stderr
    assert len(finished_jobs(cluster)) == before


# Last in this file: it adds files to the cohort's input folder.
def test_files_added_to_a_reference_map_are_placed_alone(cluster, cohort_runs):
    work, inputs, _ = cohort_runs
    results = work / "slurm" / "results"
    kept = {p: p.stat().st_mtime_ns for p in results.iterdir() if p.is_file() and p.name != "cohort.tsv"}
    write_csv(inputs / "f.csv", events(6, 1200))
    with open(inputs / "e.fcs", "wb") as bad:
        bad.write(CORRUPT_FCS)
    before = len(finished_jobs(cluster))
    added = run(cluster, work / "slurm", inputs, results, f"model={results / 'model.tessel'}")
    assert added.returncode != 0  # the corrupt file
    new = finished_jobs(cluster)[before:]
    # Two placements, nothing sampled or fitted again, the others untouched.
    assert sorted((rule_of(name), state) for name, state, _ in new) == [
        ("place_csv", "COMPLETED"), ("place_fcs", "FAILED")], new
    assert {p: p.stat().st_mtime_ns for p in kept} == kept
    table = cohort(results)
    assert set(table) == {"a.csv", "b.csv", "c.fcs", "d.fcs", "e.fcs", "f.csv"}
    assert table["e.fcs"]["status"].startswith("failed: ") and "FCS" in table["e.fcs"]["status"]
    assert all(table[name]["status"] == "ok" for name in table if name != "e.fcs"), table
    assert int(table["f.csv"]["events"]) == 1200
    assert (results / "f.png").exists() and not (results / "e.png").exists()
