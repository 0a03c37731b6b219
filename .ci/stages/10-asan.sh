#!/usr/bin/env bash
# The whole test suite again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (the plug-in included). Any report fails a test:
# the preset's test environment halts on the first error and reports leaks.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

ensure_packages "${BASE_PACKAGES[@]}"
build_preset asan
cd "$ROOT"
ctest --preset asan -j "$TEST_JOBS"
