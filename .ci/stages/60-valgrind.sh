#!/usr/bin/env bash
# The end-to-end host tests once more, with every ups-host they start run
# under valgrind's memcheck: a definite leak or an invalid access in the host
# or the plug-in it loads fails the stage. Valgrind writes one log per host
# run; with -q a log holds only what it found, so any non-empty log fails too.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

ensure_packages "${BASE_PACKAGES[@]}" valgrind

# The build the test stage made: its test programs start the ups-host that
# VORLA_TEST_UPS_HOST names, here a script that runs the built one under
# memcheck, so nothing is built again.
build_preset debug >/dev/null
build="$ROOT/build/debug"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
logs="$work/memcheck"
mkdir -p "$logs"
# 97: a status no ups-host run is expected to end with, so no test can take
# a memcheck error for the host's own failure. Inlined calls are not named in
# a report's stack (--read-inline-info=no): their lines still are, and each of
# the some 400 runs starts a sixth faster.
printf '#!/bin/sh\nexec valgrind -q --read-inline-info=no --leak-check=full --show-leak-kinds=definite %s "$@"\n' \
  "--errors-for-leak-kinds=definite --error-exitcode=97 --log-file=$logs/ups-host.%p.log $build/ups-host" \
  >"$work/ups-host"
chmod +x "$work/ups-host"
export VORLA_TEST_UPS_HOST="$work/ups-host"

# Only the end-to-end tests: the suites of the host_e2e_tests program.
suites="$("$build/tests/ups_host/host_e2e_tests" --gtest_list_tests | sed -n 's/^\([^ #][^ ]*\)\.$/\1/p' |
          paste -sd '|')"
[ -n "$suites" ] || { echo "no end-to-end tests found" >&2; exit 1; }
tests=0
(cd "$build" && ctest -j "$TEST_JOBS" --timeout 300 --output-on-failure -R "^($suites)\.") || tests=$?

runs=$(find "$logs" -name 'ups-host.*.log' | wc -l)
found=0
shown=0
for log in "$logs"/ups-host.*.log; do
  # Valgrind has no wrapper for the terminal's exclusive mode (TIOCEXCL and
  # TIOCNXCL take no argument), so it notes each call; that note is no finding.
  sed -i -E '/Warning: noted but unhandled ioctl 0x540[cd] /,+2d' "$log"
  [ -s "$log" ] || continue
  found=$((found + 1))
  # The first few say enough; every run of a leak tells the same story.
  if [ "$shown" -lt 3 ]; then
    echo "== $log"
    head -n 60 "$log"
    shown=$((shown + 1))
  fi
done
if [ "$runs" -eq 0 ]; then
  echo "memcheck: no ups-host run was checked" >&2
  exit 1
fi
if [ "$found" -ne 0 ] || [ "$tests" -ne 0 ]; then
  echo "memcheck: $found of $runs ups-host runs with errors; end-to-end tests status $tests" >&2
  exit 1
fi
echo "memcheck: $runs ups-host runs, no definite leak and no invalid access"
