#!/usr/bin/env bash
# Benchmark harness: prepares the inputs (cached under bench/data/), runs the
# library phase by phase and the real tool end to end on each case, and, where
# R's uwot is installed (make bench-peers), the same table through uwot's umap().
#   bench/run.sh [build folder]
# Environment: BENCH_CASES (default "fashion cyto100k cyto1m"), BENCH_THREADS (default 2),
# BENCH_UWOT_CASES (the cases uwot runs on; default all of BENCH_CASES),
# BENCH_LARGE=1 adds cyto10m: 10,000,000 x 30 generated events of 40 populations
# (a 3 GB input; the run takes tens of minutes and several GB of memory).
# Every case prints, per phase of the library run, wall and CPU seconds and the
# peak memory reached in that phase, then the tool's end-to-end wall, CPU, peak
# memory and bytes per event.
# The cohort workflow has its own benchmark: bench/cohort_bench.sh (make bench-cohort).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
cases="${BENCH_CASES:-fashion cyto100k cyto1m}"
if [ "${BENCH_LARGE:-0}" = 1 ] && [[ " $cases " != *" cyto10m "* ]]; then cases="$cases cyto10m"; fi
threads="${BENCH_THREADS:-2}"
uwot_cases=" ${BENCH_UWOT_CASES:-$cases} "
data="$here/bench/data"
out="$build/bench-out"
mkdir -p "$data" "$out"
results="$out/results.txt"
: >"$results"

input_for() {
  case "$1" in
    fashion) echo "$data/fashion_mnist.csv" ;;
    cyto100k) echo "$data/cytometry_100000x30.csv" ;;
    cyto1m) echo "$data/cytometry_1000000x30.csv" ;;
    cyto10m) echo "$data/cytometry_10000000x30_40pop.csv" ;;
    *) echo "bench/run.sh: unknown case '$1' (fashion, cyto100k, cyto1m, cyto10m)" >&2; return 1 ;;
  esac
}

make_input() {
  local file; file="$(input_for "$1")"
  [ -s "$file" ] && return 0
  case "$1" in
    fashion) "$build/bin/make_bench_inputs" fashion /usr/share/datasets/fashion-mnist "$file.tmp" ;;
    cyto100k) "$build/bin/make_bench_inputs" cytometry 100000 30 "$file.tmp" ;;
    cyto1m) "$build/bin/make_bench_inputs" cytometry 1000000 30 "$file.tmp" ;;
    cyto10m) "$build/bin/make_bench_inputs" cytometry 10000000 30 "$file.tmp" 1 40 ;;
  esac
  mv "$file.tmp" "$file"
}

have_uwot=0
if command -v Rscript >/dev/null && Rscript -e 'library(uwot)' >/dev/null 2>&1; then have_uwot=1; fi

for c in $cases; do
  file="$(input_for "$c")"
  make_input "$c"
  size_mb=$(( $(stat -c %s "$file") / 1000000 ))
  echo "== $c: $file ($size_mb MB), $threads threads"

  echo "-- library phase by phase"
  "$build/bin/pipeline_bench" "$file" "$c" "$threads" "$out/$c.phases.csv" | tee -a "$results"

  echo "-- Tessel_Script end to end"
  /usr/bin/time -f "%e %U %S %M" -o "$out/$c.time" \
    "$build/bin/Tessel_Script" -i "$file" -o "$out/$c.tessel.csv" -r bench --threads "$threads" >"$out/$c.log"
  read -r wall user sys rss_kib <"$out/$c.time"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  events=$(( $(wc -l <"$file") - 1 ))
  echo "TOOL case=$c threads=$threads wall_s=$wall cpu_s=$cpu peak_rss_mib=$((rss_kib / 1024)) input_mb=$size_mb events=$events bytes_per_event=$(( rss_kib * 1024 / events ))" | tee -a "$results"

  if [ $have_uwot -eq 1 ] && [[ "$uwot_cases" == *" $c "* ]]; then
    echo "-- uwot umap() from the same CSV"
    /usr/bin/time -f "%e %M" -o "$out/$c.uwot.time" Rscript -e "
      library(uwot)
      x <- as.matrix(read.csv('$file'))
      x <- x[, -ncol(x)]
      y <- umap(x, n_threads = $threads)
      write.csv(y, '$out/$c.uwot.csv', row.names = FALSE)" >"$out/$c.uwot.log" 2>&1
    read -r wall rss_kib <"$out/$c.uwot.time"
    echo "UWOT case=$c threads=$threads wall_s=$wall peak_rss_mib=$((rss_kib / 1024))" | tee -a "$results"
  fi
done

echo
echo "== Summary ($threads threads; per phase: wall s / CPU s / peak MiB in the phase)"
/usr/bin/python3 - "$results" <<'PY' 2>/dev/null || cat "$results"
import sys
rows = {}
for line in open(sys.argv[1]):
    kind, *fields = line.split()
    kv = dict(f.split("=", 1) for f in fields)
    rows.setdefault(kv["case"], {})[kind] = kv
phases = ("read", "preprocess", "index_build", "queries", "selection", "sampling", "optimise", "write")
print("| case | " + " | ".join(p.replace("_", " ") for p in phases) + " | library peak |")
print("|---|" + "---|" * (len(phases) + 1))
for case, r in rows.items():
    b = r.get("BENCH", {})
    cells = [f"{b[p + '_s']} / {b.get(p + '_cpu_s', '-')} / {b.get(p + '_mib', '-')}" if p + "_s" in b else "-" for p in phases]
    peak = f"{b['peak_rss_mib']} MiB" + (" (high-water so far per phase)" if b.get("peak_mode") == "so_far" else "") if b else "-"
    print("| " + " | ".join([case] + cells + [peak]) + " |")
print()
print("| case | tool wall | tool CPU | tool peak RSS | bytes/event | uwot wall | uwot peak RSS | tool/uwot |")
print("|---|---|---|---|---|---|---|---|")
for case, r in rows.items():
    t, u = r.get("TOOL", {}), r.get("UWOT")
    tool = f"{t.get('wall_s', '-')} s", f"{t.get('cpu_s', '-')} s", f"{t.get('peak_rss_mib', '-')} MiB", t.get("bytes_per_event", "-")
    peer = (f"{u['wall_s']} s", f"{u['peak_rss_mib']} MiB", f"{float(t['wall_s']) / float(u['wall_s']):.2f}") if u and t else ("-", "-", "-")
    print("| " + " | ".join([case] + list(tool) + list(peer)) + " |")
small, large = rows.get("cyto1m", {}).get("BENCH"), rows.get("cyto10m", {}).get("BENCH")
if small and large:
    print()
    print("Growth from 10^6 to 10^7 events (ratio of the cyto10m figure to the cyto1m one; 10 = linear):")
    print("| phase | wall | CPU | peak memory |")
    print("|---|---|---|---|")
    ratio = lambda k: f"{float(large[k]) / float(small[k]):.1f}" if k in small and k in large and float(small[k]) > 0 else "-"
    for p in phases:
        print(f"| {p.replace('_', ' ')} | {ratio(p + '_s')} | {ratio(p + '_cpu_s')} | {ratio(p + '_mib')} |")
    ts, tl = rows["cyto1m"].get("TOOL"), rows["cyto10m"].get("TOOL")
    if ts and tl:
        print(f"| tool end to end | {float(tl['wall_s']) / float(ts['wall_s']):.1f} | {float(tl['cpu_s']) / float(ts['cpu_s']):.1f} | {float(tl['peak_rss_mib']) / float(ts['peak_rss_mib']):.1f} |")
PY
