#!/usr/bin/env python3
"""One header variant's host, taking the plug-in through a poll life, and
check-host's verdict on that host from every source of layout facts, held
against what happened.

  life_case.py --host EXE --plugin SO --check-host SCRIPT --headers DIR
               --cxx CXX --cxxflags FLAGS --strip STRIP --happens ok|wrong|crash
               --verdict N [--headers-verdict N] [--line REGEX]...
               [--debug-info] [--sysroot DIR] [--emulator WORD]...

The host runs first (under the emulator where one is given): its outcome must
be --happens, so the case states what really happens. Then check-host judges
the same host from
  its debug information (--debug-info: the build has it and abidw),
  a facts file (layout-facts headers, the host's flags) beside a stripped copy,
  --headers with the host's flags (FLAGS), and with them from a
    compile_commands.json,
  --headers without flags, and a stripped copy alone.
No source may say "ok" (exit 0) when the plug-in crashed or computed wrong
data, none may say "disagree" (exit 1) when it worked; the sources with facts
must give --verdict (--headers-verdict for the two made from the headers) and
print each --line. Everything made is removed at the end.
"""

import argparse
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--check-host", required=True)
    parser.add_argument("--headers", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--cxxflags", default="")
    parser.add_argument("--strip", default="strip")
    parser.add_argument("--happens", choices=["ok", "wrong", "crash", "fails"], required=True)
    parser.add_argument("--verdict", type=int, required=True)
    parser.add_argument("--headers-verdict", type=int)
    parser.add_argument("--line", action="append", default=[])
    parser.add_argument("--debug-info", action="store_true")
    parser.add_argument("--sysroot")
    parser.add_argument("--emulator", action="append", default=[])
    args = parser.parse_args()
    failures = []

    life = subprocess.run(args.emulator + [args.host, args.plugin], capture_output=True,
                          text=True, timeout=600)
    lines = [l for l in life.stdout.splitlines() if l.startswith("poll life:")]
    if life.returncode == 0:
        happened = "ok"
    elif life.returncode == 1 and any("WRONG" in l or "exception" in l for l in lines):
        happened = "wrong"
    else:
        happened = "crash"
    print(f"poll life: {happened} (exit {life.returncode})" + "".join(
        f"\n  {l}" for l in lines))
    if happened != args.happens and not (args.happens == "fails" and happened != "ok"):
        failures.append(f"the poll life went {happened}, the case says {args.happens}:\n"
                        + life.stdout[-2000:] + life.stderr[-2000:])

    work = Path(tempfile.mkdtemp(prefix="life-case-"))
    try:
        stripped = work / "host"
        subprocess.run([args.strip, "-o", str(stripped), args.host], check=True)
        flags = ["--cxx", args.cxx, "--cxxflags", args.cxxflags]
        facts = work / "layout.facts"
        made = subprocess.run([sys.executable, str(Path(args.check_host).parent / "layout-facts"),
                               "headers", args.headers, *flags, "--out", str(facts)],
                              capture_output=True, text=True)
        if made.returncode != 0:
            failures.append(f"layout-facts headers failed: {made.stderr}")
        headers_verdict = args.verdict if args.headers_verdict is None else args.headers_verdict
        # The host's flags as its build records them: a compile_commands.json.
        commands = work / "compile_commands.json"
        commands.write_text(json.dumps([{"directory": str(work), "file": "host.cpp",
                                         "command": f"{args.cxx} {args.cxxflags} -c host.cpp "
                                                    "-o host.o"}]))
        # (source, host, arguments, the exit status it must give or None)
        sources = []
        if args.debug_info:
            sources.append(("debug information", args.host, [], args.verdict))
        sources += [("facts file", str(stripped), ["--host-facts", str(facts)], headers_verdict),
                    ("--headers with the host's flags", args.host,
                     ["--headers", args.headers, *flags], headers_verdict),
                    ("--headers with the host's compile_commands.json", args.host,
                     ["--headers", args.headers, "--compile-commands", str(commands)],
                     headers_verdict),
                    ("--headers without flags", args.host,
                     ["--headers", args.headers, "--cxx", args.cxx], 3),
                    ("a stripped host", str(stripped), [], 3)]
        for name, host, extra, expected in sources:
            command = [sys.executable, args.check_host, "--plugin", args.plugin, host]
            if args.sysroot:
                command.append(args.sysroot)
            if name == "--headers without flags" and args.sysroot:
                continue  # a cross compiler without the sysroot flag finds no headers
            result = subprocess.run(command + extra, capture_output=True, text=True)
            print(f"== check-host from {name}: exit {result.returncode}")
            shown, more = [], False
            for l in result.stdout.splitlines():
                if l.startswith(("LAYOUT", "ok:", "the host cannot", "note:", "MISSING", "MISMATCH")):
                    shown.append(l)
                    more = l.startswith(("LAYOUT NOT CHECKED", "MISSING"))
                elif more and l.startswith("    "):
                    shown.append(l)
                else:
                    more = False
            print("\n".join(shown)[:3000])
            if result.stderr.strip():
                print(result.stderr.strip()[-1500:])
            if happened != "ok" and result.returncode == 0:
                failures.append(f"{name}: ok, and the poll life went {happened}")
            if happened == "ok" and result.returncode == 1:
                failures.append(f"{name}: disagree for a host the plug-in works in")
            if expected is not None and result.returncode != expected:
                failures.append(f"{name}: exit {result.returncode}, the case says {expected}")
            if result.returncode in (0, 1) and expected == result.returncode:
                for line in args.line:
                    if not re.search(line, result.stdout, re.M):
                        failures.append(f"{name}: no line matches {line!r}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("FAIL: " + "\nFAIL: ".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
