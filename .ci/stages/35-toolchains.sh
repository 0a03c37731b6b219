#!/usr/bin/env bash
# The plug-in and its tests with the other compilers it must build clean
# with (-Werror): clang 14 and g++ 11 (presets clang and gcc11). The stand-in
# host program and the simulator are left out: what is proven here is the
# plug-in, hosted by the test programs, and its layout against the baseline.
# clang builds the header variants whole (check-host reads its hosts' debug
# information, which differs from GCC's); g++ 11 compiles the plug-in on each
# of them, and its debug information is read as g++ 12's of the test stage.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

ensure_packages "${BASE_PACKAGES[@]}" clang-14 g++-11
cd "$ROOT"
for preset in clang gcc11; do
  echo "== $preset"
  build_preset "$preset"
  ctest --preset "$preset" -j "$TEST_JOBS"
done
