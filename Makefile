# Entry points: `make demo` and `make test` do their own set-up.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup build demo test test-release test-sanitize python-package test-python test-docs test-r test-workflow test-viewer bench-viewer r-install r-package bench bench-cohort bench-peers fuzz fuzz-smoke clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --  --no-print-directory

demo: build
	bash scripts/demo.sh $(BUILD)

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Sanitizer build: same tests with AddressSanitizer and UndefinedBehaviorSanitizer;
# any report fails the run.
SAN_BUILD ?= build-asan
test-sanitize: setup
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_SANITIZE=ON -DTESSEL_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS) -- --no-print-directory
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test: test-release test-sanitize test-python test-r test-workflow test-viewer test-docs

# Python package: built into a virtual environment under $(BUILD) with Debian's
# interpreter (the python3 first on PATH may be another one, without NumPy) and
# tested with pytest; the equality tests compare with the tool, built first.
PYTHON ?= /usr/bin/python3
PY_VENV = $(abspath $(BUILD))/python-venv
python-package: setup
	bash scripts/setup.sh python
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target Tessel_Script -- --no-print-directory
	test -x $(PY_VENV)/bin/python || $(PYTHON) -m venv --system-site-packages $(PY_VENV)
	if command -v ccache >/dev/null; then export CC="ccache x86_64-linux-gnu-gcc"; fi; \
	  $(PY_VENV)/bin/python -m pip install --quiet --no-build-isolation --no-index ./bindings/python

test-python: python-package
	cd $(BUILD) && TESSEL_TOOL=$(abspath $(BUILD))/bin/Tessel_Script \
	  $(PY_VENV)/bin/python -m pytest -q -p no:cacheprovider $(CURDIR)/bindings/python/tests

# The R package: a source tarball carrying the library sources it compiles
# (build/tessel_<version>.tar.gz), assembled in a staging folder under build/.
R_VERSION = $(shell sed -n 's/^inline constexpr const char\* version = "\(.*\)";/\1/p' tessel/include/tessel/tessel.hpp)
R_TARBALL = $(BUILD)/tessel_$(R_VERSION).tar.gz
R_LIB ?= $(BUILD)/r-lib
r-package: setup
	bash scripts/setup.sh r
	bash scripts/r_package.sh $(BUILD)

# R's package checks on the tarball (`R CMD check --no-manual`): one compile
# of the package, then its examples and the testthat suite, which compares a
# seeded R call with the Release build's tool. Any error or warning fails.
test-r: build r-package
	cd $(BUILD) && TESSEL_SCRIPT=$(abspath $(BUILD))/bin/Tessel_Script MAKEFLAGS=-j$(JOBS) \
	  _R_CHECK_TESTS_NLINES_=0 R CMD check --no-manual tessel_$(R_VERSION).tar.gz
	! grep -E '(ERROR|WARNING)$$' $(BUILD)/tessel.Rcheck/00check.log

# The package installed into build/r-lib, and the testthat suite run there
# directly: quicker to read while working on the package.
r-install: r-package
	mkdir -p $(R_LIB)
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-docs --library=$(R_LIB) $(R_TARBALL)
	TESSEL_SCRIPT=$(abspath $(BUILD))/bin/Tessel_Script R_LIBS=$(abspath $(R_LIB)) \
	  Rscript -e 'testthat::test_dir("bindings/R/tests/testthat", package = "tessel", load_package = "installed", stop_on_failure = TRUE)'

# Every example of README.md and docs/*.md run against this build, the Python
# snippets with the package in build/python-venv, the R ones with the package
# installed into build/r-lib (tests/docs/run_examples.py says how blocks are
# marked that must not run).
test-docs: build python-package r-package
	bash scripts/setup.sh workflow
	mkdir -p $(R_LIB)
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-docs --no-test-load --library=$(R_LIB) $(R_TARBALL) >/dev/null
	TESSEL_BUILD=$(abspath $(BUILD)) $(PYTHON) -m pytest -q -p no:cacheprovider tests/docs
	$(PYTHON) tests/docs/run_examples.py --build $(BUILD) --python $(PY_VENV)/bin/python --r-lib $(abspath $(R_LIB))

# The cohort workflow (workflows/cohort) run by Snakemake on a few generated
# files with the Release build's tool, locally and through its SLURM profile
# on a one-node cluster that the test starts and stops (skipped, with the
# reason shown, where the machine cannot run one: -rs prints it).
test-workflow: build
	bash scripts/setup.sh workflow slurm
	TESSEL_TOOL=$(abspath $(BUILD))/bin/Tessel_Script /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider tests/workflow

# The map page (--html) in a real browser: Debian's Chromium, driven by
# playwright-core from the page's own npm packages (installed by the build),
# on pages the Release build's tool writes.
test-viewer: build
	bash scripts/setup.sh viewer
	cd viewer && TESSEL_TOOL=$(abspath $(BUILD))/bin/Tessel_Script npm test

# libFuzzer targets, each run for FUZZ_SECONDS from the committed seed corpus;
# new inputs go to build-fuzz/corpus, crashes to build-fuzz/crashes.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_TARGETS = event_table_fuzz number_text_fuzz command_line_fuzz fcs_reader_fuzz model_fuzz gating_fuzz spillover_fuzz
fuzz: setup
	bash scripts/setup.sh fuzz
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS) -- --no-print-directory
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Short fuzz run for CI, so that a regression in the readers, the option
# parser, the model loader or the gate and spillover parsers shows: each of
# the seven targets for 30 s.
fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=30

# Benchmarks (not part of the tests): the figures of docs/performance.md.
bench: build
	bash scripts/setup.sh bench
	bash bench/run.sh $(BUILD)

# The cohort workflow on a generated study (100 files x 100,000 events, a
# 1,000,000-event pool) against one fit of that pool; COHORT_FILES,
# COHORT_EVENTS and COHORT_PER_FILE scale it down (see bench/cohort_bench.sh).
bench-cohort: build
	bash scripts/setup.sh bench workflow
	bash bench/cohort_bench.sh $(BUILD)

# The map page at 10^6 events in headless Chromium: its size per event, the
# time to the first frame and to switch the colouring (VIEWER_EVENTS sets the count).
VIEWER_EVENTS ?= 1000000
bench-viewer: build
	bash scripts/setup.sh viewer
	cd viewer && TESSEL_TOOL=$(abspath $(BUILD))/bin/Tessel_Script node $(CURDIR)/bench/viewer_bench.mjs $(VIEWER_EVENTS)

# Installs R's uwot so that `make bench` measures it side by side.
bench-peers: setup
	bash scripts/setup.sh bench peers

clean:
	rm -rf $(BUILD) build-* bindings/python/build bindings/python/*.egg-info
