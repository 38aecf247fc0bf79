#!/usr/bin/env bash
# Lists, for each front-door header of a room of src/server (a header at the top of the room's
# folder), who includes it: the other rooms, then tests, bench, cmd and the other folders of
# src, each once. A header that only its own room includes is marked "(own room only)"; tests and
# benches may reach a room's inside, so such a header belongs in the room's detail/ folder, unless
# another header of the door includes it (a door never includes its own inside).
#
#   scripts/doors.sh            every front-door header and its includers
#   scripts/doors.sh --unused   the headers that no other room, nor cmd or src outside the
#                               server, includes (the candidates for detail/), with their includers
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
unused=0
[ "${1:-}" = "--unused" ] && unused=1

# Every include of a server header: "<includer group> <room>/<header>".
git ls-files -- src tests bench cmd '*.h' '*.cpp' '*.cc' | grep -E '\.(h|cpp|cc)$' | sort -u |
  xargs grep -HoE '^#include "server/[a-z_]+/[a-z_0-9]+\.h"' |
  awk -F: '{
    file = $1; inc = $2
    sub(/^#include "server\//, "", inc); sub(/"$/, "", inc)
    n = split(file, p, "/")
    if (p[1] == "src" && p[2] == "server" && n == 4 && file ~ /\.h$/) group = p[3] "/door"
    else if (p[1] == "src" && p[2] == "server") group = p[3]
    else if (p[1] == "src") group = "src/" p[2]
    else group = p[1]
    print group, inc
    if (group ~ /\/door$/) { sub(/\/door$/, "", group); print group, inc }
  }' | sort -u >/tmp/doors.$$

for dir in src/server/*/; do
  room=$(basename "$dir")
  [ "$room" = dist ] && continue
  for h in "$dir"*.h; do
    [ -e "$h" ] || continue
    name="$room/$(basename "$h")"
    users=$(awk -v h="$name" -v r="$room" '$2 == h && $1 != r && $1 !~ /\/door$/ {print $1}' /tmp/doors.$$ | tr '\n' ' ')
    rooms=$(printf '%s\n' $users | grep -vE '^(tests|bench)$' || true)
    # A header that another header of the door includes stays at the door with it.
    if awk -v h="$name" -v r="$room" '$2 == h && $1 == r "/door" {f = 1} END {exit !f}' /tmp/doors.$$; then
      users="${users}${room}'s door "
      rooms=door
    fi
    if [ -z "$rooms" ]; then
      echo "$name: ${users:-nobody}(own room only)"
    elif [ $unused = 0 ]; then
      echo "$name: $users"
    fi
  done
done
rm -f /tmp/doors.$$
