#!/usr/bin/env python3
"""ups-host history --plot, --svg and --csv on a recorded bench discharge, as
a user runs them: the chart's axes, extremes and gap in the terminal, an SVG
that parses and holds every record as a point, and a CSV a spreadsheet reads.

    history_chart_check.py UPS_HOST [--show]
"""
import csv
import io
import os
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"


def record(data_id, when, input_v, battery_v):
    t = time.localtime(when)
    stamp = struct.pack("<HBBBBB", t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)
    fields = struct.pack("<I7f", data_id, input_v, input_v, 230.0, 20.0, 50.0, battery_v, 30.0)
    return fields + b"1" + stamp


def recorded_discharge(path, start):
    """Ten minutes at one record a second on mains failure, battery falling
    from 2.27 V to 1.87 V, no record for 100 s in the middle; unit 2 beside."""
    db = sqlite3.connect(path)
    db.executescript(
        "CREATE TABLE history (id INTEGER PRIMARY KEY, device_id INTEGER NOT NULL,"
        " type_code INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL);"
        "CREATE TABLE cache (device_id INTEGER PRIMARY KEY, type_code INTEGER NOT NULL,"
        " time TEXT NOT NULL, record BLOB NOT NULL); PRAGMA user_version = 1;")
    count = 0
    for s in range(600):
        if 300 <= s < 400:
            continue
        when = start + s
        text = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(when))
        battery = 2.27 - 0.4 * s / 599
        db.execute("INSERT INTO history (device_id, type_code, time, record) VALUES (?, ?, ?, ?)",
                   (3, 5035, text, record(3, when, 0.0, battery)))
        count += 1
        if s % 60 == 0:
            db.execute("INSERT INTO history (device_id, type_code, time, record) VALUES (?, ?, ?, ?)",
                       (2, 5035, text, record(2, when, 230.0, 2.27)))
    db.commit()
    db.close()
    return count


def run(host, args, env):
    return subprocess.run([host, "history"] + args, capture_output=True, text=True, env=env,
                          timeout=60)


def main():
    host = sys.argv[1]
    show = "--show" in sys.argv
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory(prefix="ups-host-chart.") as tmp:
        db = os.path.join(tmp, "history.db")
        start = int(time.mktime((2026, 12, 18, 12, 0, 0, 0, 0, -1)))
        count = recorded_discharge(db, start)
        env = dict(os.environ, COLUMNS="100", LINES="40")

        # Two units in the file: the chart wants one.
        both = run(host, ["--db", db, "--plot", "battery_voltage"], env)
        check(both.returncode == 2 and "units 2, 3: choose one with --data-id N" in both.stderr,
              "a chart of two units is refused: %r" % both.stderr)

        chart = run(host, ["--db", db, "--data-id", "3", "--plot", "battery_voltage,input_voltage"],
                    env)
        if show:
            print(chart.stdout)
        lines = chart.stdout.splitlines()
        check(chart.returncode == 0, "chart exit status %d: %s" % (chart.returncode, chart.stderr))
        check(lines and lines[0] == "battery_voltage (V)  min 1.87 at 12:09:59  max 2.27 at 12:00:00",
              "battery heading: %r" % (lines[:1],))
        check("input_voltage (V)  min 0 at 12:00:00  max 0 at 12:00:00" in lines,
              "input heading with its flat 0")
        # Round steps around the values, at least ±15 % of their middle (2.07 V).
        first_axis = next(i for i, l in enumerate(lines) if "└" in l)
        labels = [l.split("┤")[0].strip() for l in lines[1:first_axis] if "┤" in l]
        check(labels == ["2.4", "2.3", "2.2", "2.1", "2", "1.9", "1.8", "1.7"],
              "battery axis in round steps: %r" % labels)
        axis = [l for l in lines if "└" in l]
        check(len(axis) == 2 and all("┬" in a and "╌╌╌" in a for a in axis),
              "time axes with ticks and the gap dashed")
        check(all(t in lines[-2] for t in ("12:00", "12:02", "12:04", "12:06", "12:08")),
              "tick labels: %r" % lines[-2:-1])
        check(lines[-1] == "2026-12-18 12:00:00 – 2026-12-18 12:09:59, %d records of ups 3, "
                           "1 gap (╌): 12:04:59 – 12:06:40" % count, "summary: %r" % lines[-1:])
        check(all(len(l) <= 100 for l in lines if "(V)" not in l), "sized to 100 columns")

        # The battery panel is a falling curve: its first dots in the top third, its last in
        # the bottom half, none on the axis's own rows beyond the values.
        panel = lines[1:lines.index(axis[0])]
        plot_at = panel[0].index("┤") + 1
        rows_with = lambda column: [r for r, l in enumerate(panel) if l[plot_at + column:plot_at + column + 1].strip()]
        third = len(panel) / 3
        check(rows_with(0) and max(rows_with(0)) < third, "the curve starts at the top left")
        last = max(len(l.rstrip()) for l in panel) - plot_at - 1
        check(last >= 92 and rows_with(last) and min(rows_with(last)) >= len(panel) / 2,
              "the curve ends at the bottom right")
        check(not panel[0][plot_at:].strip() and not panel[-1][plot_at:].strip(),
              "the axis reaches beyond the values")
        gap_from = axis[0].index("╌")
        check(all(row[gap_from:gap_from + 4].strip() == "" for row in panel),
              "nothing drawn across the gap")

        # The same chart as SVG: well-formed, every record a point.
        svg_path = os.path.join(tmp, "discharge.svg")
        made = run(host, ["--db", db, "--data-id", "3", "--plot", "battery_voltage,input_voltage",
                          "--svg", svg_path], env)
        check(made.returncode == 0 and made.stdout == "", "svg run: %r" % made.stderr)
        root = ET.parse(svg_path).getroot()
        check(root.tag == SVG + "svg", "root element %s" % root.tag)
        for field, lo, hi in (("battery_voltage", 1.87, 2.27), ("input_voltage", 0.0, 0.0)):
            lines_of = [p for p in root.iter(SVG + "polyline") if p.get("data-field") == field]
            points = [tuple(map(float, pair.split(","))) for p in lines_of
                      for pair in p.get("points").split()]
            check(len(lines_of) == 2, "%s: one line each side of the gap, got %d" % (field, len(lines_of)))
            check(len(points) == count, "%s: %d points for %d records" % (field, len(points), count))
            xs = [x for x, _ in points]
            check(xs == sorted(xs), "%s: points in time order" % field)
            if field == "battery_voltage":
                ys = [y for _, y in points]
                check(ys == sorted(ys), "battery: y grows downwards as the voltage falls")
        texts = [t.text or "" for t in root.iter(SVG + "text")]
        check(any("min 1.87 at 12:09:59" in t and "max 2.27 at 12:00:00" in t for t in texts),
              "svg heading with the extremes")
        check(len([r for r in root.iter(SVG + "rect") if r.get("class") == "gap"]) == 2,
              "one gap shaded per panel")

        # The same selection as CSV: a header, one row per record, the fields decoded.
        table = run(host, ["--db", db, "--csv", "--data-id", "3", "--since", "2026-12-18 12:09:00"],
                    env)
        rows = list(csv.DictReader(io.StringIO(table.stdout)))
        check(table.returncode == 0 and len(rows) == 60, "csv rows: %d" % len(rows))
        if rows:
            check(rows[0]["time"] == "2026-12-18 12:09:00" and rows[0]["data_id"] == "3"
                  and rows[0]["input_voltage"] == "0" and rows[0]["utility_fail"] == "49"
                  and abs(float(rows[-1]["battery_voltage"]) - 1.87) < 1e-6,
                  "csv fields: %r" % rows[0])

        empty = run(host, ["--db", db, "--data-id", "9", "--plot", "battery_voltage"], env)
        check(empty.returncode == 1 and "no records to plot" in empty.stderr,
              "an empty selection is no chart: %r" % empty.stderr)

        for args, message in ((["--db", ""], 'database "" refused: history needs a file name'),
                              (["--db", os.path.join(tmp, "none.db")], "no history database at ")):
            refused = run(host, args, env)
            check(refused.returncode == 2 and message in refused.stderr,
                  "%r refused: %r" % (args, refused.stderr))

    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
