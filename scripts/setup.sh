#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages only.
# Quick when everything is there already. Run as root (or with sudo available).
#   scripts/setup.sh            build and test dependencies
#   scripts/setup.sh fuzz       + clang and libFuzzer's runtime
#   scripts/setup.sh bench      + the Fashion-MNIST data set for the benchmarks
#   scripts/setup.sh peers      + R's uwot, the peer the benchmarks compare against
#   scripts/setup.sh python     + what the Python package builds and tests with
#   scripts/setup.sh workflow   + Snakemake and pytest for the cohort workflow's test
#   scripts/setup.sh slurm      + SLURM and munge, for the workflow's test on a one-node
#                                 cluster (scripts/slurm_cluster.sh)
#   scripts/setup.sh r          + R, Rcpp, Annoy's R package, testthat,
#                                 SingleCellExperiment and Seurat for the R package
#   scripts/setup.sh viewer     + Chromium, the browser the map page's test drives
# Node.js and npm build the tool's map page; they come from Debian only when
# no npm is on PATH (another Node.js may be installed, and Debian's npm
# conflicts with it).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
packages=(build-essential cmake make git pkg-config libeigen3-dev libgtest-dev libgmock-dev libpng-dev libpugixml-dev)
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi
for extra in "$@"; do
  case "$extra" in
    fuzz) packages+=(clang libclang-rt-14-dev libomp-14-dev) ;;
    bench) packages+=(dataset-fashion-mnist time) ;;
    peers) packages+=(r-cran-uwot r-base-core) ;;
    python) packages+=(python3 python3-venv python3-pip python3-setuptools python3-wheel python3-dev pybind11-dev
                       python3-numpy python3-scipy python3-pandas python3-sklearn python3-anndata python3-pytest python3-tqdm) ;;
    workflow) packages+=(snakemake python3-numpy python3-pytest) ;;
    slurm) packages+=(slurm-wlm munge) ;;
    viewer) packages+=(chromium) ;;
    r) packages+=(r-base-dev r-cran-rcpp r-cran-rcppannoy r-cran-testthat r-cran-withr r-bioc-singlecellexperiment r-cran-seurat) ;;
    *) echo "setup.sh: unknown extra '$extra'" >&2; exit 2 ;;
  esac
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

annoy_dir="$here/.deps/rcppannoy"
annoy_header="$annoy_dir/usr/lib/R/site-library/RcppAnnoy/include/annoylib.h"
need_annoy=1
if [ -f /usr/lib/R/site-library/RcppAnnoy/include/annoylib.h ] || [ -f "$annoy_header" ]; then
  need_annoy=0
fi
case " ${packages[*]} " in
  *" r-cran-rcppannoy "*) need_annoy=0 ;;  # installed whole below
esac

if [ ${#missing[@]} -eq 0 ] && [ $need_annoy -eq 0 ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
as_root apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup.sh: installing ${missing[*]}"
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ $need_annoy -eq 1 ]; then
  # Annoy's headers come from Debian's R binding package; unpacking it instead
  # of installing it keeps R itself off the machine.
  echo "setup.sh: unpacking Annoy's headers from r-cran-rcppannoy into .deps/"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && apt-get download r-cran-rcppannoy >/dev/null)
  rm -rf "$annoy_dir"
  mkdir -p "$annoy_dir"
  dpkg-deb -x "$tmp"/r-cran-rcppannoy_*.deb "$annoy_dir"
  test -f "$annoy_header"
fi
