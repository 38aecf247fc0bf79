#!/usr/bin/env bash
# The C++ suite: every test once; a test that fails runs once more (a fault of timing on a
# loaded machine shows in the log without stopping the run), and the names of all tests that
# failed their first run are printed at the end, whether their second run passed or not:
# each is a fault to mend.
#   scripts/ctest.sh BUILD_DIR JOBS [more ctest arguments]
set -uo pipefail
build=${1:?build folder}
jobs=${2:?jobs}
shift 2
cd "$build" || exit 2

# A failing test prints its failures alone (GTEST_BRIEF).
export GTEST_BRIEF=1
# The servers of the suite that detect this machine's encoders share one detection
# (tests/support/sharedcaps.h): the first that proves everything writes it here.
capsDir=$(mktemp -d /tmp/brindel-test-caps-XXXXXX) || exit 2
trap 'rm -rf "$capsDir"' EXIT
export BRINDEL_TEST_CAPS="$capsDir/caps.json"
failedLog=Testing/Temporary/LastTestsFailed.log
rm -f "$failedLog"
if ctest --output-on-failure -j "$jobs" "$@"; then
  exit 0
fi
if [ ! -s "$failedLog" ]; then
  echo "ctest failed before any test had run" >&2
  exit 1
fi
# Lines read "number:name"; the cases of a GoogleTest program come from its output.
firstRun=$(cut -d: -f2- "$failedLog")
cases=$(grep -ho '^\[  FAILED  \] [^ ,]*' Testing/Temporary/LastTest.log 2>/dev/null | cut -c14- | sort -u)
echo
echo "== Running once more the tests that failed:"
echo "$firstRun" | sed 's/^/   /'
ctest --output-on-failure -j "$jobs" --rerun-failed "$@"
status=$?
echo
echo "== Tests that failed their first run (each is a fault to mend):"
echo "$firstRun" | sed 's/^/   /'
if [ -n "$cases" ]; then
  echo "   their failed cases:"
  echo "$cases" | sed 's/^/     /'
fi
if [ "$status" -eq 0 ]; then
  echo "   (all passed their second run)"
fi
exit "$status"
