"""Time tessel.io.read_fcs against a small reader written in Python with NumPy.

Writes two FCS files of `events` events (default 10^6): 12 single-precision
channels (FCS 3.1, as current instruments write) and 12 16-bit integer
channels with one log-amplified (FCS 2.0, big-endian, as older ones write).
Then, alternately and `repeats` times (default 3), reads each with
  - the library's reader alone (tessel._tessel.read_fcs: values and keywords),
  - tessel.io.read_fcs (the same, into an AnnData),
  - the NumPy reader below (TEXT parsed in Python, DATA through np.frombuffer
    with a structured dtype, integers masked to $PnR, log channels scaled),
  - a reader in Python alone (struct.iter_unpack per event), once, as it is
    slow,
checks that they agree, and prints the median wall time of each and the ratios.
Each timed read runs in a fresh interpreter (timed inside it, imports
excluded), so that every reader pays for its first touch of fresh memory as a
user's first read does, whatever the others left in the allocator.

    /path/to/venv/bin/python bindings/python/bench/read_fcs.py [events] [repeats] [folder]
"""
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

import tessel
from tessel import _tessel


def write_fcs(path, values, datatype, version, big_endian=False, amplification=None):
    n, channels = values.shape
    order = ">" if big_endian else "<"
    if datatype == "F":
        data = values.astype(order + "f4").tobytes()
        bits, top = "32", "262144"
    else:
        data = values.astype(order + "u2").tobytes()
        bits, top = "16", "1024"
    keys = [("$BYTEORD", "4,3,2,1" if big_endian else "1,2,3,4"), ("$DATATYPE", datatype), ("$MODE", "L"),
            ("$NEXTDATA", "0"), ("$PAR", str(channels)), ("$TOT", str(n))]
    for k in range(1, channels + 1):
        keys += [(f"$P{k}N", f"Ch{k}"), (f"$P{k}S", f"CD{k}"), (f"$P{k}B", bits), (f"$P{k}R", top),
                 (f"$P{k}E", (amplification or {}).get(k, "0,0"))]
    begin = 0
    for _ in range(4):
        offsets = [("$BEGINDATA", str(begin)), ("$ENDDATA", str(begin + len(data) - 1))]
        text = ("/" + "".join(f"{k}/{v}/" for k, v in offsets + keys)).encode()
        begin = 58 + len(text)
    end = begin + len(data) - 1
    fits = end <= 99999999
    header = version + "    " + "".join(f"{v:>8}" for v in (58, begin - 1, begin if fits else 0, end if fits else 0, 0, 0))
    with open(path, "wb") as out:
        out.write(header.encode() + text + data)


def parse_text(text):
    delimiter = text[0:1]
    tokens = text[1:].replace(delimiter + delimiter, b"\0").split(delimiter)
    if tokens and tokens[-1] == b"":
        tokens.pop()
    tokens = [t.replace(b"\0", delimiter).decode("latin-1") for t in tokens]
    return {tokens[i].upper(): tokens[i + 1] for i in range(0, len(tokens) - 1, 2)}


def read_head(f):
    header = f.read(58)
    text_begin, text_end = int(header[10:18]), int(header[18:26])
    f.seek(text_begin)
    keys = parse_text(f.read(text_end - text_begin + 1))
    return keys, int(keys["$BEGINDATA"]), int(keys["$TOT"]), int(keys["$PAR"])


def numpy_reader(path):
    with open(path, "rb") as f:
        keys, begin, events, channels = read_head(f)
        f.seek(begin)
        order = "<" if keys["$BYTEORD"].startswith("1") else ">"
        kind = {"F": "f", "D": "f", "I": "u"}[keys["$DATATYPE"]]
        fields = [(f"c{k}", f"{order}{kind}{int(keys[f'$P{k}B']) // 8}") for k in range(1, channels + 1)]
        raw = np.frombuffer(f.read(events * sum(np.dtype(t).itemsize for _, t in fields)), dtype=fields)
    out = np.empty((events, channels), dtype=np.float64 if kind == "u" else np.float32)
    for k in range(1, channels + 1):
        column = raw[f"c{k}"]
        if kind == "u":
            top = float(keys[f"$P{k}R"])
            column = (column & (int(2 ** np.ceil(np.log2(top))) - 1)).astype(np.float64)
            decades, offset = (float(v) for v in keys.get(f"$P{k}E", "0,0").split(","))
            if decades > 0:
                column = 10 ** (decades * column / top) * (offset if offset > 0 else 1.0)
        out[:, k - 1] = column
    return out


def python_reader(path):
    with open(path, "rb") as f:
        keys, begin, events, channels = read_head(f)
        f.seek(begin)
        order = "<" if keys["$BYTEORD"].startswith("1") else ">"
        code = {"F": "f", "D": "d", "I": "H"}[keys["$DATATYPE"]]
        data = f.read(events * channels * struct.calcsize(code))
    decades = [float(keys.get(f"$P{k}E", "0,0").split(",")[0]) for k in range(1, channels + 1)]
    tops = [float(keys[f"$P{k}R"]) for k in range(1, channels + 1)]
    rows = []
    for event in struct.iter_unpack(order + code * channels, data):
        rows.append([10 ** (d * v / t) if d > 0 else v for v, d, t in zip(event, decades, tops)])
    return np.array(rows, dtype=np.float64 if code == "H" else np.float32)


READERS = {
    "library (values and keywords)": lambda p: _tessel.read_fcs(p, "none", "", "none", 5.0, None)["values"],
    "tessel.io.read_fcs (AnnData)": lambda p: tessel.io.read_fcs(p).X,
    "NumPy reader": numpy_reader,
    "Python reader": python_reader,
}


def timed(reader, path):
    """Seconds one read takes in a fresh interpreter."""
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", reader, path], check=True,
                          capture_output=True, text=True)
    return float(done.stdout)


def main():
    events = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    folder = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="tessel_fcs_bench_")
    rng = np.random.default_rng(1)
    files = {
        "F, 12 channels, FCS 3.1": (os.path.join(folder, "float.fcs"), "F", "FCS3.1", False, None,
                                    rng.gamma(2.0, 4000.0, size=(events, 12)).astype(np.float32)),
        "I 16-bit, 12 channels, FCS 2.0, one log": (os.path.join(folder, "integer.fcs"), "I", "FCS2.0", True, {2: "4,1"},
                                                    rng.integers(0, 1024, size=(events, 12))),
    }
    for name, (path, datatype, version, big, amplification, values) in files.items():
        write_fcs(path, values, datatype, version, big, amplification)
        reference = READERS["library (values and keywords)"](path)
        for reader, read in READERS.items():
            np.testing.assert_allclose(read(path), reference, rtol=1e-12, err_msg=reader)
        times = {reader: [] for reader in READERS}
        for run in range(repeats):
            for reader in READERS:
                if reader != "Python reader" or run == 0:
                    times[reader].append(timed(reader, path))
        size = os.path.getsize(path) / 1e6
        print(f"{name}: {events:,} events, {size:.1f} MB, median of {repeats} (Python reader: 1 run)")
        library = statistics.median(times["library (values and keywords)"])
        python = times["Python reader"][0]
        for reader, ts in times.items():
            median = statistics.median(ts)
            print(f"  {reader:32s} {median:8.3f} s  {median / library:6.1f} x the library's time, "
                  f"{python / median:6.1f} x faster than the Python reader  (runs: {', '.join(f'{t:.3f}' for t in ts)})")


def one(reader, path):
    import anndata  # noqa: F401  (imports are not part of a read)
    import pandas  # noqa: F401

    start = time.perf_counter()
    READERS[reader](path)
    print(time.perf_counter() - start)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--one":
        one(sys.argv[2], sys.argv[3])
    else:
        main()
