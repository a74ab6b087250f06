"""The documentation check itself: it must fail on a broken example and on an output that is not
what the example prints, and must not run what is marked not to run.

    TESSEL_BUILD=build /usr/bin/python3 -m pytest tests/docs
"""

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_examples  # noqa: E402

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TESSEL_BUILD", SOURCE / "build")).resolve()
READY = {"shell": "", "python": "no Python here", "r": "no R here"}

needs_build = pytest.mark.skipif(not (BUILD / "bin" / "make_event_table").is_file(),
                                 reason=f"no build at {BUILD} (set TESSEL_BUILD)")


def run(tmp_path, text, capsys):
    doc = tmp_path / "doc.md"
    doc.write_text(text)
    failures = run_examples.run_file(doc, BUILD, SOURCE, None, None, READY)
    return failures, capsys.readouterr().out


@needs_build
@pytest.mark.parametrize("text, failures, said", [
    ("```sh\nhead -n 1 events.csv\n```\n\n<!-- output -->\n```\nFSC-A,SSC-A,CD3,CD4,CD8,CD19,CD14,CD56,CD45,HLA-DR,Event\n```\n",
     0, "output as shown"),
    ("```sh\necho 'took 1.5 seconds'\nprintf 'a\\r\\n'\n```\n<!-- output -->\n```\ntook 2 seconds\na\n```\n", 0, "output as shown"),
    ("```sh\nhead -n 1 events.csv\n```\n<!-- output -->\n```\nFSC-A,SSC-A\n```\n", 1, "is not what the block before printed"),
    ("```bash\nfalse\necho never\n```\n", 1, "status 1"),
    ("```sh\nfalse | true\n```\n", 1, "status 1"),
    ("```sh\necho a > made.txt\n```\n```sh\ntest -f made.txt\n```\n", 0, "ok"),
    ("<!-- not run: would fail -->\n```sh\nfalse\n```\n", 0, "skip"),
    ("```python\nraise SystemExit(1)\n```\n", 0, "no Python here"),
    ("```text\nfalse\n```\n```cpp\nint main() {}\n```\n", 0, ""),
])
def test_blocks(tmp_path, capsys, text, failures, said):
    found, out = run(tmp_path, text, capsys)
    assert found == failures, out
    assert said in out


@pytest.mark.parametrize("text, said", [
    ("<!-- not run: -->\n```sh\ntrue\n```\n", "needs its reason"),
    ("<!-- not run: far away -->\n\n```sh\ntrue\n```\n", "right before a block's fence"),
    ("```sh\ntrue\n", "never closed"),
])
def test_bad_markup_is_refused(tmp_path, text, said):
    doc = tmp_path / "doc.md"
    doc.write_text(text)
    with pytest.raises(run_examples.DocError, match=said):
        run_examples.blocks_of(doc)
