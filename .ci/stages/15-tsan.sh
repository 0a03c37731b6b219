#!/usr/bin/env bash
# The tests that start more than one thread, in their own process or in a
# program they run, built with ThreadSanitizer (the plug-in, the host and the
# simulator included): a data race or a lock-order inversion fails the test
# that ran into it. TZ is set, so that glibc's own tzset lock, taken by
# localtime_r in every thread, is not reported. Every test is bounded by the
# preset's timeout. `ctest --preset tsan` on a whole tsan build still runs
# every test there is.
#
# Which tests start a thread, as scripts/threaded-tests found by running every
# test program with each pthread_create noted (run it again when tests that
# start threads are added):
#   host_e2e_tests  all: they run the built ups-host, which starts a thread a
#                   unit, the store's writer and the control input;
#   store_tests     all but the suites that read a store or draw in one thread
#                   (the charts and their axes, the report, the time bounds),
#                   listed below;
#   ups_host_tests  two suites: the log gathered from several threads and the
#                   output shared by them; its other tests start no thread;
#   stream_tests    the plug-in's lines of two devices on two threads;
#   sim_terminal_tests  the built megatec-sim: one thread, but its signal
#                   handler, whose calls the sanitizer checks;
#   Docs.LinksAndCommandsResolve  runs the built ups-host.
# The rest starts no thread and takes no lock (the framework's mutex members
# are never locked by the plug-in or the stand-in host), so the sanitizer
# would have nothing to see there: the plug-in's test programs on the stand-in
# host, the simulator's model, the test helpers. AddressSanitizer runs them.
# Left out by the preset too: the allocation-counting tests (the sanitizer
# owns operator new) and the 4 GiB cache string.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

ensure_packages "${BASE_PACKAGES[@]}"
store_single=(HistoryOptions LeastRange LimitLines Report ReportChart ReportGap RoundAxis Series
              Table/Gaps Table/HistoryRefusals Table/LabelStack Table/ReportLimitLabels
              Table/RoundAxisTicks Table/SvgDocument Table/TimeBounds TerminalChart)
ups_host_threaded=(GatheredLog SharedOutput)
stream_threaded=(TwoThreads)
# Their dependencies (ups-host, megatec-sim, the plug-in) come with them.
build_preset tsan host_e2e_tests store_tests sim_terminal_tests ups_host_tests stream_tests
cd "$ROOT"
build="$ROOT/build/tsan"

# suites PROGRAM: the suites PROGRAM lists, one a line.
suites() {
  local exe
  exe="$(find "$build/tests" -type f -name "$1" -perm -u+x | head -n 1)"
  [ -n "$exe" ] || { echo "tsan: $1 was not built" >&2; return 1; }
  "$exe" --gtest_list_tests | sed -n 's/^\([^ #][^ ]*\)\.$/\1/p'
}
# present PROGRAM SUITE...: each SUITE is one of PROGRAM's, so that a renamed
# suite fails here instead of leaving the sanitizer's run.
present() {
  local program="$1" listed suite
  shift
  listed="$(suites "$program")"
  for suite in "$@"; do
    grep -qxF "$suite" <<<"$listed" || { echo "tsan: $program has no suite $suite" >&2; return 1; }
  done
}
present store_tests "${store_single[@]}"
present ups_host_tests "${ups_host_threaded[@]}"
present stream_tests "${stream_threaded[@]}"
chosen="$(suites host_e2e_tests
          suites sim_terminal_tests
          suites store_tests | grep -vxF -f <(printf '%s\n' "${store_single[@]}")
          printf '%s\n' "${ups_host_threaded[@]}" "${stream_threaded[@]}")"
# A suite of the same name in a program not built here names no test: the
# programs not built have none.
regex="^(($(sort -u <<<"$chosen" | paste -sd '|'))\.|Docs\.LinksAndCommandsResolve$)"
ctest --preset tsan -j "$TEST_JOBS" -R "$regex"
