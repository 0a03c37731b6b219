#!/usr/bin/env python3
"""The report of a plan run printed, as a technician prints it, and its charts
rendered, each checked as pictures: a simulated unit goes through a short
acceptance plan, `ups-host history --report` writes the page, headless
Chromium prints it to PDF, pdftoppm (poppler-utils) turns each page into an
image and pdftotext places its words; `history --plot --svg` and each chart of
the page are rendered by rsvg-convert (librsvg2-bin).

What is measured: the page count; each page A4 at the dpi asked; each page
not blank; nothing but white in a band along each page's edges (inside the
page's margins, nothing cut off); the charts as wide as the printable width;
the verdict near the top of page 1; every chart whole on one page (its
heading and its time axis on the same page, the one below the other by the
chart's height); each rendered SVG an image with content.

    report_print_check.py UPS_HOST MEGATEC_SIM [--keep DIR]

Exits 77 (the test's SKIP_RETURN_CODE) when chromium, pdftoppm, pdftotext or
rsvg-convert is not installed: skipped, not passed.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

SKIP = 77
DPI = 72  # one pixel a point: the words' places from pdftotext are in pixels too
A4_POINTS = (595.28, 841.89)
MARGIN_MM = 15  # the page's @page margin
EDGE_MM = 10    # the band along the edges that must stay white

# Long enough steps that each shows as a stretch of its own (stored times are
# whole seconds); the simulator's mains go at poll 30 and come back at 45.
PLAN = """# a short bench plan for the print test
name = "print check"
expected_runtime = "2s"

[[step]]
kind = "settle"
name = "baseline"
duration = "2s"

[[step]]
kind = "prompt"
name = "unplug"
text = "remove the mains plug"
until = "on battery"
limit = "8s"

[[step]]
kind = "prompt"
name = "replug"
text = "restore the mains"
until = "back on line"
limit = "8s"

[[step]]
kind = "recharge"
level = 2.2
duration = "3s"

[[step]]
kind = "quick-test"
start_within = "1s"
limit = "5s"

[[step]]
kind = "until-low"
start_within = "1s"
limit = "20s"

[[criterion]]
kind = "output-voltage"
on = "line"
within_percent = 5
steps = ["baseline", "recharge"]

[[criterion]]
kind = "output-voltage"
on = "battery"
within_percent = 5
steps = ["unplug", "replug", "quick-test", "until-low"]

[[criterion]]
kind = "load"
at_most_percent = 80

[[criterion]]
kind = "battery-after-quick-test"
at_least_volts = 2.05

[[criterion]]
kind = "runtime"
at_least = "1.2s"

[[criterion]]
kind = "temperature"
at_most_celsius = 45
"""


def png_pixels(path):
    """Width, height and rows of (r, g, b) bytes of an 8-bit RGB or RGBA PNG
    (what rsvg-convert writes)."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, width, height, kind = 8, b"", 0, 0, 0
    while pos < len(data):
        length, name = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if name == b"IHDR":
            width, height, depth, kind = struct.unpack(">IIBB", body[:10])
            if depth != 8 or kind not in (2, 6) or body[12] != 0:
                raise ValueError("a PNG of another kind: depth %d, colour type %d" % (depth, kind))
        elif name == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    bpp = 4 if kind == 6 else 3
    stride = width * bpp
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        f, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        # Rendered on white (-b white): the alpha channel is left aside.
        rows.append(bytes(line) if bpp == 3 else bytes(b for i, b in enumerate(line) if i % 4 != 3))
    return width, height, rows


def ppm_pixels(path):
    """Width, height and rows of (r, g, b) bytes of a binary PPM (pdftoppm's)."""
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("not an 8-bit binary PPM")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:]
    return width, height, [pixels[r * width * 3:(r + 1) * width * 3] for r in range(height)]


def inked(row, x0=0, x1=None):
    """The columns of a row, within [x0, x1), that are not (nearly) white."""
    x1 = len(row) // 3 if x1 is None else x1
    return [x for x in range(x0, x1) if min(row[3 * x:3 * x + 3]) < 235]


def words_by_page(bbox_html):
    """Per page, its words as (x_min, y_min, x_max, y_max, text), from
    pdftotext -bbox; and each page's size."""
    pages, sizes = [], []
    for page in re.finditer(r'<page width="([\d.]+)" height="([\d.]+)">(.*?)</page>', bbox_html, re.S):
        sizes.append((float(page.group(1)), float(page.group(2))))
        words = []
        for w in re.finditer(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">'
                             r'([^<]*)</word>', page.group(3)):
            words.append((float(w.group(1)), float(w.group(2)), float(w.group(3)), float(w.group(4)),
                          w.group(5).replace("&amp;", "&").replace("&lt;", "<").replace("&gt;", ">")))
        pages.append(words)
    return pages, sizes


def main():
    host, sim = sys.argv[1], sys.argv[2]
    keep = sys.argv[sys.argv.index("--keep") + 1] if "--keep" in sys.argv else None
    tools = {name: shutil.which(name) for name in ("chromium", "pdftoppm", "pdftotext", "rsvg-convert")}
    missing = [name for name, path in tools.items() if path is None]
    if missing:
        print("skipped: not installed: %s (Debian: chromium, poppler-utils, librsvg2-bin)"
              % ", ".join(missing))
        return SKIP
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
        return ok

    with tempfile.TemporaryDirectory(prefix="ups-host-print.") as tmp:
        # Chromium's profile, caches and temporary files all inside this
        # directory, which goes at the end whatever happens.
        env = dict(os.environ, TMPDIR=tmp, HOME=os.path.join(tmp, "home"))
        os.mkdir(env["HOME"])
        db, plan = os.path.join(tmp, "h.db"), os.path.join(tmp, "plan.toml")
        page, pdf = os.path.join(tmp, "report.html"), os.path.join(tmp, "report.pdf")
        with open(plan, "w") as f:
            f.write(PLAN)
        run = subprocess.run(
            [host, "--simulate", "normal", "--sim-program", sim, "--sim-arg=--fast",
             "--sim-arg=--mains-cut 30:45", "--sim-arg=--discharge 0.1", "--plan", plan,
             "--db", db, "--interval", "0.1", "--timeout", "10"],
            cwd=tmp, env=env, capture_output=True, text=True, timeout=120)
        if not check(run.returncode in (0, 3, 4), "plan run exit status %d: %s"
                     % (run.returncode, run.stderr[-2000:])):
            return report(failures)
        made = subprocess.run([host, "history", "--db", db, "--report", page], cwd=tmp, env=env,
                              capture_output=True, text=True, timeout=60)
        if not check(made.returncode == 0, "report: %s" % made.stderr):
            return report(failures)
        html = open(page, encoding="utf-8").read()
        check(html.find("<h2>Verdict: ") == html.find("<h2>"), "the verdict is the first section")

        printed = subprocess.run(
            [tools["chromium"], "--headless", "--no-sandbox", "--disable-gpu",
             "--user-data-dir=" + os.path.join(tmp, "profile"), "--no-pdf-header-footer",
             "--no-first-run", "--print-to-pdf=" + pdf, "file://" + page],
            cwd=tmp, env=env, capture_output=True, text=True, timeout=180)
        if not check(printed.returncode == 0 and os.path.exists(pdf),
                     "chromium: status %d: %s" % (printed.returncode, printed.stderr[-2000:])):
            return report(failures)

        subprocess.run([tools["pdftoppm"], "-r", str(DPI), pdf, os.path.join(tmp, "page")],
                       check=True, timeout=120)
        images = sorted(f for f in os.listdir(tmp) if re.match(r"page-\d+\.ppm$", f))
        check(1 <= len(images) <= 6, "%d pages, expected 1 to 6" % len(images))
        want_w, want_h = (round(v * DPI / 72) for v in A4_POINTS)
        edge = round(EDGE_MM / 25.4 * DPI)
        margin = round(MARGIN_MM / 25.4 * DPI)
        measured = []
        for number, name in enumerate(images, 1):
            width, height, rows = ppm_pixels(os.path.join(tmp, name))
            check(abs(width - want_w) <= 1 and abs(height - want_h) <= 1,
                  "page %d is %dx%d px, A4 at %d dpi is %dx%d" % (number, width, height, DPI, want_w, want_h))
            ink = sum(len(inked(r)) for r in rows)
            check(ink > width * height // 200, "page %d is blank (%d inked pixels)" % (number, ink))
            # Along the edges, inside the margins: white. Anything there ran off the printable area.
            border = sum(len(inked(r)) for r in rows[:edge] + rows[height - edge:])
            border += sum(len(inked(r, 0, edge)) + len(inked(r, width - edge, width))
                          for r in rows[edge:height - edge])
            check(border == 0, "page %d: %d inked pixels within %d mm of its edges" % (number, border, EDGE_MM))
            right = max((max(inked(r)) for r in rows if inked(r)), default=0)
            measured.append((number, width, height, ink, border, right))

        bbox = subprocess.run([tools["pdftotext"], "-bbox", pdf, "-"], capture_output=True, text=True,
                              check=True, timeout=120).stdout
        pages, sizes = words_by_page(bbox)
        check(len(pages) == len(images), "pdftotext found %d pages, pdftoppm %d" % (len(pages), len(images)))
        first = pages[0] if pages else []
        verdict = [w for w in first if w[4] == "Verdict:"]
        if check(verdict, "no \"Verdict:\" on page 1"):
            check(verdict[0][1] < 0.25 * sizes[0][1],
                  "the verdict at %.0f pt of page 1's %.0f: not near the top" % (verdict[0][1], sizes[0][1]))
        # Every chart whole on one page: each heading's unit ("(V)", "(%)", ...),
        # and below it, within the chart's height, its time labels.
        chart_height = (248 / 680) * (A4_POINTS[0] - 2 * MARGIN_MM / 25.4 * 72)
        headings = 0
        for number, words in enumerate(pages, 1):
            for w in words:
                if w[4] not in ("(V)", "(%)", "(Hz)", "(°C)"):
                    continue
                headings += 1
                times = [t for t in words if re.match(r"^\d\d:\d\d(:\d\d)?$", t[4])
                         and w[1] < t[1] <= w[1] + chart_height]
                check(len(times) >= 2, "page %d: the chart headed at %.0f pt has %d time labels below it "
                      "on its page" % (number, w[1], len(times)))
                check(w[1] + chart_height <= sizes[number - 1][1] - MARGIN_MM / 25.4 * 72 + 2,
                      "page %d: the chart headed at %.0f pt runs past the page's margin" % (number, w[1]))
        check(headings == 5, "%d chart headings in the PDF, expected 5" % headings)
        # The charts scale to the page's width: the widest inked row ends near the right margin.
        chart_pages = [m for m in measured if any(w[4] in ("(V)", "(%)") for w in pages[m[0] - 1])]
        for number, width, _, _, _, right in chart_pages:
            check(right >= width - margin - 0.05 * width,
                  "page %d: the charts end at %d px of %d: narrower than the page" % (number, right, width))

        # The SVG chart and each chart of the page, rendered by rsvg-convert.
        svg = os.path.join(tmp, "plot.svg")
        plotted = subprocess.run([host, "history", "--db", db, "--plot",
                                  "battery_voltage,output_voltage,output_load_percent", "--svg", svg],
                                 cwd=tmp, env=env, capture_output=True, text=True, timeout=60)
        check(plotted.returncode == 0, "--svg: %s" % plotted.stderr)
        drawn = open(svg, encoding="utf-8").read() if plotted.returncode == 0 else ""
        check('<rect class="step"' in drawn and 'class="limit plan-limit"' in drawn,
              "the SVG chart of the plan run shades its steps and draws its limits")
        files = [svg]
        for k, m in enumerate(re.finditer(r"<svg .*?</svg>", html, re.S)):
            files.append(os.path.join(tmp, "chart%d.svg" % k))
            with open(files[-1], "w", encoding="utf-8") as f:
                f.write(m.group(0))
        rendered = []
        for f in files:
            png = f[:-4] + ".png"
            result = subprocess.run([tools["rsvg-convert"], "-b", "white", "-o", png, f], capture_output=True,
                                    text=True, timeout=60)
            if not check(result.returncode == 0 and not result.stderr.strip(),
                         "rsvg-convert %s: %s" % (os.path.basename(f), result.stderr)):
                continue
            width, height, rows = png_pixels(png)
            ink = sum(len(inked(r)) for r in rows)
            check(ink > width * height // 100, "%s renders blank (%d inked pixels of %d)"
                  % (os.path.basename(f), ink, width * height))
            rendered.append((os.path.basename(f), width, height, ink))
        check(len(rendered) == 6, "%d SVGs rendered, expected 6" % len(rendered))

        for number, width, height, ink, border, right in measured:
            print("page %d: %dx%d px at %d dpi, %d inked pixels, %d within %d mm of the edges, "
                  "rightmost ink at %d px" % (number, width, height, DPI, ink, border, EDGE_MM, right))
        if verdict:
            print("page 1: \"Verdict:\" at %.0f pt of %.0f" % (verdict[0][1], sizes[0][1]))
        for name, width, height, ink in rendered:
            print("%s: %dx%d px, %d inked pixels" % (name, width, height, ink))
        if keep:
            shutil.copytree(tmp, keep, dirs_exist_ok=True,
                            ignore=shutil.ignore_patterns("profile", "home"))
    return report(failures)


def report(failures):
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
