#!/usr/bin/env bash
# The benchmarks must keep building and running; their figures are not judged
# here, and the README is left alone.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

ensure_packages "${BASE_PACKAGES[@]}" libbenchmark-dev

build_preset bench
cd "$ROOT"
build/bench/bench/vorla_bench --benchmark_min_time=0.01
