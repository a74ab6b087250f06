"""The Python blocks of docs/python.md, run as written, in order, in one namespace."""
import importlib.util
import re
from pathlib import Path

import pytest

DOC = Path(__file__).resolve().parents[3] / "docs" / "python.md"


def blocks():
    # The usage sections; the reference below them runs in tests/docs with the inputs it names.
    usage = DOC.read_text(encoding="utf-8").split("\n## Reference\n")[0]
    return re.findall(r"```python\n(.*?)```", usage, flags=re.S)


def installed(code):
    names = re.findall(r"^(?:import|from) (\w+)", code, flags=re.M)
    return all(importlib.util.find_spec(name) is not None for name in names)


def run(codes):
    namespace = {}
    for code in codes:
        exec(compile(code, str(DOC), "exec"), namespace)


def test_blocks_run_as_written(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    runnable = [code for code in blocks() if installed(code)]
    assert len(runnable) >= 2
    run(runnable)
    out = capsys.readouterr().out
    assert "X_pca" in out and "(200, 2)" in out


def test_scanpy_block_runs_as_written(tmp_path, monkeypatch):
    pytest.importorskip("scanpy", reason="the doc's scanpy block needs scanpy, which Debian does not package")
    monkeypatch.chdir(tmp_path)
    run(blocks())
