#!/usr/bin/env bash
# The bench report as it prints: headless Chromium prints a plan run's report
# to PDF, poppler-utils turns the pages into images and places the words,
# rsvg-convert renders the charts (the tests labelled `print`). Chromium is
# large and only this stage needs it, so it is installed here, not with the
# build's packages; the tests run on the debug build the test stage made.
# Without the tools those tests are skipped, and a skip fails this stage:
# here they must run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

ensure_packages "${BASE_PACKAGES[@]}" chromium poppler-utils librsvg2-bin
build_preset debug
cd "$ROOT"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
ctest --preset debug -L print --output-on-failure | tee "$out"
grep -q 'tests passed' "$out" || { echo "no print test ran" >&2; exit 1; }
if grep -Eq 'Not Run|Skipped' "$out"; then
  echo "a print test was skipped although its tools are installed" >&2
  exit 1
fi
