"""Builds the `tessel` package: the compiled core (`tessel._tessel`, the
library's sources plus the Python glue) and the pure-Python layer.

Everything comes from Debian's packages: pybind11-dev (headers), libeigen3-dev,
the Annoy headers of r-cran-rcppannoy (installed, or unpacked into the source
tree's .deps/ by scripts/setup.sh) and python3-numpy. Build offline with
    python3 -m pip install --no-build-isolation --no-index ./bindings/python
"""
import glob
import os
import re
import sys

from setuptools import Extension, setup

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.normpath(os.path.join(here, "..", ".."))
library = os.path.join(root, "tessel")


def library_version():
    with open(os.path.join(library, "include", "tessel", "tessel.hpp"), encoding="utf-8") as header:
        found = re.search(r'version\s*=\s*"([^"]+)"', header.read())
    if not found:
        sys.exit("setup.py: no version text in tessel/include/tessel/tessel.hpp")
    return found.group(1)


def first_folder_with(name, candidates, what):
    for folder in candidates:
        if folder and os.path.isfile(os.path.join(folder, name)):
            return folder
    sys.exit(f"setup.py: {what} not found (looked for {name} in {', '.join(c for c in candidates if c)}); "
             "run scripts/setup.sh python")


annoy = first_folder_with("annoylib.h", [
    os.environ.get("Annoy_ROOT"),
    os.path.join(root, ".deps", "rcppannoy", "usr", "lib", "R", "site-library", "RcppAnnoy", "include"),
    "/usr/lib/R/site-library/RcppAnnoy/include",
    "/usr/local/lib/R/site-library/RcppAnnoy/include",
], "Annoy's headers")
eigen = first_folder_with(os.path.join("Eigen", "Dense"), ["/usr/include/eigen3", "/usr/local/include/eigen3"],
                          "Eigen's headers")
pybind11 = first_folder_with(os.path.join("pybind11", "pybind11.h"), ["/usr/include", "/usr/local/include"],
                             "pybind11's headers")

# Absolute paths keep the object files inside the build folder.
sources = sorted(glob.glob(os.path.join(here, "src", "*.cpp"))) + sorted(glob.glob(os.path.join(library, "src", "**", "*.cpp"), recursive=True))

core = Extension(
    "tessel._tessel",
    sources=sources,
    include_dirs=[os.path.join(library, "include"), os.path.join(library, "src"), eigen, annoy, pybind11],
    language="c++",
    # The same code generation as the CMake Release build, so seeded layouts match the C++ library's bit
    # for bit: ISO C++20 (no contraction of a*b+c into one rounding), -O3, no assertions.
    extra_compile_args=["-std=c++20", "-O3", "-DNDEBUG", "-fopenmp", "-fvisibility=hidden", "-g0"],
    extra_link_args=["-fopenmp"],
    # The library reads gate files with Debian's pugixml.
    libraries=["pugixml"],
)

setup(
    name="tessel",
    version=library_version(),
    description="Pair-based 2-D layouts of measured points (cytometry events, single cells)",
    packages=["tessel"],
    ext_modules=[core],
    python_requires=">=3.9",
    install_requires=["numpy", "scikit-learn"],
    extras_require={"anndata": ["anndata"]},
    zip_safe=False,
)
