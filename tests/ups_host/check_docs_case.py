#!/usr/bin/env python3
"""check-docs on a small tree of its own: an output example that matches but
for the time passes, one that differs is named and --update mends it, and the
command runs in a temporary folder that is gone afterwards.

usage: check_docs_case.py CHECK_DOCS UPS_HOST MEGATEC_SIM
"""
import os
import pathlib
import subprocess
import sys
import tempfile

FENCE = "```"

# name, README text, faults expected (substrings, in order), README after --update
CASES = [
    ("only the time differs",
     f"<!-- output: printf '2031-02-03 04:05:06 up\\n' -->\n{FENCE}\n2026-12-19 10:30:54 up\n{FENCE}\n",
     [], None),
    ("ISO time with an offset differs",
     f"<!-- output: printf '{{\"time\":\"2031-02-03T04:05:06+00:00\"}}\\n' -->\n{FENCE}\n"
     f"{{\"time\":\"2026-12-18T20:31:31+01:00\"}}\n{FENCE}\n",
     [], None),
    ("the words differ",
     f"text\n<!-- output: printf 'new words\\n' -->\n{FENCE}\nold words\n{FENCE}\n",
     ["README.md:2: the example below is not what its command prints now"],
     f"text\n<!-- output: printf 'new words\\n' -->\n{FENCE}\nnew words\n{FENCE}\n"),
    ("a line more, and a second block below",
     f"<!-- output: printf 'a\\nb\\n' -->\n{FENCE}\na\n{FENCE}\n"
     f"<!-- output: printf 'c\\n' -->\n{FENCE}\nd\n{FENCE}\n",
     ["README.md:1:", "README.md:5:"],
     f"<!-- output: printf 'a\\nb\\n' -->\n{FENCE}\na\nb\n{FENCE}\n"
     f"<!-- output: printf 'c\\n' -->\n{FENCE}\nc\n{FENCE}\n"),
    ("the temporary folder reads as /tmp",
     f"<!-- output: pwd; echo \"$TMP/h.db\" -->\n{FENCE}\n/tmp\n/tmp/h.db\n{FENCE}\n",
     [], None),
    ("ups-host is the program given",
     f"<!-- output: ups-host --help | head -1 | cut -c1-9 -->\n{FENCE}\nStand-in \n{FENCE}\n",
     [], None),
    ("an option the program lacks",
     f"<!-- output: ups-host --no-such-option 2>&1 | head -1 -->\n{FENCE}\nx\n{FENCE}\n",
     ["README.md:1: --no-such-option: ups-host has no option --no-such-option",
      "README.md:1: the example below is not what"], None),
    ("a command that prints nothing",
     f"<!-- output: exit 3 -->\n{FENCE}\nx\n{FENCE}\n",
     ["README.md:1: exit 3: printed nothing (exit status 3)"], None),
    ("a marker with no block below",
     "<!-- output: printf 'x\\n' -->\ntext\n",
     ["README.md:1: an output marker with no fenced block just below it"], None),
]

# name, page, faults expected, page after --update
FILE_CASES = [
    ("a file example written to $OUT",
     "<p>old</p>\n", ["README.md:1: docs/p.html is not what its command writes now"],
     "<p>new 2031-02-03 04:05:06</p>\n"),
    ("a page whose times, seconds and chart drawing differ",
     '<p>2026-12-19 10:30:54, after 1.2 s</p>\n<svg width="3"><text>09:00:01</text></svg>\n',
     [], '<p>2026-12-19 10:30:54, after 1.2 s</p>\n<svg width="3"><text>09:00:01</text></svg>\n'),
]
FILE_MARKERS = {
    "a file example written to $OUT":
        "<!-- output docs/p.html: printf '<p>new 2031-02-03 04:05:06</p>\\n' > $OUT -->\n",
    "a page whose times, seconds and chart drawing differ":
        "<!-- output docs/p.html: printf '<p>2031-02-03 04:05:06, after 2 s</p>\\n"
        "<svg width=\"5\"><text>a</text><text>b</text></svg>\\n' > $OUT -->\n",
}


def run(check_docs, programs, root, update=False):
    env = dict(os.environ, TMPDIR=str(root / "tmp"))
    command = [sys.executable, check_docs, "--root", str(root), *programs]
    done = subprocess.run(command + (["--update"] if update else []), env=env,
                          capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout.splitlines()


def check(name, faults, expected, problems):
    if len(faults) != len(expected) or \
            any(want not in got for want, got in zip(expected, faults)):
        problems.append(f"{name}: faults {faults}, expected {expected}")


def main():
    check_docs, ups_host, megatec_sim = sys.argv[1:4]
    programs = ["--ups-host", ups_host, "--megatec-sim", megatec_sim]
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        (root / "docs").mkdir()
        (root / "tmp").mkdir()
        readme = root / "README.md"
        for name, text, expected, mended in CASES:
            readme.write_text(text, encoding="utf-8")
            status, faults = run(check_docs, programs, root)
            check(name, faults, expected, problems)
            if status != (1 if expected else 0):
                problems.append(f"{name}: exit status {status}")
            if mended is not None:
                run(check_docs, programs, root, update=True)
                if readme.read_text(encoding="utf-8") != mended:
                    problems.append(f"{name}: --update wrote {readme.read_text()!r}")
                status, faults = run(check_docs, programs, root)
                check(f"{name}, after --update", faults, [], problems)
        for name, page, expected, mended in FILE_CASES:
            readme.write_text(FILE_MARKERS[name], encoding="utf-8")
            target = root / "docs" / "p.html"
            target.write_text(page, encoding="utf-8")
            status, faults = run(check_docs, programs, root)
            check(name, faults, expected, problems)
            run(check_docs, programs, root, update=True)
            if target.read_text(encoding="utf-8") != mended:
                problems.append(f"{name}: --update wrote {target.read_text()!r}")
        left = list((root / "tmp").iterdir())
        if left:
            problems.append(f"left behind in the temporary folder: {left}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
