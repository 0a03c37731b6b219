#!/usr/bin/env python3
"""Measures `ups-host history` on long histories beside the `sqlite3` CLI
reading the same rows, both in the same run on the same file.

For each size (default 10 k, 100 k and 1 M rows) it makes one database: a
short run of ups-host against a simulated unit gives the file, its schema
and one bench run; the run is then grown to the size with records like the
unit's (the values wander, an on-battery stretch, gaps, now and then a
field that was not a number, noted as the host notes it). Then each
command runs --repeat times (default 10), alternating with the CLI's query,
and the median wall time and the largest peak RSS (GNU time's ru_maxrss)
of each are kept:

- `--limit 100` beside the CLI's last 100 rows;
- `--plot` (two fields, 200 x 50 terminal), `--plot ... --svg` and
  `--report` beside the CLI reading every row the chart or report stands for
  (id, time, record, flags and note of the run's rows) and writing them to
  a file.

Prints one JSON object (see --out): per size the rows, the file's size and
per command both sides' time and memory, their ratio, and the report's size.
With --page, it rewrites the history section of that page (between its
markers) with the table, the machine's load beside it. A ratio is published
only when it reproduces: the median ratio of the first half of the runs and
that of the second each lie within the other half's range; otherwise the
table says "not reproduced".

usage: history_bench.py --host PATH [--sizes 10000,100000,1000000]
                        [--repeat N] [--out FILE] [--page FILE]
"""

import argparse
import calendar
import json
import os
import random
import shutil
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import time

FIELDS = "battery_voltage,input_voltage"
TIME = "/usr/bin/time"  # GNU time, Debian's package time


def make_history(host, folder, rows):
    """A database of one bench run of `rows` records, one a second."""
    db = os.path.join(folder, "history.db")
    subprocess.run([host, "--simulate", "1", "--sim-arg=--fast", "--interval", "0.05",
                    "--polls", "3", "--db", db, "--log", os.devnull, "--lines"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                   timeout=120)
    con = sqlite3.connect(db)
    (record, run_id) = con.execute(
        "SELECT record, run_id FROM history ORDER BY id LIMIT 1").fetchone()
    head = bytearray(record)
    con.execute("DELETE FROM history_rows")
    start = time.mktime((2026, 1, 1, 0, 0, 0, 0, 0, -1))
    rng = random.Random(7)
    battery, mains = 13.5, 230.0

    def rows_of():
        nonlocal battery, mains
        when = start
        for i in range(rows):
            when += 1 if i % 50_000 else 600  # a gap now and then
            on_battery = (i // 20_000) % 10 == 3
            battery += rng.uniform(-0.01, 0.01) - (0.001 if on_battery else -0.0005)
            battery = min(max(battery, 10.5), 13.8)
            mains = 0.0 if on_battery else min(max(mains + rng.uniform(-0.5, 0.5), 210), 250)
            record = bytearray(head)
            struct.pack_into("<fff", record, 4, mains, mains, 230.0)
            struct.pack_into("<f", record, 24, battery)
            t = time.localtime(when)
            struct.pack_into("<HBBBBB", record, 33, t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour,
                             t.tm_min, t.tm_sec)
            note = None
            if i % 9_973 == 0:
                note = ('[{"field":"battery_voltage","position":6,"text":"--.-",'
                        '"stored":99.5}]')
                struct.pack_into("<f", record, 24, 99.5)
            # As the host keeps a row (schema 8): the local time as wall-clock
            # seconds, the flags as their number, source 0 ("line"), the unit
            # and the record type its run's.
            yield (calendar.timegm(t), bytes(record), run_id,
                   0b10001001 if on_battery else 0b00001001, note)

    con.executemany("INSERT INTO history_rows (time, record, source, run_id, flags, note)"
                    " VALUES (?, ?, 0, ?, ?, ?)", rows_of())
    con.execute("UPDATE runs SET first_row = (SELECT min(id) FROM history_rows WHERE run_id = ?1),"
                " last_row = (SELECT max(id) FROM history_rows WHERE run_id = ?1) WHERE id = ?1",
                (run_id,))
    con.commit()
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()
    return db


def measure(argv, out_path, env=None):
    """Wall time (s) and peak RSS (KiB) of one run of `argv`. The peak is
    GNU time's (the child's ru_maxrss): a child forked from this script
    would count its pages before the program began."""
    usage_path = out_path + ".time"
    with open(out_path, "wb") as out:
        begin = time.monotonic()
        proc = subprocess.run([TIME, "-f", "%M", "-o", usage_path, "--"] + argv, stdout=out,
                              stderr=subprocess.PIPE, env=env)
        wall = time.monotonic() - begin
    if proc.returncode != 0:
        raise SystemExit(f"history_bench: {' '.join(argv)} ended {proc.returncode}: "
                         + proc.stderr.decode(errors="replace"))
    with open(usage_path) as f:
        peak = int(f.read().split()[-1])
    return wall, peak


OPEN = "<!-- section:history-bench -->"
CLOSE = "<!-- /section:history-bench -->"
LABELS = {"limit": "`--limit 100`", "plot": "`--plot` (2 fields, 200 columns)",
          "svg": "`--plot --svg`", "report": "`--report`"}


def machine_load():
    with open("/proc/loadavg") as f:
        one, five, fifteen = f.read().split()[:3]
    return {"loadavg": [float(one), float(five), float(fifteen)], "cpus": os.cpu_count()}


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def write_page(path, result):
    load = result["load"]
    lines = [OPEN, "",
             f"`bench/history_bench.py` (by `./scripts/bench`), {result['repeat']} runs of each "
             "command, each beside the `sqlite3` CLI's run of the same query on the same file "
             f"(load average {load['loadavg'][0]:.1f} / {load['loadavg'][1]:.1f} / "
             f"{load['loadavg'][2]:.1f} on {load['cpus']} CPUs while it ran). Time: the median "
             "of each side; ratio: the median of each run's ratio to the CLI's beside it, with "
             "their range; peak RSS: the largest of the runs.", "",
             "| rows (file) | command | ups-host | CLI | ratio (range) | peak RSS ups-host | "
             "peak RSS CLI |", "|---|---|---|---|---|---|---|"]
    for size in result["sizes"]:
        where = f"{size['rows']:,} ({size['file_bytes'] / 1e6:.1f} MB)"
        for name, c in size["commands"].items():
            ratio = (f"{c['ratio']:.2f}× ({c['ratio_range'][0]:.2f}–{c['ratio_range'][1]:.2f})"
                     if c["reproduced"] else "not reproduced")
            lines.append(f"| {where} | {LABELS[name]} | {c['ours_s'] * 1000:.0f} ms | "
                         f"{c['cli_s'] * 1000:.0f} ms | {ratio} | {mib(c['ours_peak_kib'])} | "
                         f"{mib(c['cli_peak_kib'])} |")
            where = ""
        lines.append(f"| | report / SVG written | {size['report_bytes'] / 1e3:.0f} kB / "
                     f"{size['svg_bytes'] / 1e3:.0f} kB | | | | |")
    lines += ["", CLOSE]
    with open(path, encoding="utf-8") as f:
        page = f.read()
    if OPEN not in page:
        sys.exit(f"history_bench: {path} has no {OPEN} marker")
    head, rest = page.split(OPEN, 1)
    tail = rest.split(CLOSE, 1)[1] if CLOSE in rest else ""
    with open(path, "w", encoding="utf-8") as f:
        f.write(head + "\n".join(lines) + tail)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", required=True)
    parser.add_argument("--sizes", default="10000,100000,1000000")
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--out")
    parser.add_argument("--page")
    args = parser.parse_args()
    if args.repeat < 4:
        sys.exit("history_bench: --repeat must be at least 4 (two halves of two)")
    cli = shutil.which("sqlite3")
    if cli is None or not os.access(TIME, os.X_OK):
        sys.exit(f"history_bench: the sqlite3 CLI and GNU time ({TIME}) are needed")
    host = os.path.abspath(args.host)
    env = dict(os.environ, COLUMNS="200", LINES="50")
    work = tempfile.mkdtemp(prefix="history-bench.")
    result = {"repeat": args.repeat, "sizes": []}
    try:
        for rows in (int(n) for n in args.sizes.split(",") if n):
            folder = os.path.join(work, str(rows))
            os.mkdir(folder)
            db = make_history(host, folder, rows)
            # The CLI reads the rows as kept, the cheapest it can: the view
            # `history` would spend more on each row's text.
            every_row = ("SELECT id, time, record, flags, note FROM history_rows"
                         " WHERE run_id = 1")
            cases = {
                "limit": ([host, "history", "--db", db, "--limit", "100"],
                          [cli, "-readonly", db,
                           "SELECT * FROM (SELECT * FROM history ORDER BY id DESC LIMIT 100)"
                           " ORDER BY id"]),
                "plot": ([host, "history", "--db", db, "--plot", FIELDS], [cli, "-readonly", db,
                                                                           every_row]),
                "svg": ([host, "history", "--db", db, "--plot", FIELDS, "--svg",
                         os.path.join(folder, "chart.svg")], [cli, "-readonly", db, every_row]),
                "report": ([host, "history", "--db", db, "--report",
                            os.path.join(folder, "report.html")],
                           [cli, "-readonly", db, every_row]),
            }
            size = {"rows": rows, "file_bytes": os.path.getsize(db), "commands": {}}
            for name, (ours, theirs) in cases.items():
                times = {"ours": [], "cli": []}
                peak = {"ours": 0, "cli": 0}
                for _ in range(args.repeat):
                    for side, argv in (("ours", ours), ("cli", theirs)):
                        wall, rss = measure(argv, os.path.join(folder, side + ".out"), env)
                        times[side].append(wall)
                        peak[side] = max(peak[side], rss)
                ours_s, cli_s = statistics.median(times["ours"]), statistics.median(times["cli"])
                # Each run's ratio against the CLI's run beside it.
                ratios = [o / c for o, c in zip(times["ours"], times["cli"])]
                half = len(ratios) // 2
                first, second = ratios[:half], ratios[half:]
                reproduced = (min(second) <= statistics.median(first) <= max(second)
                              and min(first) <= statistics.median(second) <= max(first))
                size["commands"][name] = {
                    "ours_s": ours_s, "cli_s": cli_s, "ratio": statistics.median(ratios),
                    "ratio_range": [min(ratios), max(ratios)], "reproduced": reproduced,
                    "ours_s_runs": times["ours"], "cli_s_runs": times["cli"],
                    "ours_peak_kib": peak["ours"], "cli_peak_kib": peak["cli"]}
            size["report_bytes"] = os.path.getsize(os.path.join(folder, "report.html"))
            size["svg_bytes"] = os.path.getsize(os.path.join(folder, "chart.svg"))
            result["sizes"].append(size)
            shutil.rmtree(folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    result["load"] = machine_load()
    text = json.dumps(result, indent=1)
    if args.page:
        write_page(args.page, result)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    else:
        print(text)


if __name__ == "__main__":
    main()
