#!/usr/bin/env bash
# The soak: 100,000 polls of ups-host against megatec-sim's noisy line, the
# line vanishing and coming back three times per host, and beside them one
# host making 300,000 polls of a quiet line, its memory sampled all along.
# Prints its figures.
#   SOAK_ARGS   extra soak-run options, e.g. "--polls 20000 --pairs 8 --long-polls 100000"
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

ensure_packages "${BASE_PACKAGES[@]}"
build_preset debug >/dev/null
# shellcheck disable=SC2086
"$ROOT/build/debug/soak-run" ${SOAK_ARGS:-}
