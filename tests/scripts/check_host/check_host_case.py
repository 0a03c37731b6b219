#!/usr/bin/env python3
"""One case of scripts/check-host against a host and a root file system made here.

  check_host_case.py CASE --check-host SCRIPT --plugin SO --host EXE
                     [--sysroot DIR] [--cc COMPILER] [--headers DIR]
                     [--cxxflags FLAGS] [--other-headers DIR]

CASE:
  loads        the host and SYSROOT as they are, the layout from --headers: exit 0
  debug-info   the same with the layout from the host's debug information: exit 0
  stripped     a stripped copy of the host, nothing else: exit 3, layout not checked
  stripped-headers  the same with --headers: exit 0
  facts-file   the same with --host-facts, a file layout-facts made: exit 0
  other-headers  --headers of another header set than the plug-in's: exit 1, the
               facts that differ named with both values and the rebuild line
  verdict      the host as it is, with the extra arguments --args gives: exit
               --exit-status, and a line matching each --line
  no-exports   a host without exported symbols: exit 1, the host operations named
               in one group with the -rdynamic cause
  no-sections  the plug-in without section headers (--objcopy COPY --strip-sections),
               as a controller's image may carry it: exit 0, its facts read
  cause        a host that keeps some operations from the plug-in: exit 1, a line
               matching each --line (the cause), and no other cause named
  libc-below   a root whose C library stops one version short of the plug-in's
               newest GLIBC need: exit 1, that version named
  libc-2.31    a root whose C library stops at GLIBC_2.31, the last release
               without __libc_single_threaded: exit 0
  libstdcxx-gcc5  a root whose libstdc++ stops at GCC 5's GLIBCXX_3.4.21 and
               CXXABI_1.3.9: exit 0 (optimised builds)
  other-machine  the Python interpreter's own ELF file as the plug-in: exit 1, the
               ELF type named (for a host of another machine than this one)
  mips-nan2008, mips-soft-float
               a small library built with COMPILER -mnan=2008 or -msoft-float as
               the plug-in: exit 1, the NaN encoding or floating-point ABI named

A made root holds links to the libraries the host loads from SYSROOT (or this
machine), except one (libc.so.6 or libstdc++.so.6): that is a stub library
built here with COMPILER from the real one's symbols and version nodes up to
the chosen version, so no old library is needed. Everything made is removed at the end.
"""

import argparse
import importlib.machinery
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import types
from pathlib import Path


def load_check_host(path):
    module = types.ModuleType("check_host")
    module.__file__ = path
    importlib.machinery.SourceFileLoader("check_host", path).exec_module(module)
    return module


def version_key(v):
    return [int(p) for p in re.findall(r"\d+", v)]


def make_stub(ch, real_path, readelf, keep, soname, cc, out_dir):
    """A stub library SONAME with the version nodes of REAL_PATH that keep(nodes)
    returns and the symbols they define; returns its path and those nodes."""
    real = ch.Elf(real_path, readelf)
    nodes = sorted(keep(sorted(real.versions()["defines"])), key=version_key)
    if not nodes:
        sys.exit(f"cannot set up the case: no version of {soname} to offer")
    by_node = {n: [] for n in nodes}
    for name, version, hidden, defined, _, sym_type in real.symbols():
        if defined and not hidden and version in by_node and sym_type in ("FUNC", "OBJECT",
                                                                          "IFUNC"):
            by_node[version].append((name, sym_type))
    source, script = [], []
    for i, node in enumerate(nodes):
        names = []
        for j, (name, sym_type) in enumerate(sorted(set(by_node[node]))):
            stub = f"stub_{i}_{j}"
            if sym_type == "OBJECT":
                source.append(f'char {stub}[8] __asm__("{name}");')
            else:
                source.append(f'void {stub}(void) __asm__("{name}");\nvoid {stub}(void) {{}}')
            names.append(f"{name};")
        body = ("global: " + " ".join(names) if names else "") + (" local: *;" if i == 0 else "")
        script.append(f"{node} {{ {body} }};")
    (out_dir / "stubs.c").write_text("\n".join(source) + "\n")
    (out_dir / "stubs.map").write_text("\n".join(script) + "\n")
    target = out_dir / soname
    subprocess.run([cc, "-x", "c", "-shared", "-fPIC", "-nostdlib", "-w",
                    f"-Wl,--version-script={out_dir / 'stubs.map'}", f"-Wl,-soname,{soname}",
                    "-o", str(target), str(out_dir / "stubs.c")], check=True)
    return target, nodes


def make_root(ch, args, readelf, triple, soname, keep, work):
    """A root with links to the libraries the host and plug-in load, except
    SONAME: a stub of it (make_stub) with the version nodes keep() chooses."""
    sysroot = os.path.abspath(args.sysroot or "/")
    host = ch.Elf(args.host, readelf)
    loader = ch.Loader(sysroot, host, readelf, triple)
    libs, missing = loader.closure(host, [host])
    plugin = ch.Elf(args.plugin, readelf)
    more, missing2 = loader.closure(plugin, [host] + libs)
    if missing or missing2:
        sys.exit(f"cannot set up the case: libraries not found: {missing + missing2}")
    lib_dir = work / "root/lib"
    lib_dir.mkdir(parents=True)
    real = None
    for lib in libs + more:
        if lib.soname() == soname:
            real = lib.path
        else:
            os.symlink(os.path.realpath(lib.path), lib_dir / lib.soname())
    if real is None:
        sys.exit(f"cannot set up the case: the host loads no {soname}")
    stub, nodes = make_stub(ch, real, readelf, keep, soname, args.cc, work)
    shutil.copy(stub, lib_dir / soname)
    return work / "root", nodes


def glibc_up_to(newest):
    """keep() of make_stub: the GLIBC_2.x nodes up to the one newest(nodes) names."""
    def keep(nodes):
        glibc = [v for v in nodes if v.startswith("GLIBC_2")]
        top = newest(glibc)
        return [v for v in glibc if version_key(v) <= version_key(top)]
    return keep


def run_check_host(args, sysroot, *extra, host=None):
    command = [sys.executable, args.check_host, "--plugin", args.plugin, host or args.host]
    if sysroot:
        command.append(str(sysroot))
    command += list(extra)
    result = subprocess.run(command, capture_output=True, text=True)
    print(result.stdout, end="")
    print(result.stderr, end="", file=sys.stderr)
    return result


def expect(condition, message):
    if not condition:
        print(f"FAIL: {message}", file=sys.stderr)
        sys.exit(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["loads", "debug-info", "stripped", "stripped-headers",
                                         "facts-file", "other-headers", "verdict", "no-exports", "cause", "no-sections", "libc-below", "libc-2.31",
                                         "libstdcxx-gcc5", "other-machine", "mips-nan2008",
                                         "mips-soft-float"])
    parser.add_argument("--check-host", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--sysroot")
    parser.add_argument("--cc")
    parser.add_argument("--headers", help="the framework headers the plug-in was built on")
    parser.add_argument("--other-headers", help="another header set")
    parser.add_argument("--cxxflags", default="")
    parser.add_argument("--strip", default="strip")
    parser.add_argument("--objcopy", default="llvm-objcopy")
    parser.add_argument("--args", default="", help="verdict: more arguments of check-host")
    parser.add_argument("--exit-status", type=int, default=0)
    parser.add_argument("--line", action="append", default=[], help="verdict: a line's regex")
    args = parser.parse_args()
    ch = load_check_host(args.check_host)
    readelf, triple = ch.readelf_for(args.plugin)

    headers = ["--headers", args.headers, "--cxx", args.cc, "--cxxflags", args.cxxflags]
    if args.case in ("loads", "debug-info"):
        result = run_check_host(args, args.sysroot, *(headers if args.case == "loads" else []))
        expect(result.returncode == 0, f"exit status {result.returncode}, expected 0")
        expect("ok: symbols, versions and layout agree: the host can load the plug-in"
               in result.stdout, "no verdict line")
        expect(re.search(r"^layout: \d+ facts of the plug-in compared with ", result.stdout, re.M),
               "no line says what the layout was compared with")
        return

    if args.case == "verdict":
        result = run_check_host(args, args.sysroot, *shlex.split(args.args))
        expect(result.returncode == args.exit_status,
               f"exit status {result.returncode}, expected {args.exit_status}")
        for line in args.line:
            expect(re.search(line, result.stdout, re.M), f"no line matches {line!r}")
        if args.exit_status != 0:
            expect("ok:" not in result.stdout, "an ok line beside a disagreement")
        return

    if args.case == "other-headers":
        result = run_check_host(args, args.sysroot, "--headers", args.other_headers, "--cxx",
                                args.cc, "--cxxflags", args.cxxflags)
        expect(result.returncode == 1, f"exit status {result.returncode}, expected 1")
        expect(re.search(r"^LAYOUT: class QRXSPDevice size: plug-in \d+, host \d+$", result.stdout,
                         re.M), "the larger base is not named with both sizes")
        expect(re.search(r"^LAYOUT: member QRXSPDevice::rx_length_ offset: plug-in \d+, host \d+$",
                         result.stdout, re.M), "the moved member is not named")
        expect("-DVORLA_FRAMEWORK_DIR=" in result.stdout, "no configure line to rebuild with")
        expect("ok:" not in result.stdout, "an ok line beside a disagreement")
        return

    if args.case in ("stripped", "stripped-headers", "facts-file"):
        work = Path(tempfile.mkdtemp(prefix="check-host-case-"))
        try:
            host = work / "host"
            subprocess.run([args.strip, "-o", str(host), args.host], check=True)
            extra = []
            if args.case == "stripped-headers":
                extra = headers
            elif args.case == "facts-file":
                facts = work / "host.facts"
                made = subprocess.run(
                    [sys.executable, str(Path(args.check_host).parent / "layout-facts"),
                     "headers", args.headers, "--cxx", args.cc, "--cxxflags", args.cxxflags,
                     "--out", str(facts)], capture_output=True, text=True)
                expect(made.returncode == 0, f"layout-facts headers failed: {made.stderr}")
                extra = ["--host-facts", str(facts)]
            result = run_check_host(args, args.sysroot, *extra, host=str(host))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        if args.case == "stripped":
            expect(result.returncode == 3, f"exit status {result.returncode}, expected 3")
            expect(re.search(r"^LAYOUT NOT CHECKED: .*no debug information", result.stdout, re.M),
                   "no line says the layout was not checked, and why")
            expect("ok:" not in result.stdout, "an ok line for an unchecked layout")
        else:
            expect(result.returncode == 0, f"exit status {result.returncode}, expected 0")
            expect("ok: symbols, versions and layout agree" in result.stdout, "no verdict line")
        return

    if args.case == "no-exports":
        result = run_check_host(args, args.sysroot, *headers)
        expect(result.returncode == 1, f"exit status {result.returncode}, expected 1")
        out = result.stdout
        expect(re.search(r"^MISSING: \d+ host operations that ", out, re.M),
               "the host operations are not one group")
        # The host operations the plug-in calls, each named on a line of its own.
        for op in ("QRXSPDevice::QRXSPDevice()", "QRXSPDevice::RefreshStatus()",
                   "QRXVDevice::SendSP(int, unsigned char const*, unsigned int, bool)",
                   "QRXVDevice::SaveDeviceHistory(unsigned char const*, unsigned int)",
                   "get_ttime("):
            expect(any(line.startswith("    " + op) for line in out.splitlines()),
                   f"{op} not reported missing")
        expect("-rdynamic" in out, "the usual cause is not named")
        expect(all(len(line) <= 100 for line in out.splitlines()[6:]), "lines over 100 columns")
        return

    if args.case == "no-sections":
        work = Path(tempfile.mkdtemp(prefix="check-host-case-"))
        try:
            bare = work / "vorla_ups_megatec.so"
            subprocess.run([args.objcopy, "--strip-sections", args.plugin, str(bare)], check=True)
            args.plugin = str(bare)
            result = run_check_host(args, args.sysroot, *headers)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        expect(result.returncode == 0, f"exit status {result.returncode}, expected 0")
        expect(re.search(r"^layout: \d+ facts of the plug-in compared with ", result.stdout, re.M),
               "the plug-in's facts were not read")
        return

    if args.case == "cause":
        result = run_check_host(args, args.sysroot, *headers)
        expect(result.returncode == 1, f"exit status {result.returncode}, expected 1")
        for line in args.line:
            expect(re.search(line, result.stdout, re.M), f"no line matches {line!r}")
        causes = [l for l in result.stdout.splitlines() if l.startswith("  cause: ")]
        expect(len(causes) == len(args.line), f"other causes named beside: {causes}")
        expect("-rdynamic" not in result.stdout or "-rdynamic" in " ".join(args.line),
               "-rdynamic named for a host that exports its operations")
        return

    if args.case == "other-machine":
        args.plugin = os.path.realpath(sys.executable)
        result = run_check_host(args, args.sysroot)
        expect(result.returncode == 1, f"exit status {result.returncode}, expected 1")
        expect("MISMATCH: ELF type: " in result.stdout, "the ELF type is not named")
        return

    if args.case.startswith("mips-"):
        flag, named = {"mips-nan2008": ("-mnan=2008", "MISMATCH: NaN encoding: "),
                       "mips-soft-float": ("-msoft-float",
                                           "MISMATCH: floating-point ABI: ")}[args.case]
        work = Path(tempfile.mkdtemp(prefix="check-host-case-"))
        try:
            (work / "probe.c").write_text("int vorla_probe(void) { return 1; }\n")
            args.plugin = str(work / "probe.so")
            subprocess.run([args.cc, "-x", "c", flag, "-shared", "-fPIC", "-nostdlib", "-o",
                            args.plugin, str(work / "probe.c")], check=True)
            result = run_check_host(args, args.sysroot)
            expect(result.returncode == 1, f"exit status {result.returncode}, expected 1")
            expect(named in result.stdout, f"{named!r} not printed")
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return

    plugin = ch.Elf(args.plugin, readelf)
    glibc_needs = sorted({v for f, v, _ in plugin.versions()["needs"]
                          if f == "libc.so.6" and v.startswith("GLIBC_2")}, key=version_key)
    expect(glibc_needs, "the plug-in names no GLIBC version")
    floor = glibc_needs[-1]
    if args.case == "libc-below":
        # The newest node of the real library that is older than the floor.
        soname, keep = "libc.so.6", glibc_up_to(lambda nodes: max(
            (v for v in nodes if version_key(v) < version_key(floor)), key=version_key))
    elif args.case == "libc-2.31":
        soname, keep = "libc.so.6", glibc_up_to(lambda nodes: "GLIBC_2.31")
    else:
        # libstdc++ of GCC 5: GLIBCXX_3.4.21 and CXXABI_1.3.9 at most.
        soname = "libstdc++.so.6"
        keep = lambda nodes: [v for v in nodes if (
            v.startswith("GLIBCXX_3.4") and version_key(v) <= version_key("GLIBCXX_3.4.21")) or (
            v.startswith("CXXABI_1.3") and version_key(v) <= version_key("CXXABI_1.3.9"))]
    work = Path(tempfile.mkdtemp(prefix="check-host-case-"))
    try:
        root, nodes = make_root(ch, args, readelf, triple, soname, keep, work)
        print(f"stub {soname} offers {', '.join(nodes)}")
        result = run_check_host(args, root, *headers)
        if args.case == "libc-below":
            expect(result.returncode == 1, f"exit status {result.returncode}, expected 1")
            expect(any(line.startswith(f"MISSING: version {floor} of libc.so.6:")
                       for line in result.stdout.splitlines()), f"{floor} not named")
            expect("the C library is older" in result.stdout, "the usual cause is not named")
        elif args.case == "libc-2.31":
            expect(result.returncode == 0, f"exit status {result.returncode}, expected 0: the "
                   "plug-in needs a C library newer than glibc 2.31")
        else:
            expect(result.returncode == 0, f"exit status {result.returncode}, expected 0: the "
                   "plug-in needs a libstdc++ newer than GCC 5's")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
