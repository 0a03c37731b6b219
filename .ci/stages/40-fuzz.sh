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

status=0
for target in receive settings; do
  fuzzer="$ROOT/build/fuzz/fuzz/${target}_fuzzer"
  kept="$ROOT/fuzz/regressions/$target"
  mkdir -p "$work/$target" "$kept"
  cp "$ROOT/fuzz/corpus/$target"/* "$work/$target/"
  echo "fuzzing $target for ${seconds}s"
  if ! (cd "$work" && "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
          -print_final_stats=1 -artifact_prefix="$kept/" "$work/$target" \
          >"$work/$target.log" 2>&1); then
    tail -n 60 "$work/$target.log"
    echo "fuzz target $target failed; the input is in $kept" >&2
    status=1
  else
    grep 'cov:' "$work/$target.log" | tail -n 1 || true
    grep -E '^(Done|stat::new_units_added|stat::peak_rss_mb)' "$work/$target.log" || true
  fi
done
exit "$status"
