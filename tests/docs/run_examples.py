#!/usr/bin/python3
"""Runs the examples of README.md and docs/*.md against a build, so they cannot go stale.

    run_examples.py --build BUILD [--python PYTHON] [--r-lib DIR] [FILE.md ...]

Every fenced block whose language is sh, bash, shell, python or r is run, in the
order it stands, in one scratch folder per Markdown file (later blocks see the
files earlier ones wrote). Shell blocks run with bash -e -o pipefail; Python
blocks with PYTHON (a blank interpreter without the package installed skips
them, saying so); R blocks with Rscript and R_LIBS=DIR.

The scratch folder holds, before the first block:
  build/       the build folder (so build/bin/Tessel_Script works as in the docs)
  bindings/ workflows/ examples/ scripts/   links to the source tree
  events.csv   2,000 generated cytometry events (make_event_table), identifier last
  cells.csv    the same events in the sequencing layout, identifier first
  sample.fcs, reference.fcs, patient7.fcs   FCS 3.1 files of generated events, with
               markers ($PnS) and a Time channel
  cohort/      three such FCS files
A doc whose examples need other inputs makes them in a block of its own (a heredoc, a
command), so that a reader can make them too.

Markers, an HTML comment on the line right before a block's opening fence:
  <!-- not run: REASON -->   the block is not run; the reason must be given and
                             should also be said in the doc's text
  <!-- output -->            the block's lines must appear, one after the other,
                             in the standard output of the last block run before it;
                             "took N seconds" matches any number of seconds, and
                             line ends CR LF and LF are the same
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RUN_LANGUAGES = {"sh": "shell", "bash": "shell", "shell": "shell", "python": "python", "r": "r"}
MARKER = re.compile(r"^\s*<!--\s*(not run|output)\s*(?::\s*(.*?))?\s*-->\s*$")
FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*([A-Za-z0-9_+-]*)")
SOURCE_LINKS = ["bindings", "workflows", "examples", "scripts"]
BLOCK_SECONDS = 900


class DocError(Exception):
    pass


def blocks_of(path):
    """The fenced blocks of a Markdown file: dicts of language, code, line, marker, reason."""
    lines = Path(path).read_text(encoding="utf-8").splitlines()
    blocks, k = [], 0
    while k < len(lines):
        fence = FENCE.match(lines[k])
        if not fence:
            if MARKER.match(lines[k]) and not (k + 1 < len(lines) and FENCE.match(lines[k + 1])):
                raise DocError(f"{path}:{k + 1}: a marker must stand on the line right before a block's fence")
            k += 1
            continue
        indent, ticks, language = fence.groups()
        start = k
        body = []
        k += 1
        while k < len(lines) and not lines[k].strip().startswith(ticks):
            body.append(lines[k][len(indent):] if lines[k].startswith(indent) else lines[k])
            k += 1
        if k >= len(lines):
            raise DocError(f"{path}:{start + 1}: block never closed")
        marker = MARKER.match(lines[start - 1]) if start > 0 else None
        kind, reason = (marker.group(1), marker.group(2) or "") if marker else (None, "")
        if kind == "not run" and not reason:
            raise DocError(f"{path}:{start}: '<!-- not run: REASON -->' needs its reason")
        blocks.append({"language": language.lower(), "code": "\n".join(body) + "\n", "line": start + 1,
                       "marker": kind, "reason": reason})
        k += 1
    return blocks


def write_fcs(path, names, markers, rows):
    """A list-mode FCS 3.1 file of 32-bit floats, little-endian."""
    data = b"".join(struct.pack("<%df" % len(r), *r) for r in rows)
    keywords = [("$BEGINANALYSIS", "0"), ("$ENDANALYSIS", "0"), ("$BEGINSTEXT", "0"), ("$ENDSTEXT", "0"),
                ("$BYTEORD", "1,2,3,4"), ("$DATATYPE", "F"), ("$MODE", "L"), ("$NEXTDATA", "0"),
                ("$PAR", str(len(names))), ("$TOT", str(len(rows)))]
    for p, (name, marker) in enumerate(zip(names, markers), start=1):
        keywords += [(f"$P{p}N", name), (f"$P{p}B", "32"), (f"$P{p}R", "262144"), (f"$P{p}E", "0,0")]
        if marker:
            keywords.append((f"$P{p}S", marker))

    def text_for(begin, end):
        pairs = keywords + [("$BEGINDATA", str(begin)), ("$ENDDATA", str(end))]
        return ("/" + "".join(f"{k.replace('/', '//')}/{v.replace('/', '//')}/" for k, v in pairs)).encode()

    begin = 0
    for _ in range(6):
        text = text_for(begin, begin + len(data) - 1)
        if 58 + len(text) == begin:
            break
        begin = 58 + len(text)
    end = begin + len(data) - 1
    header = b"FCS3.1    " + b"".join(b"%8d" % v for v in (58, 58 + len(text) - 1, begin, end, 0, 0))
    Path(path).write_bytes(header + text + data)


def make_fixtures(scratch, build, source):
    (scratch / "build").symlink_to(build)
    for name in SOURCE_LINKS:
        (scratch / name).symlink_to(source / name)
    subprocess.run([str(build / "bin" / "make_event_table"), str(scratch / "events.csv"), "2000"], check=True,
                   stdout=subprocess.DEVNULL)
    lines = (scratch / "events.csv").read_text().splitlines()
    header, rows = lines[0].split(","), [line.split(",") for line in lines[1:]]
    with open(scratch / "cells.csv", "w") as cells:
        cells.write(",".join(["CellId"] + header[:-1]) + "\n")
        for r in rows:
            cells.write(",".join([f"cell-{r[-1]}"] + r[:-1]) + "\n")
    names = header[:-1] + ["Time"]
    markers = ["", ""] + [f"{n} conjugate" for n in header[2:-1]] + [""]
    values = [[float(v) for v in r[:-1]] + [float(r[-1])] for r in rows]
    write_fcs(scratch / "sample.fcs", names, markers, values)
    write_fcs(scratch / "reference.fcs", names, markers, values[:1500])
    write_fcs(scratch / "patient7.fcs", names, markers, values[1500:])
    (scratch / "cohort").mkdir()
    for k in range(3):
        write_fcs(scratch / "cohort" / f"donor{k + 1}.fcs", names, markers, values[k::3])


def normalised(text):
    lines = [line.rstrip("\r") for line in text.splitlines()]
    return [re.sub(r"took [0-9.e+-]+ seconds", "took N seconds", line) for line in lines]


def contains_run(haystack, needle):
    return any(haystack[k:k + len(needle)] == needle for k in range(len(haystack) - len(needle) + 1))


def python_ready(python):
    if not python:
        return "no Python interpreter given (--python)"
    check = subprocess.run([python, "-c", "import tessel"], capture_output=True, text=True)
    return "" if check.returncode == 0 else f"{python} cannot import tessel: {check.stderr.strip()[-300:]}"


def r_ready(r_lib):
    if shutil.which("Rscript") is None:
        return "Rscript is not installed"
    env = dict(os.environ, R_LIBS=r_lib or "")
    check = subprocess.run(["Rscript", "-e", "library(tessel)"], capture_output=True, text=True, env=env)
    return "" if check.returncode == 0 else f"R cannot load tessel from '{r_lib}': {check.stderr.strip()[-300:]}"


def run_file(doc, build, source, python, r_lib, readiness):
    """Runs one Markdown file's blocks; returns the number of failures."""
    failures = 0
    blocks = blocks_of(doc)
    if not any(RUN_LANGUAGES.get(b["language"]) for b in blocks):
        return 0
    scratch = Path(tempfile.mkdtemp(prefix="tessel-docs-"))
    try:
        make_fixtures(scratch, build, source)
        env = dict(os.environ, R_LIBS=r_lib or "")
        env.pop("POSIXLY_CORRECT", None)
        last_output = None
        for b in blocks:
            where = f"{doc.relative_to(source) if doc.is_relative_to(source) else doc}:{b['line']}"
            kind = RUN_LANGUAGES.get(b["language"])
            if b["marker"] == "output":
                if last_output is None:
                    print(f"FAIL {where}: an output block with no block run before it")
                    failures += 1
                elif not contains_run(normalised(last_output), normalised(b["code"])):
                    print(f"FAIL {where}: the output shown is not what the block before printed:\n{last_output}")
                    failures += 1
                else:
                    print(f"ok   {where} (output as shown)")
                continue
            if kind is None:
                continue
            if b["marker"] == "not run":
                print(f"skip {where}: {b['reason']}")
                continue
            if readiness.get(kind):
                print(f"skip {where}: {readiness[kind]}")
                last_output = None
                continue
            script = scratch / f".block-{b['line']}"
            script.write_text(b["code"])
            command = {"shell": ["bash", "-e", "-o", "pipefail", str(script)],
                       "python": [python, str(script)],
                       "r": ["Rscript", str(script)]}[kind]
            started = time.monotonic()
            try:
                done = subprocess.run(command, cwd=scratch, env=env, capture_output=True, text=True,
                                      timeout=BLOCK_SECONDS, stdin=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                print(f"FAIL {where}: still running after {BLOCK_SECONDS} s")
                failures += 1
                last_output = None
                continue
            seconds = time.monotonic() - started
            last_output = done.stdout
            if done.returncode != 0:
                print(f"FAIL {where} ({b['language']}, status {done.returncode}):\n{b['code']}"
                      f"--- standard output:\n{done.stdout[-3000:]}--- standard error:\n{done.stderr[-3000:]}")
                failures += 1
            else:
                print(f"ok   {where} ({b['language']}, {seconds:.1f} s)")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build folder (with bin/Tessel_Script)")
    parser.add_argument("--python", help="interpreter with the tessel package installed")
    parser.add_argument("--r-lib", help="R library folder with the tessel package installed")
    parser.add_argument("files", nargs="*", help="Markdown files (default: README.md and docs/*.md)")
    args = parser.parse_args()
    source = Path(__file__).resolve().parents[2]
    build = Path(args.build).resolve()
    if not (build / "bin" / "Tessel_Script").is_file():
        sys.exit(f"run_examples.py: no {build}/bin/Tessel_Script: build first")
    docs = [Path(f).resolve() for f in args.files] or [source / "README.md"] + sorted((source / "docs").glob("*.md"))
    readiness = {"shell": "", "python": python_ready(args.python), "r": r_ready(args.r_lib)}
    # A package that was asked for and cannot be loaded is a fault of the set-up, not a reason to skip.
    for given, kind in ((args.python, "python"), (args.r_lib, "r")):
        if given and readiness[kind]:
            sys.exit(f"run_examples.py: {readiness[kind]}")
    failures = 0
    for doc in docs:
        try:
            failures += run_file(doc, build, source, args.python, args.r_lib, readiness)
        except DocError as e:
            print(f"FAIL {e}")
            failures += 1
    if failures:
        sys.exit(f"run_examples.py: {failures} example(s) failed")
    print("run_examples.py: every example ran as shown")


if __name__ == "__main__":
    main()
