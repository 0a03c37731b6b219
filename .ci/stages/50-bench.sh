#!/usr/bin/env bash
# The benchmarks must keep building and running; their figures are not judged
# here, and docs/internals.md is left alone. The whole-program runs go in a tiny mode
# (a few polls, 1 and 2 units) to show the harness works; without nut-server
# they still pass and say that the peer was left out.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

ensure_packages "${BASE_PACKAGES[@]}" libbenchmark-dev strace util-linux python3
(ensure_packages nut-server nut-client) || echo "nut-server could not be installed: the peer is left out" >&2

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
              f"peak RSS {run['vmhwm_kib']} KiB ({run['polls']} polls measured)")
show("ups-host", bench["host"])
show("peer", bench["peer"])
show("least poll loop", bench["floor"])
show("least host of the plug-in", bench.get("plugin_floor", {"missing": "not in this run"}))
stack = bench.get("peer_stack", {"missing": "not in this run"})
if isinstance(stack, dict):
    show("peer stack (driver, upsd, upslog)", stack)
else:
    for run in stack:
        print(f"peer stack, {run['units']} units ({run['processes']} processes): "
              f"{run['cpu_ns_per_poll'] / 1000:.0f} us CPU per unit-poll, USS {run['uss_kib']} KiB, "
              f"{run['logged_lines']} lines logged")
units = bench["units"]
if isinstance(units, dict):
    show("many units", units)
else:
    for run in units:
        show(f"ups-host, {run['units']} units, per poll of a unit", run)
PY
