#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time from its committed seed corpus.
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS TARGET...
set -uo pipefail
build="$1"; seconds="$2"; shift 2
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
status=0
for target in "$@"; do
  name="${target%_fuzz}"
  corpus="$build/corpus/$name"; crashes="$build/crashes/$name"
  mkdir -p "$corpus" "$crashes"
  echo "fuzz: $target for ${seconds}s"
  if ! "$build/bin/$target" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$here/fuzz/corpus/$name" \
      >"$build/$name.log" 2>&1; then
    echo "fuzz: $target FAILED; last lines of $build/$name.log:"
    tail -40 "$build/$name.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb" "$build/$name.log" | sed "s/^/fuzz: $target /"
  fi
done
exit $status
