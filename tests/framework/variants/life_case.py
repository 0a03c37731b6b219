#!/usr/bin/env python3
"""One header variant's host, taking the plug-in through a poll life, and
check-host's verdict on that host from every source of layout facts, held
against what happened.

  life_case.py --host EXE --plugin SO --check-host SCRIPT --headers DIR
               --cxx CXX --cxxflags FLAGS --strip STRIP --happens ok|wrong|crash|fails
               --verdict N [--headers-verdict N] [--line REGEX]...
               [--rebuilt-plugin SO] [--debug-info] [--sysroot DIR] [--emulator WORD]...

The host runs first (under the emulator where one is given): its outcome
with the plug-in built on framework/ (--plugin) must be --happens, so the case
states what really happens. Then check-host judges the same host from
  its debug information (--debug-info: the build has it and abidw),
  a facts file (layout-facts headers, the host's flags) beside a stripped copy,
  --headers with the host's flags (FLAGS), and with them from a
    compile_commands.json,
  --headers without flags, and a stripped copy alone.
No source may say "ok" (exit 0) when the plug-in crashed or computed wrong
data, none may say "disagree" (exit 1) when it worked; the sources with facts
must give --verdict (--headers-verdict for the two made from the headers) and
print each --line.

--rebuilt-plugin is the plug-in rebuilt on the variant's headers with the
host's defines: it must live through the poll life, and the sources of facts
(debug information, facts file, --headers with the host's flags, the stripped
host) must say ok, or "not checked" for the stripped host, under the same
rule. Its "--headers with the host's flags" are the facts file on the host as
it is: layout-facts made that file from the same headers, compiler and flags,
with the probe compile check-host's --headers runs, and that run (on the
project's plug-in) must give the verdict lines the facts file gives. A table
of plug-in, source, verdict and what happened ends the output. Everything
made is removed at the end.
"""

import argparse
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path


VERDICTS = {0: "ok", 1: "disagree", 2: "error", 3: "not checked"}
OK_LINE = "^ok: symbols, versions and layout agree"


# A poll life takes well under a second, under the emulator too. A plug-in
# that does not fit may corrupt the heap so that the allocator never returns:
# a life still running after this long is a hang, and is ended.
HANG_SECONDS = 60


def poll_life(args, plugin, label):
    """What happened to PLUGIN in the host's poll life: ok, wrong, crash or hang."""
    try:
        life = subprocess.run(args.emulator + [args.host, plugin], capture_output=True,
                              text=True, timeout=HANG_SECONDS)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else e.stdout or ""
        print(f"poll life of the {label}: hang (still running after {HANG_SECONDS} s, ended)")
        return "hang", subprocess.CompletedProcess(e.cmd, -9, out, "")
    lines = [l for l in life.stdout.splitlines() if l.startswith("poll life:")]
    if life.returncode == 0:
        happened = "ok"
    elif life.returncode == 1 and any("WRONG" in l or "exception" in l for l in lines):
        happened = "wrong"
    else:
        happened = "crash"
    print(f"poll life of the {label}: {happened} (exit {life.returncode})" + "".join(
        f"\n  {l}" for l in lines))
    return happened, life


# The lines of check-host's verdict that depend on the facts alone, not on
# where they came from (as "layout:", "note:" and "LAYOUT NOT CHECKED:" do).
VERDICT_LINES = ("LAYOUT: ", "ok:", "the host cannot")


def judge(args, plugin, label, happened, sources, lines, failures, table):
    """check-host on PLUGIN from each of SOURCES, held against HAPPENED;
    returns {source: (exit status, its verdict lines)}."""
    verdicts = {}
    for name, host, extra, expected in sources:
        command = [sys.executable, args.check_host, "--plugin", plugin, host]
        if args.sysroot:
            command.append(args.sysroot)
        result = subprocess.run(command + extra, capture_output=True, text=True)
        print(f"== check-host on the {label} from {name}: exit {result.returncode}")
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
        table.append((label, name, VERDICTS.get(result.returncode, f"exit {result.returncode}"),
                      happened))
        verdicts[name] = (result.returncode, [l for l in shown if l.startswith(VERDICT_LINES)])
        where = f"{label}, {name}"
        if happened != "ok" and result.returncode == 0:
            failures.append(f"{where}: ok, and the poll life went {happened}")
        if happened == "ok" and result.returncode == 1:
            failures.append(f"{where}: disagree for a host the plug-in works in")
        if expected is not None and result.returncode != expected:
            failures.append(f"{where}: exit {result.returncode}, the case says {expected}")
        if result.returncode in (0, 1) and expected == result.returncode:
            for line in lines:
                if not re.search(line, result.stdout, re.M):
                    failures.append(f"{where}: no line matches {line!r}")
    return verdicts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--rebuilt-plugin")
    parser.add_argument("--check-host", required=True)
    parser.add_argument("--headers", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--cxxflags", default="")
    parser.add_argument("--strip", default="strip")
    # fails: crash, wrong data or a hang, whichever the corrupted memory leads to.
    parser.add_argument("--happens", choices=["ok", "wrong", "crash", "fails"], required=True)
    parser.add_argument("--verdict", type=int, required=True)
    parser.add_argument("--headers-verdict", type=int)
    parser.add_argument("--line", action="append", default=[])
    parser.add_argument("--debug-info", action="store_true")
    parser.add_argument("--sysroot")
    parser.add_argument("--emulator", action="append", default=[])
    args = parser.parse_args()
    failures = []
    table = []

    project = "plug-in built on framework/"
    rebuilt = "plug-in rebuilt on the variant"
    happened, life = poll_life(args, args.plugin, project)
    if happened != args.happens and not (args.happens == "fails" and happened != "ok"):
        failures.append(f"the poll life went {happened}, the case says {args.happens}:\n"
                        + life.stdout[-2000:] + life.stderr[-2000:])
    if args.rebuilt_plugin:
        rebuilt_happened, life = poll_life(args, args.rebuilt_plugin, rebuilt)
        if rebuilt_happened != "ok":
            failures.append(f"the poll life of the {rebuilt} went {rebuilt_happened}:\n"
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
        debug = ("debug information", args.host, [])
        facts_file = ("facts file", str(stripped), ["--host-facts", str(facts)])
        with_flags = ("--headers with the host's flags", args.host,
                      ["--headers", args.headers, *flags])
        bare = ("a stripped host", str(stripped), [])
        # (source, host, arguments, the exit status it must give or None)
        sources = [debug + (args.verdict,)] if args.debug_info else []
        sources += [facts_file + (headers_verdict,), with_flags + (headers_verdict,),
                    ("--headers with the host's compile_commands.json", args.host,
                     ["--headers", args.headers, "--compile-commands", str(commands)],
                     headers_verdict)]
        # A cross compiler without the sysroot flag finds no headers.
        if not args.sysroot:
            sources.append(("--headers without flags", args.host,
                            ["--headers", args.headers, "--cxx", args.cxx], 3))
        sources.append(bare + (3,))
        verdicts = judge(args, args.plugin, project, happened, sources, args.line, failures,
                         table)
        if verdicts[facts_file[0]] != verdicts[with_flags[0]]:
            failures.append(f"{project}: the facts file and --headers with the host's flags "
                            f"give other verdicts: {verdicts[facts_file[0]]}, "
                            f"{verdicts[with_flags[0]]}")
        if args.rebuilt_plugin:
            # The facts --headers with the host's flags gives, without a second
            # compile of the same probe: the facts file's, the host unstripped.
            headers_facts = ("--headers with the host's flags (as the facts file)", args.host,
                             ["--host-facts", str(facts)])
            sources = [debug + (0,)] if args.debug_info else []
            sources += [facts_file + (0,), headers_facts + (0,), bare + (3,)]
            judge(args, args.rebuilt_plugin, rebuilt, rebuilt_happened, sources, [OK_LINE], failures,
                  table)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\nplug-in | source | check-host | poll life")
    for row in table:
        print(" | ".join(row))
    if failures:
        print("FAIL: " + "\nFAIL: ".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
