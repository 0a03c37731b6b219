#!/usr/bin/env python3
"""Turns one run of the benchmark program (its JSON output) into the README's
results section, and rewrites only the text between the section's markers.
Instructions per call are counted under callgrind, one short run per row, so
that column does not move with the machine's load.

usage: readme_table.py RESULTS_JSON BENCH_PROGRAM STRIPPED_SO_BYTES SO_BYTES README
"""

import json
import os
import re
import subprocess
import sys
import tempfile

OPEN = "<!-- section:bench -->"
CLOSE = "<!-- /section:bench -->"

PROCESS = "VORLA_UPS_MEGATEC::process(unsigned char*, unsigned int)"
CORE = "UniDataDevice<VORLA_UPS_MEGATEC_Data_t, QRXSPDevice, 5035>::"

# (label, benchmark run name, what the third column divides by, the function
# whose instructions callgrind counts, or None)
ROWS = [
    ("gather a 1-byte chunk", "BM_Gather/chunk:1", "byte", PROCESS),
    ("gather an 8-byte chunk", "BM_Gather/chunk:8", "byte", PROCESS),
    ("gather a 46-byte chunk", "BM_Gather/chunk:46", "byte", PROCESS),
    ("complete reply, line to a null sink", "BM_CompleteReply/null_sink", None, PROCESS),
    ("complete reply, line to a file", "BM_CompleteReply/file", None, None),
    ("poll round alone (`RoundDone`)", "BM_PollRound", None, CORE + "RoundDone()"),
    ("**floor**: reference conversion", "BM_ReferenceConversion", None, "ReferenceConvert(*"),
    ("`LoadFromCache`, 40-byte image", "BM_LoadFromCache", None,
     CORE + "LoadFromCache(unsigned char const*, int)"),
    ("`InitSetting` mode 3, 1 threshold", "BM_InitSetting/thresholds:1", "threshold",
     CORE + "InitSetting(Json::Value const&)"),
    ("`InitSetting` mode 3, 10 thresholds", "BM_InitSetting/thresholds:10", "threshold",
     CORE + "InitSetting(Json::Value const&)"),
    ("`InitSetting` mode 3, 100 thresholds", "BM_InitSetting/thresholds:100", "threshold",
     CORE + "InitSetting(Json::Value const&)"),
]

# A caller line of `callgrind_annotate --tree=caller`: the callee's inclusive
# instructions from that caller, the caller, and its number of calls. Only a
# benchmark function itself matches, not a helper or lambda inside one.
CALLER = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+<\s+\S*?:\(anonymous namespace\)::(BM_\w+)"
                    r"\(benchmark::State&(?:, \(anonymous namespace\)::\w+)?\) \(([\d,]+)x\)")


def instructions_per_call(program, run_name, function):
    """Instructions of `function` per call from the benchmark `run_name`."""
    bench_function = run_name.split("/")[0]
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "callgrind.out")
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
             "--toggle-collect=" + function, program,
             "--benchmark_filter=^" + re.escape(run_name) + "$", "--benchmark_min_time=0.05"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        report = subprocess.run(
            ["callgrind_annotate", "--tree=caller", "--inclusive=yes", out],
            check=True, capture_output=True, text=True).stdout
    for line in report.splitlines():
        match = CALLER.match(line)
        if match and match.group(2) == bench_function:
            return int(match.group(1).replace(",", "")) / int(match.group(3).replace(",", ""))
    sys.exit(f"callgrind found no calls of {function} from {run_name}")

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def three_digits(value):
    if value >= 100:
        return f"{value:.0f}"
    return f"{value:.1f}" if value >= 10 else f"{value:.2f}"


def fmt_ns(ns):
    return f"{three_digits(ns / 1000)} µs" if ns >= 1000 else f"{three_digits(ns)} ns"


def fmt_count(value):
    rounded = round(value)
    return str(rounded) if abs(value - rounded) < 0.005 else f"{value:.2f}"


def machine():
    fields = {}
    out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        key, _, value = line.partition(":")
        fields[key.strip()] = value.strip()
    model = fields.get("Model name", "unknown CPU")
    try:
        cores = int(fields["Core(s) per socket"]) * int(fields.get("Socket(s)", "1"))
    except (KeyError, ValueError):
        cores = None
    cpus = fields.get("CPU(s)", "?")
    return f"{model}, {cores} cores ({cpus} CPUs)" if cores else f"{model}, {cpus} CPUs"


def medians(results):
    by_name = {}
    for run in results["benchmarks"]:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        by_name[run["run_name"]] = run
    return by_name


def section(results, program, stripped, unstripped):
    runs = medians(results)
    context = results["context"]
    missing = [name for _, name, _, _ in ROWS if name not in runs]
    if missing:
        sys.exit("benchmark results lack: " + ", ".join(missing))

    def cpu_ns(name):
        run = runs[name]
        return run["cpu_time"] * UNIT_NS[run["time_unit"]]

    lines = [
        "## Benchmarks",
        "",
        "`./scripts/bench` builds preset `bench` (Release), runs the suite in `bench/` against the",
        "built `.so` behind a host backend that does nothing, and rewrites this section. Times are",
        "CPU time per call, the median of the repetitions; instructions are counted by callgrind in",
        "the plug-in's function the row calls (for the floor, the reference conversion); allocations",
        "are `operator new` calls per call, the plug-in's included. Timings are never asserted:",
        "`tests/alloc/` checks the allocation counts instead. CI builds and runs the suite briefly",
        "(`.ci/stages/50-bench.sh`) without touching this section.",
        "",
        f"Machine: {machine()}; {context.get('compiler', 'unknown compiler')}; "
        f"{context.get('date', '')[:10]}.",
        "",
        "| measurement | time per call | per byte / threshold | instructions per call "
        "| allocations per call |",
        "|---|---:|---:|---:|---:|",
    ]
    instructions = {}
    for label, name, per, function in ROWS:
        run = runs[name]
        ns = cpu_ns(name)
        if per == "byte":
            unit = fmt_ns(run["time_per_byte"] * 1e9)
        elif per == "threshold":
            unit = fmt_ns(run["time_per_threshold"] * 1e9)
        else:
            unit = ""
        counted = ""
        if function:
            instructions[name] = instructions_per_call(program, name, function)
            counted = f"{instructions[name]:,.0f}"
        lines.append(f"| {label} | {fmt_ns(ns)} | {unit} | {counted} "
                     f"| {fmt_count(run['allocs_per_call'])} |")

    floor = cpu_ns("BM_ReferenceConversion")
    reply = cpu_ns("BM_CompleteReply/null_sink")
    round_only = cpu_ns("BM_PollRound")
    conversion = reply - round_only
    to_file = cpu_ns("BM_CompleteReply/file") - reply
    floor_ir = instructions["BM_ReferenceConversion"]
    conversion_ir = instructions["BM_CompleteReply/null_sink"] - instructions["BM_PollRound"]
    device_size = int(context.get("device_sizeof", "0"))
    lines += [
        "",
        "- The plug-in's conversion of a reply (a complete reply less the poll round alone: the",
        f"  text, the split and the field conversions) takes {fmt_ns(conversion)}, "
        f"**{conversion / floor:.1f}× the floor** ({fmt_ns(floor)});",
        f"  in instructions {conversion_ir:,.0f}, {conversion_ir / floor_ir:.1f}× the floor's "
        f"{floor_ir:,.0f}. The complete reply, poll round",
        f"  included, takes {reply / floor:.1f}× the floor's time.",
        "- Writing the round's line to a real file instead of a null sink adds "
        f"{fmt_ns(to_file)} per reply.",
        "- Gathering and the poll round allocate nothing; a complete reply allocates only for its",
        "  text and Boost's split of it (copies of the split's finder, the field list growing), and",
        "  `tests/alloc/` fails on any allocation beyond that.",
        f"- A device object (`sizeof(VORLA_UPS_MEGATEC)`) is {device_size} bytes, 4096 of them the",
        f"  receive buffer. The stripped `vorla_ups_megatec.so` (x86-64, Release) is {stripped}",
        f"  bytes, {unstripped} before stripping.",
    ]
    return "\n".join(lines) + "\n"


def rewrite(readme_path, body):
    with open(readme_path, encoding="utf-8") as f:
        text = f.read()
    start = text.find(OPEN)
    if start < 0:
        sys.exit(f"{readme_path} has no {OPEN} marker")
    head = text[: start + len(OPEN)]
    rest = text[start + len(OPEN):]
    end = rest.find(CLOSE)
    # Without a closing marker yet, everything after the opening one belongs
    # to someone else and is kept after the new section.
    tail = rest[end + len(CLOSE):] if end >= 0 else rest
    if tail.startswith("\n"):
        tail = tail[1:]
    new = head + "\n" + body + CLOSE + "\n" + tail
    with open(readme_path, "w", encoding="utf-8") as f:
        f.write(new)


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    results_path, program, stripped, unstripped, readme_path = sys.argv[1:]
    with open(results_path, encoding="utf-8") as f:
        results = json.load(f)
    rewrite(readme_path, section(results, program, stripped, unstripped))


if __name__ == "__main__":
    main()
