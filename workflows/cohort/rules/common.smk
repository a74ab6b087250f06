# Inputs, settings and the cohort table shared by the rules.
import csv
import os
import re
import shlex
import shutil
import tempfile

OUT = os.path.normpath(str(config["output"]))
INPUT = os.path.normpath(str(config["input"]))


def _find_files(folder):
    """stem -> (path, "fcs" or "csv") for the event tables in `folder`."""
    if not os.path.isdir(folder):
        raise WorkflowError(f"the input folder '{folder}' does not exist or is not a folder")
    found = {}
    for name in sorted(os.listdir(folder)):
        stem, ext = os.path.splitext(name)
        kind = ext.lower().lstrip(".")
        if kind not in ("fcs", "csv") or not os.path.isfile(os.path.join(folder, name)):
            continue
        if stem in found:
            raise WorkflowError(
                f"two input files share the name '{stem}' ({os.path.basename(found[stem][0])} and {name}); "
                "their outputs would collide"
            )
        found[stem] = (os.path.join(folder, name), kind)
    if not found:
        raise WorkflowError(f"the input folder '{folder}' holds no .fcs or .csv file")
    return found


FILES = _find_files(INPUT)
# Wildcards match whole stems only, so one rule's pattern never reads another's file.
FCS_STEMS = "|".join(re.escape(s) for s, (_, k) in FILES.items() if k == "fcs") or "(?!)"
CSV_STEMS = "|".join(re.escape(s) for s, (_, k) in FILES.items() if k == "csv") or "(?!)"


def _tool():
    given = str(config.get("tool") or "")
    if given:
        return given
    here = os.path.join(workflow.basedir, "..", "..", "build", "bin", "Tessel_Script")
    if os.access(here, os.X_OK):
        return os.path.normpath(here)
    found = shutil.which("Tessel_Script")
    if not found:
        raise WorkflowError("Tessel_Script was not found: build it (make build) or set --config tool=PATH")
    return found


TOOL = shlex.quote(_tool())
SEED = int(config["seed"])
THREADS = int(config["threads"])
PER_FILE = int(config["per_file"])
if PER_FILE < 1:
    raise WorkflowError(f"per_file must be at least 1, not {PER_FILE}")
# Values from the configuration reach the shell quoted, never as code.
CHANNELS = f"--channels {shlex.quote(str(config['channels']))}" if str(config.get("channels") or "") else ""
ARCSINH = f"--arcsinh {shlex.quote(str(config['arcsinh']))}" if str(config.get("arcsinh") or "") else ""


def _error_message(log_path):
    """The tool's own account of a failure, from a job's log."""
    try:
        with open(log_path, encoding="utf-8", errors="replace") as log:
            lines = [line.rstrip("\n") for line in log]
    except OSError:
        return "no log"
    for k, line in enumerate(lines):
        if line == "There was an error" and k + 1 < len(lines):
            return lines[k + 1]
    for line in reversed(lines):
        if line.strip():
            return line.strip()
    return "failed without a message"


def _events(table_path):
    with open(table_path, newline="") as table:
        return max(sum(1 for _ in table) - 1, 0)


def _seconds(benchmark_path):
    try:
        with open(benchmark_path, newline="") as bench:
            rows = list(csv.DictReader(bench, delimiter="\t"))
        return rows[-1]["s"] if rows else ""
    except (OSError, KeyError):
        return ""


def write_cohort_table():
    """cohort.tsv: one line per input file with its events, placing time and status."""
    if not os.path.isdir(OUT):
        return
    lines = ["file\tevents\tseconds\tstatus\n"]
    for stem, (path, kind) in FILES.items():
        table = f"{OUT}/{stem}.tessel.csv"
        log = f"{OUT}/logs/place/{stem}.log"
        seconds = _seconds(f"{OUT}/benchmarks/place/{stem}.tsv")
        if os.path.exists(table):
            status, events = "ok", str(_events(table))
        elif os.path.exists(log):
            status, events = "failed: " + _error_message(log).replace("\t", " "), ""
        else:
            status, events, seconds = "not run", "", ""
        lines.append(f"{os.path.basename(path)}\t{events}\t{seconds}\t{status}\n")
    text = "".join(lines)
    target = f"{OUT}/cohort.tsv"
    try:
        with open(target, encoding="utf-8") as old:
            if old.read() == text:
                return
    except OSError:
        pass
    fd, temp = tempfile.mkstemp(dir=OUT, prefix=".cohort.tsv.")
    with os.fdopen(fd, "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(temp, target)
