#!/usr/bin/env bash
# The benchmarks must keep building and running; their figures are not judged
# here, and docs/internals.md is left alone. The whole-program runs go in a tiny mode
# (a few polls, 1 and 2 units, beside the least poll loop and the least host
# of the plug-in) to show the harness works.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

ensure_packages "${BASE_PACKAGES[@]}" libbenchmark-dev strace util-linux python3

build_preset bench vorla_bench poll-floor plugin-floor
# The harness is tried on the programs the test stage built already (debug),
# which keeps this stage short; ./scripts/bench measures the optimised ones.
build_preset debug ups-host megatec-sim
cd "$ROOT"
build/bench/bench/vorla_bench --benchmark_min_time=0.01

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
/usr/bin/python3 bench/host_bench.py --sim build/debug/megatec-sim --host build/debug/ups-host \
  --floor build/bench/bench/poll-floor --plugin-floor build/bench/bench/plugin-floor \
  --polls 2 --units 1,2 --repeat 1 --out "$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
bench = json.load(open(sys.argv[1]))
def show(name, run):
    if "missing" in run:
        print(f"{name}: not measured: {run['missing']}")
    else:
        calls = f"{run['calls_per_poll']:.1f} calls, " if "calls_per_poll" in run else ""
        if "wakeups_per_poll" in run:
            calls += f"{run['wakeups_per_poll']:.1f} wake-ups, "
        print(f"{name}: {run['cpu_ns_per_poll'] / 1000:.0f} us CPU, {calls}"
              f"peak RSS {run['vmhwm_kib']} KiB, USS {run['uss_kib']} KiB "
              f"({run['polls']} polls measured)")
show("ups-host", bench["host"])
show("least poll loop", bench["floor"])
show("least host of the plug-in", bench["plugin_floor"])
units = bench["units"]
if isinstance(units, dict):
    show("many units", units)
else:
    for run in units:
        show(f"ups-host, {run['units']} units, per poll of a unit", run)
# The paired figures exist once every case ran in each round; one round
# reproduces nothing, so none is published from here.
paired = bench["paired"]
for key in sorted(paired):
    print(f"{key}: {paired[key]['median']:.3g} in 1 round (not a published figure)")
missing = [key for key in ("cpu_1_over_floor", "cpu_1_over_plugin_floor",
                           "uss_per_unit_over_plugin_floor") if key not in paired]
if missing:
    sys.exit("the harness gave no " + ", ".join(missing))
PY
