#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time over a copy of
# its seed corpus (new finds stay in the copy). A crash, a leak or a failed
# check fails the stage; the input is kept in fuzz/regressions/<target>/ of
# the work tree so that it can be committed and replayed by the test suite.
#   FUZZ_SECONDS   time per target (default 60)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

ensure_packages "${BASE_PACKAGES[@]}" clang-14 libclang-rt-14-dev
build_preset fuzz

seconds="${FUZZ_SECONDS:-60}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# fuzz TARGET: one bounded run of TARGET; its output in $work/TARGET.log.
fuzz() {
  local target="$1"
  local fuzzer="$ROOT/build/fuzz/fuzz/${target}_fuzzer"
  local kept="$ROOT/fuzz/regressions/$target"
  mkdir -p "$work/$target" "$kept"
  cp "$ROOT/fuzz/corpus/$target"/* "$work/$target/"
  (cd "$work" && "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 -artifact_prefix="$kept/" "$work/$target" >"$work/$target.log" 2>&1)
}

# A fuzzer keeps one core busy: with two jobs or more both targets run at
# once, each for the whole time, so the stage takes the time of one.
targets=(receive settings)
declare -A pid
for target in "${targets[@]}"; do
  echo "fuzzing $target for ${seconds}s"
  if [ "$JOBS" -ge 2 ]; then
    fuzz "$target" &
    pid[$target]=$!
  else
    fuzz "$target" && pid[$target]=ok || pid[$target]=failed
  fi
done

status=0
for target in "${targets[@]}"; do
  result=0
  case "${pid[$target]}" in
    ok) ;;
    failed) result=1 ;;
    *) wait "${pid[$target]}" || result=$? ;;
  esac
  if [ "$result" -ne 0 ]; then
    tail -n 60 "$work/$target.log"
    echo "fuzz target $target failed; the input is in $ROOT/fuzz/regressions/$target" >&2
    status=1
  else
    echo "== $target"
    grep 'cov:' "$work/$target.log" | tail -n 1 || true
    grep -E '^(Done|stat::new_units_added|stat::peak_rss_mb)' "$work/$target.log" || true
  fi
done
exit "$status"
