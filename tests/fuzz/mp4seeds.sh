#!/usr/bin/env bash
# Makes seed corpora for the mp4 fuzz targets from short files ffmpeg writes:
#   tests/fuzz/mp4seeds.sh <seeds-dir>
# gives <seeds-dir>/mp4index (whole small files), <seeds-dir>/retime (fragments,
# each behind 12 bytes of sequence number and time) and <seeds-dir>/concat (chunks of one
# codec in a row, as fuzz_concat splits them).
set -euo pipefail
out=${1:?corpus folder}
mkdir -p "$out/mp4index" "$out/retime" "$out/concat"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
frag=(-movflags +frag_keyframe+empty_moov+default_base_moof)
ff() { ffmpeg -nostdin -v error -y "$@"; }
ff -f lavfi -i testsrc2=size=64x36:rate=10 -t 1 -c:v libx264 -g 5 "${frag[@]}" "$tmp/avc.mp4"
ff -f lavfi -i testsrc2=size=64x36:rate=10 -t 1 -c:v libx265 -x265-params log-level=error:keyint=5 -tag:v hvc1 "${frag[@]}" "$tmp/hevc.mp4"
ff -f lavfi -i testsrc2=size=64x36:rate=10 -t 1 -c:v libx265 -x265-params log-level=error:keyint=5 -tag:v hev1 "${frag[@]}" "$tmp/hev1.mp4"
ff -f lavfi -i testsrc2=size=64x36:rate=10 -t 1 -c:v libaom-av1 -cpu-used 8 -g 5 "${frag[@]}" "$tmp/av1.mp4"
ff -f lavfi -i testsrc2=size=64x36:rate=10 -t 1 -c:v libvpx-vp9 -deadline realtime -g 5 "${frag[@]}" "$tmp/vp9.mp4"
ff -f lavfi -i sine=sample_rate=8000 -t 0.5 -c:a aac -frag_duration 200000 -movflags +empty_moov+default_base_moof "$tmp/aac.mp4"
ff -f lavfi -i sine=sample_rate=8000 -t 0.5 -c:a aac -profile:a aac_he -frag_duration 200000 -movflags +empty_moov+default_base_moof "$tmp/he.mp4" 2>/dev/null || true
ff -f lavfi -i sine=sample_rate=48000 -t 0.5 -c:a libopus -frag_duration 200000 -movflags +empty_moov+default_base_moof "$tmp/opus.mp4"
ff -f lavfi -i sine=sample_rate=44100 -t 0.5 -c:a libmp3lame -frag_duration 200000 -movflags +empty_moov+default_base_moof "$tmp/mp3.mp4"
for f in "$tmp"/*.mp4; do
  # Whole files up to 16 KiB; longer ones cut there (a growing file).
  head -c 16384 "$f" > "$out/mp4index/$(basename "$f")"
done
# Fragments for retiming: the bytes from the first moof to the next one.
python3 - "$tmp" "$out/retime" <<'PY'
import os, struct, sys
src, dst = sys.argv[1], sys.argv[2]
for name in sorted(os.listdir(src)):
    d = open(os.path.join(src, name), 'rb').read()
    at, moofs = 0, []
    while at + 8 <= len(d):
        size, typ = struct.unpack('>I4s', d[at:at + 8])
        if size < 8: break
        if typ == b'moof': moofs.append(at)
        at += size
    for i, m in enumerate(moofs[:2]):
        end = moofs[i + 1] if i + 1 < len(moofs) else len(d)
        head = struct.pack('>IQ', i + 1, 1 << 33 if i else 12345)
        open(os.path.join(dst, f'{name}.{i}'), 'wb').write(head + d[m:min(end, m + 4096)])
PY
# Chunks to join: a file twice, and a file with one of another codec.
sep=$'\n--chunk--\n'
for f in "$tmp"/avc.mp4 "$tmp"/hevc.mp4 "$tmp"/av1.mp4; do
  { cat "$f"; printf '%s' "$sep"; cat "$f"; } | head -c 65536 > "$out/concat/$(basename "$f")"
done
{ cat "$tmp/avc.mp4"; printf '%s' "$sep"; cat "$tmp/vp9.mp4"; } | head -c 65536 > "$out/concat/mixed.mp4"
echo "seeds in $out"
