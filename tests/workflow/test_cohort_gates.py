"""The cohort workflow with a gate file: every gate counted in every file.

Two files are placed on a shared map first; then a gate file is added whose
gates read a measured channel, the layout's own columns (as gates drawn on
the overview page do) and a parent: the rerun counts them per file without
redoing the map, and the counts agree with the files' values and with the
layout the placement wrote.
"""
import csv
import os

import numpy as np
import pytest

from test_cohort import CHANNELS, events, read_table, snakemake, write_csv, write_fcs

HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n'
        '<gating:Gating-ML xmlns:gating="http://www.isac-net.org/std/Gating-ML/v2.0/gating" '
        'xmlns:data-type="http://www.isac-net.org/std/Gating-ML/v2.0/datatypes">\n')


def dim(name, bounds):
    return (f'<gating:dimension {bounds}><data-type:fcs-dimension data-type:name="{name}"/>'
            '</gating:dimension>')


def rectangle(gate, dims, parent=""):
    parent = f' gating:parent_id="{parent}"' if parent else ""
    return f'<gating:RectangleGate gating:id="{gate}"{parent}>{dims}</gating:RectangleGate>\n'


@pytest.fixture(scope="module")
def gated_run(tmp_path_factory):
    work = tmp_path_factory.mktemp("cohort_gates")
    inputs, output = work / "input", work / "results"
    inputs.mkdir()
    values = {"a.csv": events(5, 1200), "c.fcs": events(6, 900)}
    write_csv(inputs / "a.csv", values["a.csv"])
    write_fcs(inputs / "c.fcs", values["c.fcs"])
    first = snakemake(work, inputs, output)
    assert first.returncode == 0, first.stdout + first.stderr
    # A cut through the middle of the map, as a gate drawn on the overview.
    placed = np.array([[float(v) for v in row] for row in read_table(output / "a.tessel.csv")[1]])
    cut = float(np.median(placed[:, 0]))
    gates = work / "gates.xml"
    gates.write_text(HEAD + rectangle("cd3", dim("CD3", 'gating:min="5"'))
                     + rectangle("right", dim("Tessel_1_cohort", f'gating:min="{cut!r}"'))
                     + rectangle("right_cd3", dim("CD3", 'gating:min="5"'), parent="right")
                     + "</gating:Gating-ML>\n")
    second = snakemake(work, inputs, output, f"gates={gates}")
    assert second.returncode == 0, second.stdout + second.stderr
    return output, values, cut, second.stdout + second.stderr


def test_every_file_and_gate_has_its_row(gated_run):
    output, values, cut, log = gated_run
    # The map is not made again for the gates.
    assert "rule fit" not in log and "rule place_" not in log
    with open(output / "gates.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [(r["file"], r["gate"]) for r in rows] == [
        (name, gate) for name in ("a.csv", "c.fcs") for gate in ("cd3", "right", "right_cd3")]
    by = {(r["file"], r["gate"]): r for r in rows}
    cd3 = CHANNELS.index("CD3")
    for name, v in values.items():
        stem = os.path.splitext(name)[0]
        # The values as the tool read them: the CSV's texts, the FCS file's floats.
        if name.endswith(".csv"):
            header, table = read_table(output / ".." / "input" / name)
            measured = np.array([float(row[cd3]) for row in table], dtype=np.float32)
        else:
            measured = v[:, cd3]
        layout = np.array([float(row[0]) for row in read_table(output / f"{stem}.tessel.csv")[1]], dtype=np.float32)
        n = len(measured)
        in_cd3 = measured >= 5
        in_right = layout.astype(np.float64) >= cut  # the tool compares in double
        assert int(by[(name, "cd3")]["events"]) == int(in_cd3.sum())
        assert int(by[(name, "right")]["events"]) == int(in_right.sum())
        both = int((in_cd3 & in_right).sum())
        assert int(by[(name, "right_cd3")]["events"]) == both
        assert by[(name, "right_cd3")]["parent"] == "right"
        assert float(by[(name, "right_cd3")]["share_of_parent"]) == pytest.approx(both / in_right.sum())
        assert float(by[(name, "cd3")]["share_of_file"]) == pytest.approx(in_cd3.sum() / n)
        # Each file's events with a membership column per gate, on the same layout.
        header, members = read_table(output / "gates" / f"{stem}.members.csv")
        assert header == ["Tessel_1_cohort", "Tessel_2_cohort", "gate:cd3", "gate:right", "gate:right_cd3"]
        assert np.array_equal(np.array([float(row[0]) for row in members], dtype=np.float32), layout)
        assert sum(row[3] == "1.0" for row in members) == int(in_right.sum())
