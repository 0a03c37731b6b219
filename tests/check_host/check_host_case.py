#!/usr/bin/env python3
"""One case of scripts/check-host against a host and a root file system made here.

  check_host_case.py CASE --check-host SCRIPT --plugin SO --host EXE
                     [--sysroot DIR] [--cc COMPILER]

CASE:
  loads        the host and SYSROOT as they are: exit 0
  no-exports   a host without exported symbols: exit 1, the host operations named
  libc-below   a root whose C library stops one version short of the plug-in's
               newest GLIBC need: exit 1, that version named
  libc-2.31    a root whose C library stops at GLIBC_2.31, the last release
               without __libc_single_threaded: exit 0
  other-machine  the Python interpreter's own ELF file as the plug-in: exit 1, the
               ELF type named (for a host of another machine than this one)
  mips-nan2008, mips-soft-float
               a small library built with COMPILER -mnan=2008 or -msoft-float as
               the plug-in: exit 1, the NaN encoding or floating-point ABI named

A made root holds links to the libraries the host loads from SYSROOT (or this
machine), except libc.so.6: that is a stub library built here with COMPILER
from the real one's symbols and version nodes up to the chosen version, so no
old C library is needed. Everything made is removed at the end.
"""

import argparse
import importlib.machinery
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path


def load_check_host(path):
    loader = importlib.machinery.SourceFileLoader("check_host", path)
    spec = importlib.util.spec_from_loader("check_host", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def version_key(v):
    return [int(p) for p in re.findall(r"\d+", v)]


def make_libc(ch, real_libc, readelf, newest, cc, out_dir):
    """A stub libc.so.6 with the real one's GLIBC_x nodes up to newest(nodes), and their symbols."""
    real = ch.Elf(real_libc, readelf)
    real_nodes = [v for v in real.versions()["defines"] if v.startswith("GLIBC_2")]
    newest = newest(real_nodes)
    nodes = sorted((v for v in real_nodes if version_key(v) <= version_key(newest)),
                   key=version_key)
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
        script.append(f"{node} {{ {body} }}" + (f" {nodes[i - 1]};" if i else ";"))
    (out_dir / "stubs.c").write_text("\n".join(source) + "\n")
    (out_dir / "stubs.map").write_text("\n".join(script) + "\n")
    target = out_dir / "libc.so.6"
    subprocess.run([cc, "-x", "c", "-shared", "-fPIC", "-nostdlib", "-w",
                    f"-Wl,--version-script={out_dir / 'stubs.map'}", "-Wl,-soname,libc.so.6",
                    "-o", str(target), str(out_dir / "stubs.c")], check=True)
    return target, nodes[-1]


def make_root(ch, args, readelf, triple, newest, work):
    """A root with the host's libraries linked in and a stub libc (make_libc)."""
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
    real_libc = None
    for lib in libs + more:
        if lib.soname() == "libc.so.6":
            real_libc = lib.path
        else:
            os.symlink(os.path.realpath(lib.path), lib_dir / lib.soname())
    if real_libc is None:
        sys.exit("cannot set up the case: the host loads no libc.so.6")
    stub, top = make_libc(ch, real_libc, readelf, newest, args.cc, work)
    shutil.copy(stub, lib_dir / "libc.so.6")
    return work / "root", top


def run_check_host(args, sysroot):
    command = [sys.executable, args.check_host, "--plugin", args.plugin, args.host]
    if sysroot:
        command.append(str(sysroot))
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
    parser.add_argument("case", choices=["loads", "no-exports", "libc-below", "libc-2.31",
                                         "other-machine", "mips-nan2008", "mips-soft-float"])
    parser.add_argument("--check-host", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--sysroot")
    parser.add_argument("--cc")
    args = parser.parse_args()
    ch = load_check_host(args.check_host)
    readelf, triple = ch.readelf_for(args.plugin)

    if args.case == "loads":
        result = run_check_host(args, args.sysroot)
        expect(result.returncode == 0, f"exit status {result.returncode}, expected 0")
        expect("ok: the host can load the plug-in" in result.stdout, "no verdict line")
        return

    if args.case == "no-exports":
        result = run_check_host(args, args.sysroot)
        expect(result.returncode == 1, f"exit status {result.returncode}, expected 1")
        # The host operations the plug-in calls, each named as missing.
        for op in ("QRXSPDevice::QRXSPDevice()", "QRXSPDevice::RefreshStatus()",
                   "QRXVDevice::SendSP(int, unsigned char const*, unsigned int, bool)",
                   "QRXVDevice::SaveDeviceHistory(unsigned char const*, unsigned int)",
                   "get_ttime("):
            expect(any(line.startswith("MISSING: symbol " + op) and
                       "does not export it" in line for line in result.stdout.splitlines()),
                   f"{op} not reported missing")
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
        newest = lambda nodes: max((v for v in nodes if version_key(v) < version_key(floor)),
                                   key=version_key)
    else:
        newest = lambda nodes: "GLIBC_2.31"
    work = Path(tempfile.mkdtemp(prefix="check-host-case-"))
    try:
        root, top = make_root(ch, args, readelf, triple, newest, work)
        print(f"stub C library offers up to {top}; the plug-in needs {floor}")
        result = run_check_host(args, root)
        if args.case == "libc-below":
            expect(result.returncode == 1, f"exit status {result.returncode}, expected 1")
            expect(any(line.startswith(f"MISSING: version {floor} of libc.so.6:")
                       for line in result.stdout.splitlines()), f"{floor} not named")
        else:
            expect(result.returncode == 0, f"exit status {result.returncode}, expected 0: the "
                   "plug-in needs a C library newer than glibc 2.31")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
