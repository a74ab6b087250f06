# Inputs, settings and the cohort table shared by the rules.
import csv
import math
import os
import pwd
import re
import shlex
import shutil
import tempfile

# Snakemake's SLURM support reads USER to guess an account; containers and CI
# often leave it unset, which would stop the run before its first submission.
if not os.environ.get("USER"):
    try:
        os.environ["USER"] = pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        os.environ["USER"] = str(os.getuid())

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

# A reference map: every file is placed on this saved map (its channels and
# preparation are the map's), with no sampling and no fit.
MODEL_GIVEN = str(config.get("model") or "")
if MODEL_GIVEN and not os.path.isfile(MODEL_GIVEN):
    raise WorkflowError(f"the model '{MODEL_GIVEN}' does not exist or is not a file")
# Kept as given (normalised): a map given as the path a fit wrote it to is
# the same input to the placements, which then stay up to date.
MODEL = os.path.normpath(MODEL_GIVEN) if MODEL_GIVEN else f"{OUT}/model.tessel"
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
# Every picture on one frame: the map's own, or the bounds given.
FRAME = f"--plot-frame {shlex.quote(str(config.get('frame') or 'map'))}"


def _fcs_size(path):
    """(events, parameters) from an FCS file's TEXT segment, or None."""
    try:
        with open(path, "rb") as f:
            header = f.read(58)
            begin, end = int(header[10:18]), int(header[18:26])
            if not header.startswith(b"FCS") or not 0 < begin < end or end - begin > 1 << 24:
                return None
            f.seek(begin)
            text = f.read(end - begin + 1).decode("latin-1")
    except (OSError, ValueError):
        return None
    fields = text[1:].split(text[0])
    keys = {fields[k].upper(): fields[k + 1] for k in range(0, len(fields) - 1, 2)}
    try:
        return int(keys["$TOT"]), int(keys["$PAR"])
    except (KeyError, ValueError):
        return None


def _csv_size(path):
    """(events, columns) of a CSV table, the events estimated from its first MiB."""
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            head = f.read(1 << 20)
    except OSError:
        return None
    lines = head.split(b"\n")
    if len(lines) < 2:
        return None
    columns = lines[0].count(b",") + 1
    # A first MiB that ends inside the file ends inside a line: that one is left out.
    complete = lines[1:-1] if len(head) == 1 << 20 else lines[1:]
    body = [line for line in complete if line.strip()]
    if not body:
        return 0, columns
    per_line = sum(len(line) + 1 for line in body) / len(body)
    return max(int((size - len(lines[0]) - 1) / per_line), 1), columns


def file_size(path):
    """(events, channels) of an input file; a file that cannot be sized counts
    as its bytes in single-precision values over 30 channels."""
    found = _fcs_size(path) if path.lower().endswith(".fcs") else _csv_size(path)
    if found:
        return found
    try:
        values = os.path.getsize(path) // 4
    except OSError:
        values = 0
    return max(values // 30, 1), 30


# Memory and run time asked for each job, from its size. The peaks were
# measured with GNU time on generated cohorts (10^4 to 10^6 events, 6 to 30
# channels, models of 3 to 92 MB, one thread): placing peaked at
# 28.5 MiB + 11.5 bytes per event + 13 bytes per value + 2.1 times the model
# file, fitting at 11 MiB + 926 bytes per pooled event + 9.3 bytes per value,
# sampling at the file's values as read. The request is half as much again,
# plus room for the job's own Snakemake process.
JOB_OVERHEAD_MB = 200


def _request(peak_mb):
    return int(math.ceil((1.5 * peak_mb + JOB_OVERHEAD_MB) / 10.0) * 10)


def _minutes(seconds):
    # Four times the measured pace, and never under ten minutes: a job that
    # outlives its request is killed, one that asks too much only waits longer.
    return max(10, int(math.ceil(4 * seconds / 60)))


def _model_bytes():
    if os.path.exists(MODEL):
        return os.path.getsize(MODEL)
    # The fit's model, not written yet: about 300 to 350 bytes per pooled event.
    return 350 * PER_FILE * len(FILES)


def sample_mem_mb(wildcards):
    events, channels = file_size(FILES[wildcards.stem][0])
    return _request(6 + 5.0 * events * channels / 2**20)


def place_mem_mb(wildcards):
    events, channels = file_size(FILES[wildcards.stem][0])
    peak = 28.5 + (11.5 * events + 13.0 * events * channels + 2.1 * _model_bytes()) / 2**20
    return _request(peak)


def place_runtime(wildcards):
    events, _ = file_size(FILES[wildcards.stem][0])
    # 25 to 44 s per 10^6 events on one thread, the more the larger the map.
    return _minutes(5 + 45e-6 * events + 20e-6 * _model_bytes() / 300)


def _pool_size():
    events, channels = 0, 1
    for path, _ in FILES.values():
        n, c = file_size(path)
        events += min(n, PER_FILE)
        channels = max(channels, c)
    return events, channels


def fit_mem_mb(wildcards):
    events, channels = _pool_size()
    return _request(11 + (926 * events + 9.3 * events * channels) / 2**20)


def fit_runtime(wildcards):
    events, _ = _pool_size()
    # About 110 s per 10^6 pooled events on one thread.
    return _minutes(10 + 115e-6 * events)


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
