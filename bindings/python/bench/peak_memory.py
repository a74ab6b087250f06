"""Peak memory of a fit through the Python package, in a fresh interpreter.

Fits a random C-contiguous float32 table (default 200,000 x 50, a few
iterations: the copies of the data are made before the first iteration) and
prints the process's peak resident size with the table's own size, so the
number of single-precision copies the fit holds shows in the difference.

    /path/to/venv/bin/python bindings/python/bench/peak_memory.py [rows] [cols]
"""
import resource
import subprocess
import sys

CHILD = """
import resource, sys
import numpy as np
import tessel
rows, cols = int(sys.argv[1]), int(sys.argv[2])
X = np.random.default_rng(0).standard_normal(size=(rows, cols), dtype=np.float32)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
tessel.Tessel(num_iters=5, random_state=0, n_jobs=1).fit(X)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(X.nbytes / 2**20, before / 1024, after / 1024)
"""


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    out = subprocess.run([sys.executable, "-c", CHILD, str(rows), str(cols)], check=True, capture_output=True,
                         text=True).stdout.split()
    data, before, after = map(float, out)
    print(f"{rows} x {cols} float32: input {data:.0f} MiB; peak RSS {before:.0f} MiB before the fit "
          f"(interpreter, modules, input), {after:.0f} MiB after; the fit added {after - before:.0f} MiB "
          f"= {(after - before) / data:.2f} x the input")


if __name__ == "__main__":
    main()
