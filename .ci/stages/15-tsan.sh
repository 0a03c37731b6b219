#!/usr/bin/env bash
# The test suite built with ThreadSanitizer (the plug-in, the host and the
# simulator included): a data race or a lock-order inversion fails the test
# that ran into it. Left out, by the preset: the allocation-counting tests
# (the sanitizer owns operator new) and the 4 GiB cache string (the
# sanitizer's shadow of it would not fit a CI machine). TZ is set, so that
# glibc's own tzset lock, taken by localtime_r in every thread, is not
# reported. Every test is bounded by the preset's timeout.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

ensure_packages "${BASE_PACKAGES[@]}"
build_preset tsan
cd "$ROOT"
ctest --preset tsan -j "$JOBS"
