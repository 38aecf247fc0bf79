#!/usr/bin/env bash
# Builds and runs the libFuzzer targets of tests/fuzz (one per family of readers of bytes
# from outside: stored documents, names, the local network, trackers, HTTP clients, the
# journal's files, ffprobe's answers, the server's connections, credentials, request bodies,
# a worker's records and chunks, files made by others and ffmpeg's logs). Everything is
# built with clang under AddressSanitizer and UBSan into build-fuzz/ (clang is installed
# when missing); seeds are made by fuzz_seeds (and by ffmpeg for the mp4 targets) into
# build-fuzz/seeds/, a target's
# dictionary is tests/fuzz/<name>.dict, what the fuzzers learn is kept in
# build-fuzz/corpus/, crash inputs go to build-fuzz/artifacts/.
# Not part of the test suite: a crash input found here becomes a unit test of its library.
#
# usage: scripts/fuzz.sh [-j N] [seconds per target (default 120)] [target ...]
#        scripts/fuzz.sh --list
#   -j N   runs N targets at once (default 1)
set -euo pipefail

cd "$(dirname "$0")/.."
ALL=()
for f in tests/fuzz/fuzz_*.cpp; do
  n=${f#tests/fuzz/fuzz_}
  ALL+=("${n%.cpp}")
done

JOBS=1
case "${1:-}" in
  --list) printf '%s\n' "${ALL[@]}"; exit 0 ;;
  -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; echo "targets: ${ALL[*]}"; exit 0 ;;
  -j) JOBS=${2:?-j needs a number}; shift 2 ;;
esac
SECS=${1:-120}
shift || true
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=("${ALL[@]}")
for t in "${TARGETS[@]}"; do
  [[ " ${ALL[*]} " == *" $t "* ]] || { echo "no target $t (targets: ${ALL[*]})" >&2; exit 2; }
done

CLANG_VERSION=19  # the first clang whose C++23 mode reads libstdc++ 12's <expected>
if ! command -v clang++-$CLANG_VERSION >/dev/null 2>&1 || [[ ! -d /usr/lib/llvm-$CLANG_VERSION/lib/clang/$CLANG_VERSION/lib/linux ]]; then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    clang-$CLANG_VERSION libclang-rt-$CLANG_VERSION-dev
fi

OUT=build-fuzz
if [[ ! -f $OUT/build.ninja ]]; then
  cmake -S . -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-$CLANG_VERSION -DCMAKE_CXX_COMPILER=clang++-$CLANG_VERSION \
    -DBRINDEL_FUZZ=ON -DBRINDEL_TESTS=OFF -DBRINDEL_BENCH=OFF >/dev/null
fi
BUILD_JOBS=${BUILD_JOBS:-4}
if ! ninja -C "$OUT" -j "$BUILD_JOBS" fuzz_seeds $(printf 'fuzz_%s ' "${TARGETS[@]}") > "$OUT/build.log" 2>&1; then
  grep -E 'error|FAILED' -A3 "$OUT/build.log" | head -40
  echo "the build failed; see $OUT/build.log" >&2
  exit 1
fi

mkdir -p "$OUT/seeds" "$OUT/corpus" "$OUT/artifacts"
ASAN_OPTIONS=detect_leaks=0 "$OUT/tests/fuzz/fuzz_seeds" . "$OUT/seeds" >/dev/null
if [[ " ${TARGETS[*]} " == *" mp4index "* || " ${TARGETS[*]} " == *" retime "* || " ${TARGETS[*]} " == *" concat "* ]]; then
  if [[ ! -d $OUT/seeds/concat ]] && command -v ffmpeg >/dev/null; then
    tests/fuzz/mp4seeds.sh "$OUT/seeds" >/dev/null
  fi
fi

# Stack traces with names: any llvm-symbolizer will do.
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]]; then
  for s in /usr/lib/llvm-$CLANG_VERSION/bin/llvm-symbolizer /usr/lib/llvm-*/bin/llvm-symbolizer; do
    [[ -x $s ]] && { export ASAN_SYMBOLIZER_PATH=$s; break; }
  done
fi

# The targets' scratch files (chunks, subtitle files, an App's data folder) in memory when
# the machine has a memory file system: a run should measure the readers, not the disk.
if [[ -z ${TMPDIR:-} && -d /dev/shm && -w /dev/shm ]]; then
  export TMPDIR=/dev/shm
fi

# Runs one target; its summary line goes to its .summary file.
run() {
  local t=$1 bin="$OUT/tests/fuzz/fuzz_$1" log="$OUT/fuzz_$1.log"
  mkdir -p "$OUT/corpus/$t" "$OUT/seeds/$t"
  local rc=0 dict=()
  # A target's dictionary, when it has one: the words its format is made of.
  [[ -f tests/fuzz/$t.dict ]] && dict=(-dict="tests/fuzz/$t.dict")
  # A target's own flags, when it has them (a tighter malloc limit, for one).
  local flags=()
  [[ -f tests/fuzz/$t.flags ]] && read -r -a flags < "tests/fuzz/$t.flags"
  "$bin" "${dict[@]}" -max_total_time="$SECS" -max_len=65536 -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    "${flags[@]}" -artifact_prefix="$OUT/artifacts/$t-" "$OUT/corpus/$t" "$OUT/seeds/$t" > "$log" 2>&1 || rc=$?
  local done runs cov ft execs
  done=$(grep -E '^#[0-9]+.*DONE' "$log" | tail -1 || true)
  runs=$(grep -oE '^stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  cov=$(grep -oE 'cov: [0-9]+' <<<"$done" | grep -oE '[0-9]+' || echo "?")
  ft=$(grep -oE 'ft: [0-9]+' <<<"$done" | grep -oE '[0-9]+' || echo "?")
  execs=$(grep -oE 'exec/s: [0-9]+' <<<"$done" | grep -oE '[0-9]+' || echo "?")
  if ((rc)); then
    echo "$t: FOUND A FAULT after $runs runs; see $log and $OUT/artifacts/$t-*" > "$OUT/fuzz_$t.summary"
  else
    printf '%-12s runs %-10s cov %-6s ft %-7s exec/s %s\n' "$t" "$runs" "$cov" "$ft" "$execs" > "$OUT/fuzz_$t.summary"
  fi
  cat "$OUT/fuzz_$t.summary"
  return $rc
}

rm -f "$OUT"/fuzz_*.summary
for t in "${TARGETS[@]}"; do
  echo "== fuzz_$t for ${SECS}s"
  run "$t" &
  while (($(jobs -rp | wc -l) >= JOBS)); do wait -n || true; done
done
wait
! grep -l "FOUND A FAULT" "$OUT"/fuzz_*.summary >/dev/null 2>&1
