"""Time the Python package against the C++ library on Fashion-MNIST.

Runs the same seeded fit (default parameters) alternately through the library
(library_fit.cpp, built against the CMake build's libtessel.a) and through
tessel.Tessel, checks that the layouts are equal, and prints wall and CPU
times of the fit alone (data loading excluded on both sides). On a shared
machine the CPU seconds of a one-thread fit show the work done; the wall time
mostly shows waiting for a core.

    /path/to/venv/bin/python bindings/python/bench/binding_overhead.py [rows] [repeats] [threads]

Needs Debian's dataset-fashion-mnist (scripts/setup.sh bench), `make build` and
the package installed in the venv (make test-python).
"""
import gzip
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

import tessel

root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
images = "/usr/share/datasets/fashion-mnist"


def read_images(name):
    with gzip.open(os.path.join(images, name)) as f:
        raw = f.read()
    count, height, width = (int.from_bytes(raw[i:i + 4], "big") for i in (4, 8, 12))
    return np.frombuffer(raw, dtype=np.uint8, offset=16).reshape(count, height * width)


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 70000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    X = np.vstack([read_images("train-images-idx3-ubyte.gz"), read_images("t10k-images-idx3-ubyte.gz")])[:rows]
    X = np.ascontiguousarray(X, dtype=np.float32)

    work = tempfile.mkdtemp()
    program = os.path.join(work, "library_fit")
    library = os.path.join(root, "build", "tessel", "libtessel.a")
    subprocess.run(["g++", "-std=c++20", "-O3", "-DNDEBUG", "-fopenmp", "-I", os.path.join(root, "tessel", "include"),
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "library_fit.cpp"), library,
                    "-o", program], check=True)
    table, cpp_layout = os.path.join(work, "table.f32"), os.path.join(work, "layout.f32")
    X.tofile(table)

    print(f"Fashion-MNIST {X.shape[0]} x {X.shape[1]}, seed 1, {threads} threads, {repeats} repeats")
    cpp, py = [], []  # (wall, cpu) per repeat
    for _ in range(repeats):
        out = subprocess.run([program, table, str(X.shape[0]), str(X.shape[1]), "1", str(threads), cpp_layout],
                             check=True, capture_output=True, text=True)
        cpp.append(tuple(map(float, out.stdout.split())))
        start, cpu_start = time.perf_counter(), time.process_time()
        est = tessel.Tessel(random_state=1, n_jobs=threads).fit(X)
        py.append((time.perf_counter() - start, time.process_time() - cpu_start))
        print(f"  library {cpp[-1][0]:8.2f} s wall {cpp[-1][1]:8.2f} s cpu   "
              f"python {py[-1][0]:8.2f} s wall {py[-1][1]:8.2f} s cpu", flush=True)
    same = np.array_equal(np.fromfile(cpp_layout, dtype=np.float32).reshape(est.embedding_.shape), est.embedding_)
    for k, what in ((0, "wall"), (1, "cpu")):
        best_cpp, best_py = min(t[k] for t in cpp), min(t[k] for t in py)
        print(f"best {what}: library {best_cpp:.2f} s, python {best_py:.2f} s, "
              f"python/library {100 * (best_py / best_cpp - 1):+.1f} %")
    print(f"layouts equal: {same}")
    print(f"python process peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB "
          f"(input {X.nbytes / 2**20:.0f} MiB)")


if __name__ == "__main__":
    main()
