"""The commands and snippets of docs/fcs.md run as written, in a fresh folder,
so that the page cannot go stale."""
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from test_library_equality import tool_path

DOC = Path(__file__).resolve().parents[3] / "docs" / "fcs.md"


def blocks(language):
    return re.findall(rf"```{language}\n(.*?)```", DOC.read_text(), flags=re.S)


@pytest.fixture
def folder(tmp_path):
    """A folder where the page's shell commands have run (the sample file, the FCS output)."""
    build = Path(tool_path()).resolve().parents[1]
    if not (build / "bin" / "make_bench_inputs").is_file():
        pytest.skip("the benchmark's generator is not built (make build)")
    (tmp_path / "build").symlink_to(build)
    scripts = blocks("sh")
    assert len(scripts) == 2
    for script in scripts:
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=tmp_path, capture_output=True,
                              text=True)
        assert done.returncode == 0, script + done.stdout + done.stderr
    assert (tmp_path / "layout.fcs").is_file()
    return tmp_path


def test_python_snippets(folder):
    pytest.importorskip("anndata")
    snippets = blocks("python")
    assert snippets
    printed = ""
    for snippet in snippets:
        done = subprocess.run([sys.executable, "-c", snippet], cwd=folder, capture_output=True, text=True)
        assert done.returncode == 0, snippet + done.stdout + done.stderr
        printed += done.stdout
    assert "(5000, 7)" in printed


def test_r_snippet(folder):
    rscript = shutil.which("Rscript")
    if not rscript or subprocess.run([rscript, "-e", "quit(status = !requireNamespace('tessel', quietly = TRUE))"],
                                     capture_output=True).returncode != 0:
        pytest.skip("the R package is not installed where Rscript looks (make r-install and R_LIBS)")
    (snippet,) = blocks("r")
    done = subprocess.run([rscript, "-e", snippet], cwd=folder, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "5000" in done.stdout
