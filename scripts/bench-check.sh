#!/usr/bin/env bash
# Runs every bench program of a build folder once and reports those that do not run to their
# end: a crash (killed by a signal), a failure (an exit status other than 0) or a run longer than
# the limit. Google Benchmark programs run each case briefly (--benchmark_min_time); the
# programs with a main of their own run as they are. Not a test: the figures the programs print
# are not checked, only that each ends well, and how long it took.
#
#   scripts/bench-check.sh [build folder] [seconds a program may take]
#
# BENCH_JOBS=n runs n programs at once (1 by default: the figures then mean something);
# BENCH_CPUS="0,1" runs each program on those processors only (taskset), as CI's two cores;
# BENCH_ONLY=regex runs the programs whose path matches it. The output of each program is kept
# in a folder named at the end; the last lines of a program that failed are printed.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)

# One program: its line ("ok" or "FAILED" with the reason, and the seconds) on stdout.
if [ "${1:-}" = "--one" ]; then
  build=$2 rel=$3 limit=$4 logs=$5
  b="$build/$rel"
  # Its source: the program's name, or that name without the folder's prefix (kelvo_chan_bench).
  src="$root/$rel.cpp"
  name=$(basename "$rel") dir=$(basename "$(dirname "$rel")")
  [ -f "$src" ] || src="$root/$(dirname "$rel")/${name#"$dir"_}.cpp"
  args=()
  # A program without a main of its own is Google Benchmark's: each case once, briefly.
  if [ -f "$src" ] && ! grep -q '^int main' "$src"; then args=(--benchmark_min_time=0.01); fi
  pin=()
  if [ -n "${BENCH_CPUS:-}" ]; then pin=(taskset -c "$BENCH_CPUS"); fi
  log="$logs/$(echo "$rel" | tr '/' '_').log"
  t0=$(date +%s%N)
  (cd "$(dirname "$b")" && timeout -k 10 "$limit" "${pin[@]}" "./$(basename "$b")" "${args[@]}") >"$log" 2>&1
  rc=$?
  secs=$(( ($(date +%s%N) - t0) / 1000000000 ))
  if [ $rc -eq 0 ]; then
    printf 'ok      %5d s  %s\n' "$secs" "$rel"
    exit 0
  fi
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    why="timed out after $limit s"
  elif [ $rc -gt 128 ]; then
    why="crashed: signal $((rc - 128)) ($(kill -l $((rc - 128)) 2>/dev/null || echo '?'))"
  else
    why="failed: exit status $rc"
  fi
  {
    printf 'FAILED  %5d s  %s: %s\n' "$secs" "$rel" "$why"
    tail -n 15 "$log" | sed 's/^/        | /'
  } | flock "$logs/.out" cat
  exit 1
fi

build=${1:-build}
limit=${2:-600}
if [ ! -d "$build/bench" ]; then
  echo "no bench programs in $build/bench (configured with BRINDEL_BENCH=OFF?)" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
logs=$(mktemp -d "${TMPDIR:-/tmp}/brindel-bench-check.XXXXXX")
touch "$logs/.out"

find "$build/bench" -maxdepth 3 -type f -executable -name '*_bench' | sort | while IFS= read -r b; do
  rel=${b#"$build"/}
  if [ -n "${BENCH_ONLY:-}" ] && ! [[ $rel =~ $BENCH_ONLY ]]; then continue; fi
  echo "$rel"
done >"$logs/.list"
total=$(wc -l <"$logs/.list")

xargs -a "$logs/.list" -P "${BENCH_JOBS:-1}" -I{} bash "$0" --one "$build" {} "$limit" "$logs" | tee "$logs/.results"
good=$(grep -c '^ok ' "$logs/.results")
echo "$good of $total bench programs ran to their end; their output is in $logs"
[ "$good" -eq "$total" ]
