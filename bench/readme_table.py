#!/usr/bin/env python3
"""Turns one run of the benchmark program (its JSON output) into the results
section of docs/internals.md, and rewrites only the text between the
section's markers.
Instructions per call are counted under callgrind, one short run per row, so
that column does not move with the machine's load.

With a sixth argument, the output of bench/host_bench.py, the section also
holds the whole-program tables: ups-host beside floors of its own (the least
poll loop and the least host of the plug-in), and ups-host polling many
units.

usage: readme_table.py RESULTS_JSON BENCH_PROGRAM STRIPPED_SO_BYTES SO_BYTES PAGE [HOST_JSON]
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

SAVE = "ups_host::HistoryStore::Save(ups_host::StoredRecord const&)"
# The history store's rows, there when the programs are built; "{fs}" is the
# file system the run names in its label.
STORE_ROWS = [
    ("history store: one `Save`, back to back, on {fs}", "BM_HistorySave/temporary_folder", None,
     SAVE),
    ("history store: one `Save`, back to back, on {fs}", "BM_HistorySave/memory", None, SAVE),
    ("history store: one `Save`, back to back, keeping 5,000 rows, on {fs}",
     "BM_HistorySave/keeping_rows", None, SAVE),
    ("history store: one `Save` after 200 ms idle, on {fs}",
     "BM_HistorySaveAfterIdle/idle_ms:200/iterations:20", None, None),
]

# A caller line of `callgrind_annotate --tree=caller`: the callee's inclusive
# instructions from that caller, the caller, and its number of calls. Only a
# benchmark function itself matches, not a helper or lambda inside one.
CALLER = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+<\s+\S*?:\(anonymous namespace\)::(BM_\w+)"
                    r"\(benchmark::State&.*\) \(([\d,]+)x\)")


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
    if ns >= 1e6:
        return f"{three_digits(ns / 1e6)} ms"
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


def section(results, program, stripped, unstripped, host_bench=None):
    runs = medians(results)
    context = results["context"]
    store_rows = [row for row in STORE_ROWS if row[1] in runs]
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
        "built `.so` behind a host backend that does nothing, then the whole programs (below), and",
        "rewrites this section (about twenty minutes). In the suite's table, times are",
        "CPU time per call, the median of the repetitions; instructions are counted by callgrind in",
        "the plug-in's function the row calls (for the floor, the reference conversion); allocations",
        "are `operator new` calls per call, the plug-in's included. Timings are never asserted:",
        "`tests/ups_megatec/alloc/` checks the allocation counts instead. CI builds and runs the suite briefly,",
        "and the whole programs for a few polls (`.ci/stages/50-bench.sh`), without touching this",
        "section.",
        "",
        f"Machine: {machine()}; {context.get('compiler', 'unknown compiler')}; "
        f"{context.get('date', '')[:10]}.",
        "",
        "| measurement | time per call | per byte / threshold | instructions per call "
        "| allocations per call |",
        "|---|---:|---:|---:|---:|",
    ]
    instructions = {}
    for label, name, per, function in ROWS + store_rows:
        run = runs[name]
        label = label.format(fs=run.get("label") or "an unknown file system")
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
        "  `tests/ups_megatec/alloc/` fails on any allocation beyond that.",
        f"- A device object (`sizeof(VORLA_UPS_MEGATEC)`) is {device_size} bytes, 4096 of them the",
        f"  receive buffer. The stripped `vorla_ups_megatec.so` (x86-64, Release) is {stripped}",
        f"  bytes, {unstripped} before stripping.",
    ]
    if len(store_rows) == len(STORE_ROWS):
        hot = cpu_ns("BM_HistorySave/temporary_folder")
        idle = cpu_ns(STORE_ROWS[-1][1])
        lines += [
            f"- Storing a record after 200 ms idle costs {idle / hot:.1f}× a back-to-back one "
            f"({fmt_ns(idle)} against {fmt_ns(hot)}):",
            "  the instructions are the same, but between two polls the processor's caches lose the",
            "  store's code and data. A poll a second pays the idle price, which is why storing",
            "  weighs more in the whole-program profile below than in this loop.",
        ]
    if host_bench is not None:
        lines += host_section(host_bench)
    return "\n".join(lines) + "\n"


def fmt_kib(kib):
    return f"{kib:,} KiB"


def cpu_runs(run):
    return ", ".join(fmt_ns(ns) for ns in run.get("cpu_ns_per_poll_runs", [run["cpu_ns_per_poll"]]))


def rss_parts(run):
    if "rss_anon_kib" not in run:
        return ""
    return f"{run['rss_anon_kib']:,} / {run['rss_file_kib']:,} KiB"


def top_calls(run, count=6):
    calls = sorted(run["calls"].items(), key=lambda item: (-item[1], item[0]))
    return ", ".join(f"`{name}` {fmt_count(n / run['polls'])}" for name, n in calls[:count])


def load_words(bench):
    load = bench.get("load")
    if not load or "end" not in load:
        return "The machine's load was not recorded."
    return ("Load average (1, 5, 15 min) on the machine's "
            f"{load['cpus']} CPUs: {' / '.join(f'{v:.1f}' for v in load['start'])} at the start, "
            f"{' / '.join(f'{v:.1f}' for v in load['end'])} at the end.")


def paired_row(bench, key, words, show):
    """A table row of a paired figure of host_bench.py (ups-host's over a
    floor's of the same round, or the USS of an added unit): the median of
    the rounds with their range, published only when the two halves of the
    rounds reproduce each other; `show` formats one value."""
    paired = bench.get("paired", {}).get(key)
    if paired is None:
        return f"| {words} | not measured | | |"
    halves = [h for h in paired["halves"] if h is not None]
    if len(halves) < 2:
        return f"| {words} | not published: one round, no second run | | |"
    split = " / ".join(show(h) for h in halves)
    if not paired["reproduced"]:
        return f"| {words} | not published | {split} | no |"
    return (f"| {words} | {show(paired['median'])} ({show(paired['min'])}–"
            f"{show(paired['max'])}) | {split} | yes |")


def times(value):
    return f"{value:.2f}×"


def kib_figure(value):
    return f"{three_digits(value)} KiB"


def host_section(bench):
    host = bench["host"]
    floor = bench.get("floor", {"missing": "not run"})
    hosting = bench.get("plugin_floor", {"missing": "not run"})
    units = bench["units"]
    most = max(run["units"] for run in units) if isinstance(units, list) else None
    lines = [
        "",
        "### ups-host beside floors of its own",
        "",
        "`bench/host_bench.py` (part of `./scripts/bench`) runs whole programs against paced",
        f"`megatec-sim` units (2400 bit/s, a poll every {bench['interval_s']} s, each program its own",
        "units): `ups-host` (history in a file on "
        f"{bench['db_filesystem']}, text to a file) with one unit and with many,",
        "and beside it two floors of this project's own: the least poll loop",
        "(`bench/poll_floor.cpp`) and the least host of the plug-in (`bench/plugin_floor.cpp`),",
        "both described below. No comparison with another program is made: it would have to be",
        "installed and run here, which this project does not do. A poll is one Q1 reply in the",
        "simulator's log. Every figure is marginal: the process is sampled after "
        f"{bench['polls_per_sample']} polls per unit",
        f"and after {3 * bench['polls_per_sample']}, and the difference is divided by the polls "
        "between, so start-up cancels. CPU",
        "is utime + stime of the process alone (all threads; read from its CPU clock in ns, as",
        "`/proc/PID/stat` counts it in 10 ms ticks); system calls are those `strace -f` saw enter",
        "between the two samples of a second run; peak RSS is `VmHWM`; USS is the pages only that",
        "process holds (`/proc/PID/smaps_rollup`), sampled in each round at one moment while every",
        "case of the round runs. The measured runs go in "
        f"{bench.get('rounds', 1)} rounds, one after another, every",
        "case of a round at once (`ups-host` with each number of units and both floors side by",
        "side); each row is the run of median CPU. On a shared machine the CPU figures move by a",
        "third or more from run to run; the calls and memory hardly move, and the paired figures",
        "below are of one round's figures.",
        "",
        load_words(bench),
        "",
        "| program | CPU per poll | system calls per poll | peak RSS | USS | own / files at the end |",
        "|---|---:|---:|---:|---:|---:|",
    ]

    def row(label, run):
        return (f"| {label} | {fmt_ns(run['cpu_ns_per_poll'])} | {run['calls_per_poll']:.1f} | "
                f"{fmt_kib(run['vmhwm_kib'])} | {fmt_kib(run['uss_kib'])} | {rss_parts(run)} |")

    lines.append(row("`ups-host`", host))
    if "missing" not in floor:
        lines.append(row("least poll loop (`bench/poll_floor.cpp`)", floor))
    if "missing" not in hosting:
        lines.append(row("least host of the plug-in (`bench/plugin_floor.cpp`)", hosting))

    rounds = bench.get("rounds", 1)
    lines += [
        "",
        "Paired figures: each a ratio of one round's figures (or the USS an added unit costs in",
        f"one round), the median of the {rounds} rounds with their range, published only when",
        "the median of each half of the rounds lies within the other half's range (a second run",
        "reproducing it). No target is set against these floors: they say how far `ups-host` is",
        "from the least that a poller, and a host of this plug-in, cost on this machine.",
        "",
        "| figure | median of the rounds (range) | halves: first / second | reproduced |",
        "|---|---:|---:|---|",
        paired_row(bench, "cpu_1_over_floor", "1 unit, CPU per poll over the least poll loop's",
                   times),
        paired_row(bench, "cpu_1_over_plugin_floor",
                   "1 unit, CPU per poll over the least host of the plug-in's", times),
    ]
    if most:
        lines += [
            paired_row(bench, f"cpu_{most}_over_floor",
                       f"{most} units, CPU per unit-poll over the least poll loop's", times),
            paired_row(bench, f"cpu_{most}_over_plugin_floor",
                       f"{most} units, CPU per unit-poll over the least host of the plug-in's",
                       times),
            paired_row(bench, "uss_per_unit_kib",
                       f"USS per added unit ({most} units against 1)", kib_figure),
            paired_row(bench, "uss_per_unit_over_plugin_floor",
                       "USS per added unit over the least host of the plug-in's USS",
                       lambda v: f"{v:.3f}×"),
        ]
    lines += [
        "",
        "- \"Own / files\" splits the resident memory at the end of the run into the program's",
        "  own (anonymous) pages and the pages of its executable and shared libraries.",
        f"- CPU per poll of each run: `ups-host` {cpu_runs(host)}.",
    ]
    for name, run in (("least poll loop", floor), ("least host of the plug-in", hosting)):
        if "missing" in run:
            lines.append(f"- The {name} was not measured: {run['missing']}.")
    if "missing" not in floor:
        lines += [
            "- The least poll loop does a poll's I/O and nothing else: it sleeps to the interval, drops",
            "  stale input, sends Q1, sleeps until a normal reply's 47 bytes are in, reads them and",
            "  prints one line; no plug-in, checks or store. Its CPU is this machine's floor for a",
            "  poll (the wake-ups of a process idle for most of a second, on cold caches).",
            f"  CPU of each run: {cpu_runs(floor)}; calls per poll: {top_calls(floor)}.",
        ]
    if "missing" not in hosting:
        peak = fmt_kib(hosting["vmhwm_kib"])
        if "missing" not in floor:
            peak += (f", {fmt_kib(hosting['vmhwm_kib'] - floor['vmhwm_kib'])} above the least "
                     "poll loop's")
        parts = ""
        if "rss_anon_kib" in hosting:
            parts = (f"; at the end {fmt_kib(hosting['rss_anon_kib'])} of its own and "
                     f"{fmt_kib(hosting['rss_file_kib'])} of files")
        lines += [
            "- The least host of the plug-in runs the least poll loop's loop with the plug-in loaded,",
            "  linked as the stand-in host is so that the plug-in resolves the host's operations from",
            "  it: the device's `RefreshStatus` drops stale input and sends Q1 through them, the reply",
            "  read goes to its `process`, and each record it publishes prints one line; no store,",
            "  checks or formatting of the record. Its peak RSS is what any host of this plug-in holds",
            "  here (libstdc++, libm, libgcc_s, jsoncpp, the host's operations and the plug-in):",
            f"  {peak}{parts}.",
            f"  CPU of each run: {cpu_runs(hosting)}; calls per poll: {top_calls(hosting)}.",
        ]
    profile = bench.get("profile", {"missing": "not profiled"})
    if "missing" in profile:
        lines.append(f"- Where `ups-host`'s CPU goes was not measured: {profile['missing']}.")
    else:
        parts = sorted(profile["shares"].items(), key=lambda item: -item[1])
        rest = max(0.0, 100 - sum(share for _, share in parts))
        cost = host["cpu_ns_per_poll"] / 100
        lines.append(
            "- Where `ups-host`'s CPU goes (`perf record`, a run of its own, the "
            f"{profile['samples']} samples between its two sample moments; share, and that share "
            "of the CPU per poll above): "
            + ", ".join(f"{label} {share:.0f} % ({fmt_ns(share * cost)})" for label, share in parts)
            + f", the rest {rest:.0f} % ({fmt_ns(rest * cost)}).")
    if "wakeups_per_poll" in host:
        lines.append(f"- `ups-host`'s wake-ups per poll (returns from `poll`, `ppoll`, "
                     f"`clock_nanosleep` and the like): {host['wakeups_per_poll']:.2f} "
                     "(3 by design: the poll's time, the reply's first byte, and the rest of the "
                     "reply due; see the poll loop's wait below).")
    lines += [
        f"- `ups-host`'s calls per poll: {top_calls(host, 8)}.",
        "- Cross-check: in `/proc/PID/stat`, utime + stime (10 ms ticks) grew by "
        f"{host['ticks']} for `ups-host` over its {host['polls']} measured polls.",
    ]

    lines += ["", "### ups-host polling many units", ""]
    if isinstance(units, dict):
        lines.append(f"Not measured: {units['missing']}.")
        return lines
    base = units[0]
    lines += [
        "One `ups-host` process, one `--port` per unit, each to its own paced `megatec-sim`; only",
        "the host process is measured (the 1-unit row is the run above, in the same rounds).",
        "Goals: CPU per poll per unit within 1.2× of one unit's, at most 100 KiB of peak RSS per",
        "extra unit.",
        "",
        "| units | CPU per poll per unit | vs 1 unit | peak RSS | RSS per extra unit | USS "
        "| CPU of each run |",
        "|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for run in units:
        per_unit = run["cpu_ns_per_poll"]
        versus = per_unit / base["cpu_ns_per_poll"]
        extra = ""
        if run["units"] > base["units"]:
            step = (run["vmhwm_kib"] - base["vmhwm_kib"]) / (run["units"] - base["units"])
            extra = f"{step:.0f} KiB ({'met' if step <= 100 else 'missed'})"
        lines.append(f"| {run['units']} | {fmt_ns(per_unit)} | "
                     f"{versus:.2f}×" + (f" ({'met' if versus <= 1.2 else 'missed'})"
                                         if run["units"] > base["units"] else "")
                     + f" | {fmt_kib(run['vmhwm_kib'])} | {extra} | {fmt_kib(run['uss_kib'])} "
                     f"| {cpu_runs(run)} |")
    return lines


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
    if len(sys.argv) not in (6, 7):
        sys.exit(__doc__)
    results_path, program, stripped, unstripped, readme_path = sys.argv[1:6]
    with open(results_path, encoding="utf-8") as f:
        results = json.load(f)
    host_bench = None
    if len(sys.argv) == 7:
        with open(sys.argv[6], encoding="utf-8") as f:
            host_bench = json.load(f)
    rewrite(readme_path, section(results, program, stripped, unstripped, host_bench))


if __name__ == "__main__":
    main()
