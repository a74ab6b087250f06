#!/usr/bin/env bash
# Runs the main job on the bundled example.
set -euo pipefail
build="${1:-build}"
"$build/bin/tessel_example"
