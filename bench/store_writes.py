#!/usr/bin/env python3
"""Measures what storing the records costs the disk: bytes to storage and
pages of SQLite's log per unit-poll, ups-host against store-floor (the least
program storing the same rows with the same durability), paced at one poll a
second.

For each unit count (default 1 and 32) and each of --runs runs, ups-host
polls that many simulated units (megatec-sim at 2400 bit/s) and store-floor
stores as many rows a poll, both at once, each on a file of its own in the
temporary folder's file system. After --warmup seconds, for --seconds
seconds: the bytes each process sent to storage (write_bytes of
/proc/PID/io), the log pages it wrote (pwrite64 calls of a page to the -wal
file, seen by strace), and the rows its file gained. Per unit-poll: bytes
and pages over rows; per day per unit: bytes per unit-poll times 86400.

Prints one JSON object, and a table; a ratio is published only when the
runs reproduce it (each run's ratio within a quarter of the other's).

usage: store_writes.py --host PATH --sim PATH --floor PATH [--units 1,32]
                       [--runs 2] [--warmup 10] [--seconds 50] [--interval 1]
                       [--out FILE]

--interval sets the seconds between polls (both sides; default 1).
"""

import argparse
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

PAGE_WRITE = re.compile(r'pwrite64\(\d+<[^>]*-wal>, .*, 4096, \d+\) = 4096')


def write_bytes(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def rows(db):
    try:
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5)
        try:
            return con.execute("SELECT count(*) FROM history_rows").fetchone()[0]
        finally:
            con.close()
    except sqlite3.Error:
        return 0


class Side:
    def __init__(self, name, argv, db, folder):
        self.name, self.db = name, db
        self.proc = subprocess.Popen(argv, cwd=folder, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(folder, name + ".err"), "wb"))
        self.trace_path = os.path.join(folder, name + ".trace")
        self.tracer = None
        self.failure = None

    def start(self):
        self.bytes0, self.rows0 = write_bytes(self.proc.pid), rows(self.db)
        self.tracer = subprocess.Popen(
            ["strace", "-f", "-qq", "-y", "-e", "trace=pwrite64", "-e", "signal=none",
             "-o", self.trace_path, "-p", str(self.proc.pid)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.tracer.terminate()
        self.tracer.wait()
        rows1, bytes1 = rows(self.db), write_bytes(self.proc.pid)
        pages = 0
        with open(self.trace_path, errors="replace") as f:
            pages = sum(1 for line in f if PAGE_WRITE.search(line))
        self.proc.terminate()
        self.proc.wait()
        gained = rows1 - self.rows0
        if gained <= 0:
            # A side that stored nothing measured nothing: say why, not a ratio.
            with open(os.path.join(os.path.dirname(self.trace_path), self.name + ".err"),
                      errors="replace") as f:
                said = f.read().strip()[-500:]
            self.failure = (f"{self.name} stored no rows in the measured time (exit status "
                            f"{self.proc.returncode})" + (f": {said}" if said else ""))
        return {"rows": gained, "bytes": bytes1 - self.bytes0, "pages": pages,
                "bytes_per_unit_poll": (bytes1 - self.bytes0) / gained if gained else None,
                "pages_per_unit_poll": pages / gained if gained else None}


def one_run(args, work, units):
    ours_dir, floor_dir = (os.path.join(work, f"{side}-{units}") for side in ("ours", "floor"))
    for d in (ours_dir, floor_dir):
        os.mkdir(d)
    polls = str(int((args.warmup + args.seconds) / args.interval + 10))
    interval = f"{args.interval:g}"
    ours = Side("ours", [args.host, "--simulate", str(units), "--sim-program", args.sim,
                         "--interval", interval, "--polls", polls, "--db", "h.db", "--log", os.devnull],
                os.path.join(ours_dir, "h.db"), ours_dir)
    floor = Side("floor", [args.floor, "floor.db", "--units", str(units), "--interval", interval,
                           "--polls", polls], os.path.join(floor_dir, "floor.db"), floor_dir)
    return ours, floor


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--units", default="1,32")
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--warmup", type=float, default=10)
    parser.add_argument("--seconds", type=float, default=50)
    parser.add_argument("--interval", type=float, default=1)
    parser.add_argument("--out")
    args = parser.parse_args()
    if shutil.which("strace") is None:
        sys.exit("store_writes: strace is needed (Debian's package strace)")
    args.host, args.sim, args.floor = (os.path.abspath(p) for p in (args.host, args.sim, args.floor))
    counts = [int(n) for n in args.units.split(",") if n]
    result = {"units": {}, "seconds": args.seconds}
    with open("/proc/loadavg") as f:
        load_before = f.read().split()[:3]
    for run in range(args.runs):
        work = tempfile.mkdtemp(prefix="store-writes.")
        try:
            sides = {units: one_run(args, work, units) for units in counts}
            time.sleep(args.warmup)
            for pair in sides.values():
                for side in pair:
                    side.start()
            time.sleep(args.seconds)
            for units, (ours, floor) in sides.items():
                o, fl = ours.stop(), floor.stop()
                result["units"].setdefault(str(units), []).append({"ours": o, "floor": fl})
            failures = [side.failure for pair in sides.values() for side in pair if side.failure]
            if failures:
                sys.exit("store_writes: " + "; ".join(failures))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    with open("/proc/loadavg") as f:
        result["load"] = {"before": load_before, "after": f.read().split()[:3],
                          "cpus": os.cpu_count()}
    lines = ["| units | ups-host bytes / unit-poll | floor | ratio | ups-host log pages / "
             "unit-poll | floor | ups-host per day per unit |", "|---|---|---|---|---|---|---|"]
    for units, runs in result["units"].items():
        ratios = [r["ours"]["bytes_per_unit_poll"] / r["floor"]["bytes_per_unit_poll"]
                  for r in runs if r["ours"]["bytes_per_unit_poll"] and
                  r["floor"]["bytes_per_unit_poll"]]
        reproduced = len(ratios) >= 2 and max(ratios) <= 1.25 * min(ratios)
        fmt = lambda key, side: ", ".join(f"{r[side][key]:.0f}" if "bytes" in key
                                          else f"{r[side][key]:.2f}" for r in runs)
        day = ", ".join(f"{r['ours']['bytes_per_unit_poll'] * 86400 / 1e6:.0f} MB" for r in runs)
        ratio = ", ".join(f"{x:.2f}×" for x in ratios) if reproduced else "not reproduced"
        lines.append(f"| {units} | {fmt('bytes_per_unit_poll', 'ours')} B | "
                     f"{fmt('bytes_per_unit_poll', 'floor')} B | {ratio} | "
                     f"{fmt('pages_per_unit_poll', 'ours')} | {fmt('pages_per_unit_poll', 'floor')}"
                     f" | {day} |")
    result["table"] = "\n".join(lines)
    text = json.dumps(result, indent=1)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    print(result["table"])


if __name__ == "__main__":
    main()
