#!/usr/bin/env bash
# Builds and runs the libFuzzer targets of the readers of stored bytes: compressed
# documents (Unz), the pack header reader and the loudness unpacker. Built with clang,
# -fsanitize=fuzzer,address,undefined, into build-fuzz/; installs clang when missing.
#
# usage: scripts/fuzz.sh [seconds per target (default 120)] [unz|pack|loud ...]
set -euo pipefail

cd "$(dirname "$0")/.."
SECS=${1:-120}
shift || true
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=(unz pack loud)

CLANG_VERSION=19  # the first clang whose C++23 mode reads libstdc++ 12's <expected>
CXX=clang++-$CLANG_VERSION
if ! command -v "$CXX" >/dev/null 2>&1 || [[ ! -d /usr/lib/llvm-$CLANG_VERSION/lib/clang/$CLANG_VERSION/lib/linux ]]; then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    clang-$CLANG_VERSION libclang-rt-$CLANG_VERSION-dev
fi

OUT=build-fuzz
mkdir -p "$OUT/obj" "$OUT/corpus" "$OUT/seeds"
FLAGS=(-std=c++23 -O1 -g -fno-omit-frame-pointer -Isrc -DNDEBUG)
SAN=(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)

# The probe dictionary, embedded as the library build embeds it.
"$CXX" -std=c++23 -O1 tools/embed.cpp -o "$OUT/embed"
echo "$PWD/src/db/zdoc-probe.dict" > "$OUT/zdocdict.list"
"$OUT/embed" zdocdict "$PWD/src/db" "$OUT/zdocdict.list" "$OUT/embed_zdocdict.cpp"

SOURCES=(src/base/*.cpp src/loud/loud.cpp src/pack/pack.cpp src/db/zdoc.cpp "$OUT/embed_zdocdict.cpp")
OBJS=()
for s in "${SOURCES[@]}"; do
  o="$OUT/obj/$(echo "$s" | tr '/' '_').o"
  if [[ ! -f "$o" || "$s" -nt "$o" ]]; then
    "$CXX" "${FLAGS[@]}" "${SAN[@]}" -c "$s" -o "$o"
  fi
  OBJS+=("$o")
done
LIBS=(-lz -lsqlite3 -lfmt -licuuc -licui18n -lpthread)

# Small seeds: a document of each form, a pack, a blob of levels.
printf '\x01\x03\x00' > "$OUT/seeds/unz-empty"
printf '\x01\x01\x05\x00\xfa\xffhello' > "$OUT/seeds/unz-stored"
printf 'BRDLPK01\x00\x00\x00\x2a{"items":[{"o":0,"s":10},{"o":10,"s":20}]}0123456789abcdefghijklmnopqrst' > "$OUT/seeds/pack-two"
printf 'BRDLPK01\x00\x00\x00\x19{"meta":{"a":1},"items":[]}' > "$OUT/seeds/pack-meta"
printf '\x01\x01\x3c\x01\x03\x00\xfc\xff\x1e\x01\xff' > "$OUT/seeds/loud-stored"

status=0
for t in "${TARGETS[@]}"; do
  bin="$OUT/fuzz_$t"
  "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer,address,undefined "tests/fuzz/fuzz_$t.cpp" "${OBJS[@]}" "${LIBS[@]}" -o "$bin"
  mkdir -p "$OUT/corpus/$t" "$OUT/seeds/$t"
  cp "$OUT"/seeds/"$t"-* "$OUT/seeds/$t/" 2>/dev/null || true
  echo "== fuzz_$t for ${SECS}s"
  if ! "$bin" -max_total_time="$SECS" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$OUT/$t-" "$OUT/corpus/$t" "$OUT/seeds/$t" 2> "$OUT/fuzz_$t.log"; then
    echo "fuzz_$t found a fault; see $OUT/fuzz_$t.log and the $OUT/$t-* artifact"
    status=1
  fi
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$OUT/fuzz_$t.log" || tail -5 "$OUT/fuzz_$t.log"
done
exit $status
