#!/usr/bin/env bash
# Cohort benchmark: a generated study of FCS files mapped by the Snakemake
# workflow (workflows/cohort), against one fit of the same pooled sample with
# the tool alone. Prints the total wall time, the fit job's wall time and peak
# memory, the placement jobs' wall times and the largest one's peak memory.
#   bench/cohort_bench.sh [build folder]          (make bench-cohort)
# Environment (defaults: the full size, 100 files x 100,000 events, a 1,000,000-event pool):
#   COHORT_FILES (100), COHORT_EVENTS (100000, per file), COHORT_CHANNELS (30, plus Time),
#   COHORT_PER_FILE (10000, events per file in the pool), COHORT_CORES (2, snakemake --cores),
#   COHORT_THREADS (1, threads per job and for the lone fit), COHORT_SEED (1).
# BENCH_HUGE=1 makes the defaults 10^8 events: 100 files x 1,000,000 events x 30 channels, a
# 500,000-event pool (the COHORT_ settings still override each). About 12 GB of FCS files.
# COHORT_SLURM=1 runs the workflow through its SLURM profile instead of --cores (SLURM_CONF set,
# e.g. by scripts/slurm_cluster.sh start DIR).
# A quick try: COHORT_FILES=6 COHORT_EVENTS=20000 COHORT_PER_FILE=2000 bench/cohort_bench.sh
# The cohort is generated once under bench/data/; the runs go to <build>/bench-out/cohort/.
# Per-job figures come from Snakemake's benchmark files (<output>/benchmarks/), whose
# memory is sampled: every 0.5 s for a job's first 15 s, then every 30 s. The lone fit's
# peak is the kernel's own (GNU time), so the two fit figures also show that sampling; so is
# every job's "true peak": the workflow runs the tool through GNU time (a wrapper in <output>).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"

setting() {
  local name="$1" default="$2" value
  value="${!name:-$default}"
  if ! [[ "$value" =~ ^[1-9][0-9]*$ ]]; then
    echo "cohort_bench: $name must be a positive whole number, not '$value'" >&2
    exit 2
  fi
  echo "$value"
}
# At 10^8 events the pool is 500,000 (5,000 per file): a placing job holds the map and the file
# it places, and a 10^6-event map puts a job of a 10^6-event file above 1 GB.
if [ "${BENCH_HUGE:-0}" = 1 ]; then default_events=1000000 default_per_file=5000
else default_events=100000 default_per_file=10000; fi
files=$(setting COHORT_FILES 100)
events=$(setting COHORT_EVENTS $default_events)
channels=$(setting COHORT_CHANNELS 30)
per_file=$(setting COHORT_PER_FILE $default_per_file)
cores=$(setting COHORT_CORES 2)
threads=$(setting COHORT_THREADS 1)
seed=$(setting COHORT_SEED 1)

tool="$build/bin/Tessel_Script"
for program in "$tool" "$build/bin/make_bench_inputs"; do
  [ -x "$program" ] || { echo "cohort_bench: $program is missing: build it first (make build)" >&2; exit 2; }
done
for program in snakemake /usr/bin/time /usr/bin/python3; do
  command -v "$program" >/dev/null || {
    echo "cohort_bench: $program is missing (scripts/setup.sh bench workflow installs it)" >&2; exit 2; }
done

# The cohort, made once per size: a folder that exists is complete, since it
# only gets its name once every file is written.
data="$here/bench/data/cohort_${files}x${events}x${channels}"
if [ ! -d "$data" ]; then
  mkdir -p "$(dirname "$data")"
  rm -rf "$data.partial"
  /usr/bin/time -f "%e %M" -o "$data.time" \
    "$build/bin/make_bench_inputs" cohort "$files" "$events" "$channels" "$data.partial" "$seed"
  read -r gen_wall gen_rss <"$data.time"
  rm -f "$data.time"
  mv "$data.partial" "$data"
  echo "generated $files files in ${gen_wall} s, peak $((gen_rss / 1024)) MiB"
fi
data_mb=$(( $(du -sk "$data" | cut -f1) / 1024 ))

out="$build/bench-out/cohort"
results="$out/results"
mkdir -p "$out"
# Each run starts from nothing, so every job runs and is measured.
rm -rf "$results" "$out/.snakemake" "$out/peaks"
mkdir -p "$out/peaks"
# The tool as the workflow runs it, under GNU time: each run's own peak in a file of its own
# (named by mktemp: a process number comes round again in a run of hundreds of jobs).
cat >"$out/timed_tool" <<WRAP
#!/bin/sh
exec /usr/bin/time -f "%e %M \$*" -o "\$(mktemp --suffix=.txt "$out/peaks/run.XXXXXX")" "$tool" "\$@"
WRAP
chmod +x "$out/timed_tool"
echo "== cohort: $files files x $events events x $channels channels ($data_mb MiB of FCS), pool $((files * per_file)) events, --cores $cores, $threads thread(s) per job"

how=(--cores "$cores")
if [ "${COHORT_SLURM:-0}" = 1 ]; then
  how=(--profile "$here/workflows/cohort/profiles/slurm")
  echo "   through SLURM (SLURM_CONF=${SLURM_CONF:-unset}); the cluster's CPUs set how many jobs run at once"
fi
set +e
/usr/bin/time -f "%e" -o "$out/workflow.time" \
  snakemake -s "$here/workflows/cohort/Snakefile" "${how[@]}" --directory "$out" \
  --config input="$data" output="$results" tool="$out/timed_tool" per_file="$per_file" threads="$threads" seed="$seed" \
  >"$out/workflow.log" 2>&1
status=$?
set -e
if [ $status -ne 0 ]; then
  echo "cohort_bench: the workflow failed (exit $status); the last lines of $out/workflow.log:" >&2
  tail -n 20 "$out/workflow.log" >&2
  exit 1
fi
total_wall=$(tail -n 1 "$out/workflow.time")

# The same pooled sample fitted once by the tool alone, as the fit job does.
/usr/bin/time -f "%e %M" -o "$out/lone_fit.time" \
  "$tool" --isOmnyra -i "$results/work/pooled.csv" -o "$out/lone_fit.tessel.csv" -r cohort \
  --seed "$seed" --threads "$threads" >"$out/lone_fit.log" 2>&1
read -r lone_wall lone_rss_kib <"$out/lone_fit.time"

/usr/bin/python3 - "$results" "$total_wall" "$lone_wall" "$lone_rss_kib" "$files" "$events" "$per_file" \
  "$cores" "$threads" "$out/peaks" <<'EOF' | tee "$out/summary.txt"
import csv, glob, os, statistics, sys

results, total_wall, lone_wall, lone_rss_kib = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
files, events, per_file, cores, threads = (int(v) for v in sys.argv[5:10])


def record(path):
    with open(path, newline="") as f:
        row = list(csv.DictReader(f, delimiter="\t"))[-1]
    # A job that ends before Snakemake's first memory sample records "NA", or
    # 0 when the sample caught the process before it held any memory.
    rss = row["max_rss"]
    value = float(rss) if rss not in ("", "NA", "-") else 0.0
    return float(row["s"]), value if value > 0 else None


def jobs(pattern):
    found = {os.path.splitext(os.path.basename(p))[0]: record(p) for p in sorted(glob.glob(pattern))}
    if not found:
        sys.exit(f"cohort_bench: no benchmark files match {pattern}")
    return found


fit_wall, fit_rss = record(os.path.join(results, "benchmarks", "fit.tsv"))
samples = jobs(os.path.join(results, "benchmarks", "sample", "*.tsv"))
places = jobs(os.path.join(results, "benchmarks", "place", "*.tsv"))
walls = sorted(w for w, _ in places.values())
largest = max(places, key=lambda stem: places[stem][1] or 0.0)


def mib(value):
    return "not sampled" if value is None else f"{value:.0f} MiB"


def quantile(q):
    return walls[min(len(walls) - 1, int(q * (len(walls) - 1) + 0.5))]


print(f"COHORT files={files} events_per_file={events} pool={files * per_file} cores={cores} threads_per_job={threads}")
print(f"  total wall: {total_wall:.1f} s (sampling, pooling, fit, {len(places)} placements, pictures)")
print(f"  sample jobs: {len(samples)}, wall sum {sum(w for w, _ in samples.values()):.1f} s, "
      f"peak RSS max {mib(max((r for _, r in samples.values() if r is not None), default=None))}")
print(f"  fit job: wall {fit_wall:.1f} s, peak RSS {mib(fit_rss)} (sampled)")
print(f"  place jobs: {len(places)}, wall min {walls[0]:.1f} / median {statistics.median(walls):.1f} / "
      f"p90 {quantile(0.9):.1f} / max {walls[-1]:.1f} s, sum {sum(walls):.1f} s")
print(f"  largest place job: {largest}, peak RSS {mib(places[largest][1])} (sampled)")
# The kernel's peaks of every tool run of the workflow (GNU time), by kind of job.
true_peaks = []
for path in glob.glob(os.path.join(sys.argv[10], "*.txt")):
    with open(path) as f:
        line = f.read().strip().splitlines()[-1].split(" ", 2)
    kind = "sample" if "--sample" in line[2] else "fit" if "--save-model" in line[2] else "place"
    true_peaks.append((int(line[1]) / 1024, kind, float(line[0])))
if true_peaks:
    for kind in ("sample", "fit", "place"):
        mine = sorted(p for p in true_peaks if p[1] == kind)
        if mine:
            print(f"  {kind} runs: {len(mine)}, true peak RSS max {mine[-1][0]:.0f} MiB, "
                  f"wall max {max(p[2] for p in mine):.1f} s")
    largest = max(true_peaks)
    print(f"  largest job: {largest[1]}, true peak RSS {largest[0]:.0f} MiB (GNU time)")
print(f"LONE FIT of the same {files * per_file}-event pool, {threads} thread(s): wall {lone_wall:.1f} s, "
      f"peak RSS {lone_rss_kib / 1024:.0f} MiB")
EOF
echo "(logs and benchmark files: $out)"
