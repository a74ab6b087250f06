# Entry points: `make demo` and `make test` do their own set-up.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup build demo test test-release test-sanitize bench bench-peers fuzz fuzz-smoke clean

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

test: test-release test-sanitize

# libFuzzer targets, each run for FUZZ_SECONDS from the committed seed corpus;
# new inputs go to build-fuzz/corpus, crashes to build-fuzz/crashes.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_TARGETS = event_table_fuzz number_text_fuzz command_line_fuzz model_fuzz
fuzz: setup
	bash scripts/setup.sh fuzz
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS) -- --no-print-directory
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Short fuzz run for CI, so that a regression in the reader, the option
# parser or the model loader shows: each target for 60 s.
fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=60

# Benchmarks (not part of the tests): figures for the README's Performance section.
bench: build
	bash scripts/setup.sh bench
	bash bench/run.sh $(BUILD)

# Installs R's uwot so that `make bench` measures it side by side.
bench-peers: setup
	bash scripts/setup.sh bench peers

clean:
	rm -rf $(BUILD) build-*
