#!/usr/bin/env bash
# The soak: 100,000 polls of ups-host against megatec-sim's noisy line, the
# line vanishing and coming back three times per host; beside them one host
# making 300,000 polls of a quiet line, and one host polling 16 units of every
# kind (normal, noisy, outage, silent, one whose line vanishes and returns)
# 200,000 times in all, their memory sampled all along. Prints its figures;
# about 3.5 minutes on two cores. Then 20 cuts at random moments of a host's
# file system (an ext4 image turned read-only under it, as a failing disk or
# a power cut leaves what reached the device): each time the file is intact
# and holds what the host's closing line says (about 15 s; skipped where loop
# devices are not allowed). Then 4 cuts taken 10 s after a unit went silent
# with a long timeout or the reader of standard output stopped: each time
# every printed record is in the file (about 50 s; root only).
#   SOAK_ARGS   extra soak-run options, e.g. "--polls 20000 --pairs 8 --long-polls 100000"
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

ensure_packages "${BASE_PACKAGES[@]}"
build_preset debug >/dev/null
# shellcheck disable=SC2086
"$ROOT/build/debug/soak-run" ${SOAK_ARGS:-}
STORE_CUTS=20 "$ROOT/build/debug/tests/ups_host/store_tests" --gtest_filter='ReadOnlyDisk.*'
if [ "$(id -u)" = 0 ]; then "$ROOT/scripts/store-cuts" 2; fi
