#!/usr/bin/env bash
# Every header of the server, the engine and the DHT node compiles on its own: a unit that
# includes only it, with the include folders and definitions of a unit of its library (read
# from the build folder's compile_commands.json) and without the library's precompiled header,
# is checked with -fsyntax-only. The unity batches and the precompiled headers hide a missing
# #include; the headers are checked in about five minutes of four cores, without a second build.
#   scripts/check-alone.sh [BUILD_DIR (default build)] [JOBS (default 3)] [header ...]
#   scripts/check-alone.sh --units NONUNITY_BUILD_DIR [JOBS] [path prefix ...]
# Headers are named from the top of the tree (src/base/json.h); none named means all of them.
# With --units, every source file of a build folder configured with -DBRINDEL_UNITY=OFF (it
# need not be built) is checked the same way, each with its own flags and without the
# precompiled header; a prefix (src/server/, tests/) narrows them. That takes about an hour of
# four cores: run it after changing what many files include.
# Prints what fails with the compiler's first errors; exits 1 when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=headers
if [ "${1:-}" = "--units" ]; then
  mode=units
  shift
fi
build=${1:-build}
jobs=${2:-3}
shift 2 || shift $#
commands=$build/compile_commands.json
if [ ! -f "$commands" ]; then
  echo "no $commands: configure the build folder first (cmake -S . -B $build -G Ninja)" >&2
  exit 2
fi
if [ "$mode" = headers ] && [ $# -eq 0 ]; then
  mapfile -t names < <(git ls-files 'src/*.h' 'kelvo/*.h' 'dht/*.h')
else
  names=("$@")
fi

# One line per check: what is checked, a tab, the folder to run in, a tab, the compiler's
# arguments after -fsyntax-only (a header's ends in "-": its unit comes on standard input).
plan=$(python3 - "$mode" "$commands" "$PWD" "${names[@]}" <<'PY'
import json, os, shlex, sys
mode, commands, root, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
# A unit's library is named by its object's folder: <folder>/CMakeFiles/<target>.dir/...,
# where <folder> is the library's source folder relative to the top of the tree.
libs, units = {}, []
for entry in json.load(open(commands)):
    args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    if "-o" not in args or "-x" in args:
        continue  # the precompiled header itself
    out = args[args.index("-o") + 1]
    if "/CMakeFiles/" not in out:
        continue
    folder = out.split("/CMakeFiles/")[0]
    flags, i = [], 1
    while i < len(args):
        a = args[i]
        if a in ("-isystem", "-iquote", "-I", "-D"):
            flags += [a, args[i + 1]]; i += 2; continue
        if a.startswith(("-I", "-D", "-isystem", "-std=")) or a == "-pthread":
            flags.append(a)
        i += 1
    src = os.path.relpath(entry["file"], root)
    libs.setdefault(folder, []).append((src, flags))
    units.append((src, entry["directory"], flags))
if mode == "units":
    if any("/Unity/" in src for src, _, _ in units):
        sys.exit(f"{commands} holds unity batches: configure a folder with -DBRINDEL_UNITY=OFF")
    for src, where, flags in units:
        if src.startswith("..") or (names and not any(src.startswith(n) for n in names)):
            continue  # a source the build generates
        print(f"{src}\t{where}\t{shlex.join(flags + [os.path.join(root, src)])}")
    sys.exit()
for h in names:
    folder = max((f for f in libs if h.startswith(f + "/")), key=len, default=None)
    if folder is None:
        print(f"{h}\t.\t")
        continue
    # The header's own unit when it has one (its flags may be its own, as libvips' units'),
    # else the library's first unit.
    own = os.path.splitext(h)[0] + ".cpp"
    flags = next((f for s, f in libs[folder] if s == own), libs[folder][0][1])
    print(f"{h}\t.\t{shlex.join(['-x', 'c++'] + flags + ['-'])}")
PY
)

check() {
  local name=$1 where=$2 args=$3 errors
  if [ -z "$args" ]; then
    echo "== $name: no unit of its library in $commands"
    return 1
  fi
  # The arguments were quoted for the shell by the plan.
  if ! errors=$(cd "$where" && echo "#include \"${name#src/}\"" | eval "c++ -fsyntax-only $args" 2>&1); then
    echo "== $name"
    echo "$errors" | grep -m 8 -E 'error|required from' || echo "$errors" | head -8
    return 1
  fi
}
export -f check
export commands
count=$(echo "$plan" | grep -c . || true)
failed=0
echo "$plan" | tr '\t' '\n' | xargs -d '\n' -n 3 -P "$jobs" bash -c 'check "$0" "$1" "$2"' || failed=1
if [ "$failed" -ne 0 ]; then
  echo "some of the $count $mode do not compile on their own" >&2
  exit 1
fi
echo "$count $mode compile on their own"
