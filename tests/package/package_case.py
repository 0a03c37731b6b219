#!/usr/bin/env python3
"""The packages of this build, checked as an integrator receives them.

  package_case.py CHECK --build DIR --source ROOT --version V --arch A
                  --check-elf SCRIPT [--deb-arch A] [--readelf R] [--nm N]
                  [--sysroot DIR] [--man PAGE]...

CHECK:
  archive  the .tar.gz holds exactly the plug-in, the README, LICENSE and
           docs/ as in the tree, the manual pages (--man) and the integrator's
           kit; its plug-in is stripped and exports only get_providers
  deb      the .deb holds the same under /usr, is named and versioned for this
           build, carries the archive's plug-in, states the floors of the
           binary in Depends, and its layout-facts reads its plug-in
  sdk      the plug-in-only copy the SDK section of docs/integrating.md lists
           (its folders, with scripts/check-host and scripts/layout-facts),
           configured against tests/framework/sdk/framework with --cxx (for
           a target, through a toolchain file of --toolchain PROCESSOR and
           --sysroot, as an SDK's), built and installed: the
           install holds the stripped plug-in, the kit and its manual pages,
           and the plug-in's facts are those of the SDK's headers
  folders  print that list of folders, one a line (for the CI stage)
  kit      the bench kit holds its programs and libraries stripped, its pages,
           the kit with the layout facts of its host, and its check-host, run
           from the unpacked kit alone, says ok for its own host on SYSROOT
           (exit 0), with the kit's lib/ first
The packages are those `cmake --build DIR --target package bench-kit` made
in DIR/package; without them, or with ones older than DIR's plug-in, the check
is skipped (exit 77) with a line that says so. Everything unpacked is
removed at the end.
"""

import argparse
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

KIT = ["check-host", "layout-facts", "probe/plugin/layout_note.cpp",
       "probe/plugin/megatec_provider.h", "probe/unidata/diagnostic_line.h",
       "probe/unidata/uni_data_device.h", "probe/ups_megatec/megatec_device.h",
       "probe/ups_megatec/megatec_record.h"]
failures = []


def expect(ok, message):
    if not ok:
        failures.append(message)


def docs(root):
    return sorted(str(p.relative_to(root)) for p in (root / "docs").rglob("*") if p.is_file())


def stripped(readelf, path):
    out = subprocess.run([readelf, "-S", "-W", str(path)], capture_output=True, text=True).stdout
    return ".symtab" not in out


def same_set(what, actual, expected):
    missing, extra = sorted(set(expected) - set(actual)), sorted(set(actual) - set(expected))
    expect(not missing and not extra, f"{what}: missing {missing}, not expected {extra}")


def check_header(args, binary, what):
    if args.elf_header:
        result = subprocess.run(["bash", args.check_elf, "header", str(binary),
                                 *args.elf_header.split()], capture_output=True, text=True)
        expect(result.returncode == 0, f"{what}: {result.stderr.strip()}")


def check_plugin(args, so, what):
    check_header(args, so, what)
    expect(stripped(args.readelf, so), f"{what}: the plug-in is not stripped")
    result = subprocess.run(["bash", args.check_elf, "exports", args.nm, str(so)],
                            capture_output=True, text=True)
    expect(result.returncode == 0, f"{what}: {result.stderr.strip()}")


def sdk_folders(root):
    """The files and folders of a plug-in-only copy, as the SDK section lists them."""
    text = (root / "docs/integrating.md").read_text()
    section = text[text.index("## Building against the controller's SDK"):]
    m = re.search(r"A plug-in-only copy holds (.*?) of this tree", section, re.S)
    if not m:
        sys.exit("docs/integrating.md: no sentence 'A plug-in-only copy holds ... of this tree'")
    return [name.rstrip("/") for name in re.findall(r"`([^`]+)`", m.group(1))]


def check_sdk(args, root, work):
    source = work / "src"
    source.mkdir()
    for name in sdk_folders(root):
        if (root / name).is_dir():
            shutil.copytree(root / name, source / name)
        else:
            shutil.copy(root / name, source / name)
    (source / "scripts").mkdir()
    for tool in ("check-host", "layout-facts"):
        shutil.copy(root / "scripts" / tool, source / "scripts" / tool)
    sdk = root / "tests/framework/sdk/framework"
    configure = ["cmake", "-S", str(source), "-B", str(work / "build"),
                 f"-DVORLA_FRAMEWORK_DIR={sdk}", "-DCMAKE_BUILD_TYPE=MinSizeRel",
                 f"-DCMAKE_CXX_COMPILER={args.cxx}"]
    if args.toolchain:
        # An SDK's toolchain file: its compiler and sysroot, nothing of this tree's.
        toolchain = work / "toolchain.cmake"
        toolchain.write_text(
            f"set(CMAKE_SYSTEM_NAME Linux)\nset(CMAKE_SYSTEM_PROCESSOR {args.toolchain})\n"
            f"set(CMAKE_CXX_COMPILER {args.cxx})\nset(CMAKE_SYSROOT {args.sysroot})\n"
            "set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)\n"
            "foreach(kind LIBRARY INCLUDE PACKAGE)\n"
            "  set(CMAKE_FIND_ROOT_PATH_MODE_${kind} ONLY)\nendforeach()\n")
        configure.append(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
    for step in (configure, ["cmake", "--build", str(work / "build"), "-j", "2"],
                 ["cmake", "--install", str(work / "build"), "--prefix", str(work / "prefix")]):
        result = subprocess.run(step, capture_output=True, text=True)
        if result.returncode != 0:
            expect(False, f"{' '.join(step[:2])}: {result.stdout[-2000:]}{result.stderr[-2000:]}")
            return
    prefix = work / "prefix"
    installed = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if p.is_file())
    expected = ["lib/vorla/plugins/vorla_ups_megatec.so"] + [
        f"share/doc/vorla_ups_megatec/{d}" for d in ["README.md", "LICENSE"] + docs(root)] + [
        f"share/vorla_ups_megatec/{k}" for k in KIT + ["plugin-dir"]]
    if shutil.which("help2man"):
        expected += ["share/man/man1/check-host.1", "share/man/man1/layout-facts.1"]
    same_set("the plug-in-only install", installed, expected)
    so = prefix / "lib/vorla/plugins/vorla_ups_megatec.so"
    if so.is_file():
        check_plugin(args, so, "the plug-in-only install")
        facts = prefix / "share/vorla_ups_megatec/layout-facts"
        mine = subprocess.run([sys.executable, str(facts), str(so)], capture_output=True,
                              text=True).stdout
        theirs = subprocess.run([sys.executable, str(facts), "headers", str(sdk), "--cxx",
                                 args.cxx, "--cxxflags", args.cxxflags], capture_output=True,
                                text=True)
        drop = lambda text: [l for l in text.splitlines() if not l.startswith("ident ")]
        expect(theirs.returncode == 0 and drop(mine) == drop(theirs.stdout),
               "the installed plug-in's facts are not those of the SDK's headers: "
               f"{theirs.stderr.strip()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=["archive", "deb", "kit", "sdk", "folders"])
    parser.add_argument("--build", default=".")
    parser.add_argument("--cxx")
    parser.add_argument("--cxxflags", default="")
    parser.add_argument("--toolchain")
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", default="")
    parser.add_argument("--arch", default="")
    parser.add_argument("--deb-arch")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--check-elf", help="tests/plugin/abi/check_elf.sh")
    parser.add_argument("--sysroot")
    parser.add_argument("--man", action="append", default=[])
    parser.add_argument("--elf-header", default="",
                        help="CLASS DATA MACHINE [mips-o32] of every binary (check_elf.sh header)")
    parser.add_argument("--man-check", help="a script that checks manual pages given to it")
    args = parser.parse_args()
    root, build = Path(args.source), Path(args.build)
    if args.check == "folders":
        print("\n".join(sdk_folders(root)))
        return 0
    name = f"vorla_ups_megatec-{args.version}-{args.arch}"
    pages = [f"share/man/man1/{p}" for p in args.man]
    doc_files = [f"share/doc/vorla_ups_megatec/{d}" for d in ["README.md", "LICENSE"] + docs(root)]
    kit = [f"share/vorla_ups_megatec/{k}" for k in KIT + ["plugin-dir"]]
    tree = ["lib/vorla/plugins/vorla_ups_megatec.so"] + doc_files + pages + kit
    made = {"archive": build / "package" / f"{name}.tar.gz",
            "deb": build / "package" / f"vorla-ups-megatec_{args.version}_{args.deb_arch}.deb",
            "kit": build / "package" / f"vorla_ups_megatec-bench-{args.version}-{args.arch}.tar.gz"}
    if args.check in made:
        package, plugin = made[args.check], build / "vorla_ups_megatec.so"
        if not package.is_file() or (plugin.is_file() and
                                     package.stat().st_mtime < plugin.stat().st_mtime):
            print(f"skipped: {package} is " + ("not made" if not package.is_file() else
                  "older than the plug-in") + f": cmake --build {build} --target package "
                  "bench-kit, then ctest -L package")
            return 77
    work = Path(tempfile.mkdtemp(prefix="package-case-"))
    try:
        if args.check == "archive":
            archive = build / "package" / f"{name}.tar.gz"
            expect(archive.is_file(), f"no archive {archive}")
            if archive.is_file():
                with tarfile.open(archive) as tar:
                    same_set("archive", [m.name for m in tar.getmembers() if m.isfile()],
                             [f"{name}/{f}" for f in tree])
                    tar.extractall(work)
                so = work / name / "lib/vorla/plugins/vorla_ups_megatec.so"
                if so.is_file():
                    check_plugin(args, so, "archive")
                for page in ["README.md"] + docs(root):
                    packed = work / name / "share/doc/vorla_ups_megatec" / page
                    expect(packed.is_file() and packed.read_bytes() == (root / page).read_bytes(),
                           f"the archive's {page} is not this tree's")
        elif args.check == "deb":
            deb = build / "package" / f"vorla-ups-megatec_{args.version}_{args.deb_arch}.deb"
            expect(deb.is_file(), f"no Debian package {deb}")
            if deb.is_file():
                field = lambda f: subprocess.run(["dpkg-deb", "-f", str(deb), f],
                                                 capture_output=True, text=True).stdout.strip()
                expect(field("Package") == "vorla-ups-megatec", "wrong package name")
                expect(field("Architecture") == args.deb_arch, "wrong Architecture")
                expect(field("Version") == args.version, "wrong Version")
                listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True,
                                         text=True).stdout.splitlines()
                same_set(".deb", [l.split()[5] for l in listing if not l.startswith("d")],
                         [f"./usr/{f}" for f in tree])
                subprocess.run(["dpkg-deb", "-x", str(deb), str(work / "deb")], check=True)
                so = work / "deb/usr/lib/vorla/plugins/vorla_ups_megatec.so"
                check_plugin(args, so, ".deb")
                versions = subprocess.run([args.readelf, "-V", "-W", str(so)],
                                          capture_output=True, text=True).stdout
                floor = max(re.findall(r"Name: GLIBC_([0-9.]+)", versions),
                            key=lambda v: [int(x) for x in v.split(".")])
                depends = field("Depends")
                expect(f"libc6 (>= {floor})" in depends and "libstdc++6 (>= " in depends,
                       f"Depends '{depends}' does not state glibc {floor} and libstdc++6")
                facts = subprocess.run([sys.executable, str(work / "deb/usr/share/vorla_ups_megatec"
                                                           "/layout-facts"), str(so)],
                                       capture_output=True, text=True)
                expect(re.search(r"^ident vorla_ups_megatec ", facts.stdout, re.M),
                       f"the packaged layout-facts does not read the packaged plug-in: "
                       f"{facts.stderr}")
                archive = build / "package" / f"{name}.tar.gz"
                if archive.is_file():
                    with tarfile.open(archive) as tar:
                        packed = tar.extractfile(f"{name}/lib/vorla/plugins/vorla_ups_megatec.so")
                        expect(packed.read() == so.read_bytes(),
                               "the .deb and the archive hold different plug-ins")
        elif args.check == "sdk":
            check_sdk(args, root, work)
        else:
            kit_name = f"vorla_ups_megatec-bench-{args.version}-{args.arch}"
            archive = build / "package" / f"{kit_name}.tar.gz"
            expect(archive.is_file(), f"no bench kit {archive}")
            if archive.is_file():
                with tarfile.open(archive) as tar:
                    names = [m.name for m in tar.getmembers() if m.isfile()]
                    tar.extractall(work)
                libs = [n.split("/", 1)[1] for n in names if n.startswith(f"{kit_name}/lib/")]
                # lib/ holds what the kit's host needs beyond the toolchain's runtime.
                dynamic = subprocess.run([args.readelf, "-d", str(work / kit_name / "ups-host")],
                                         capture_output=True, text=True).stdout
                needed = re.findall(r"\(NEEDED\)[^\[]*\[([^\]]+)\]", dynamic)
                runtime = re.compile(r"^(libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl|librt|"
                                     r"ld-linux[^.]*|ld)\.so")
                same_set("the bench kit's lib/", [lib.split("/")[-1] for lib in libs],
                         [n for n in needed if not runtime.match(n)])
                same_set("bench kit", names, [f"{kit_name}/{f}" for f in [
                    "LICENSE", "README.md", "megatec-sim", "ups-host", "ups-host.sh",
                    "ups-host.facts", "vorla_ups_megatec.so"] + KIT + libs + docs(root) +
                    [f"man/man1/{p}" for p in args.man]])
                top = work / kit_name
                for binary in ["ups-host", "megatec-sim", "vorla_ups_megatec.so"] + libs:
                    if (top / binary).is_file():
                        expect(stripped(args.readelf, top / binary),
                               f"{binary} in the bench kit is not stripped")
                        check_header(args, top / binary, f"{binary} in the bench kit")
                if args.man_check:
                    result = subprocess.run(["sh", args.man_check,
                                             *map(str, sorted((top / "man/man1").glob("*.1")))],
                                            capture_output=True, text=True)
                    expect(result.returncode == 0, f"the kit's manual pages: {result.stdout}"
                           f"{result.stderr}")
                for page in ["README.md"] + docs(root):
                    expect((top / page).is_file() and
                           (top / page).read_bytes() == (root / page).read_bytes(),
                           f"the kit's {page} is not this tree's")
                # The kit alone: its check-host finds its plug-in, its host's
                # facts and its lib/ by itself.
                command = [sys.executable, str(top / "check-host"), str(top / "ups-host")]
                if args.sysroot:
                    command.append(args.sysroot)
                result = subprocess.run(command, capture_output=True, text=True)
                print(result.stdout[-1500:], result.stderr[-1500:])
                expect(result.returncode == 0 and "ok: symbols, versions and layout agree"
                       in result.stdout,
                       f"the kit's check-host on its own host: exit {result.returncode}")
                expect(re.search(r"^host loads: libjsoncpp\S*\s+\(" + re.escape(str(top / "lib")),
                                 result.stdout, re.M), "the host's jsoncpp is not the kit's")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("FAIL: " + "\nFAIL: ".join(failures), file=sys.stderr)
        return 1
    print(f"{args.check}: as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
