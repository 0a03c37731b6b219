#!/usr/bin/env python3
"""Copies of framework/ changed in one way each, and the plug-in's sources
compiled against them.

  variant_case.py VARIANT --framework DIR --root SOURCE_ROOT --cxx CXX [--cxxflags FLAGS]
      Each allowed variant must compile every source of the plug-in with
      -Werror; with each Breaks* variant every source but the layout probe
      must fail with the compile error the documentation names for that
      assumption. The copy is removed at the end.
  variant_case.py make VARIANT --framework DIR --root SOURCE_ROOT --out DIR
      Writes the variant's headers to DIR/framework and the stand-in host's
      host/host_device.cpp, changed to match where the variant changes a
      result type the host defines, to DIR/host_device.cpp (for the build of
      a plug-in, a stand-in host and core tests on that variant).

Variants that move what the plug-in depends on (SlotsSwapped, MemberMoved)
are header sets a plug-in can be rebuilt on, not ones the plug-in built on
framework/ fits: check-host must tell them apart.
"""

import argparse
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

# The named-field ttime of the second header set, tests/framework/sdk/framework/ttime.h.
TTIME_FIELDS = re.search(r"#pragma pack\(push, 1\)\n.*?#pragma pack\(pop\)", (
    Path(__file__).resolve().parent.parent / "sdk/framework/ttime.h").read_text(), re.S).group(0)

# variant: [(file, pattern, replacement)], expected compile error or None
VARIANTS = {
    "Unchanged": ([], None),
    "GetValueDouble": ([("vdevice_interface.h", r"virtual float Get_Value", "virtual double Get_Value")],
                       None),
    "InitSettingInt": ([("qrx_vdevice.h", r"virtual bool InitSetting", "virtual int InitSetting"),
                        ("../host/host_device.cpp", r"bool QRXVDevice::InitSetting",
                         "int QRXVDevice::InitSetting")], None),
    "RawLoadBool": ([("vdevice_interface.h",
                      r"virtual int LoadFromCache\(const unsigned char\* data",
                      "virtual bool LoadFromCache(const unsigned char* data")], None),
    "CreateReturnsVDevice": ([("provider.h", r"class QRXSPDevice;", "class QRXVDevice;"),
                              ("provider.h", r"virtual QRXSPDevice\* create", "virtual QRXVDevice* create")],
                             None),
    "MembersProtected": ([("vdevice_interface.h", r"\n  std::uint32_t data_id_", "\n protected:\n  std::uint32_t data_id_"),
                          ("qrx_vdevice.h", r"\n  std::map<std::string, BAOSetting> bao_settings_",
                           "\n protected:\n  std::map<std::string, BAOSetting> bao_settings_"),
                          ("qrx_spdevice.h", r"\n  std::int32_t command_code_",
                           "\n protected:\n  std::int32_t command_code_")], None),
    "LargerRxBuffer": ([("qrx_spdevice.h", r"kRxBufferSize = 4096", "kRxBufferSize = 8192")], None),
    "HostMembersRetyped": ([("qrx_vdevice.h", r"std::uint32_t poll_count_", "std::int32_t vendor_polls_"),
                            ("qrx_spdevice.h", r"std::uint32_t tx_count_", "float vendor_tx_level_")],
                           None),
    "TtimeNamedFields": ([("ttime.h", r"#include <boost/date_time/posix_time/ptime.hpp>",
                           "#include <boost/date_time/posix_time/ptime.hpp>\n#include <cstdint>"),
                          ("ttime.h", r"struct ttime \{\n  unsigned char bytes\[7\];\n\};", TTIME_FIELDS)],
                         None),
    "SlotsSwapped": ([("qrx_vdevice.h",
                       r"(  virtual int SendDelayData\(int delay_ms\);\n)(  virtual int SendDoData\(int channel, char value\);\n)",
                       None)], None),
    "MemberMoved": ([("qrx_vdevice.h", r"\n  bool report_flag_ = false;", ""),
                     ("qrx_vdevice.h", r"\n  std::uint32_t poll_count_ = 0;",
                      "\n  std::uint32_t poll_count_ = 0;\n  bool report_flag_ = false;")], None),
    # Each cause of a host the plug-in built on framework/ may not fit, for
    # the poll lives (poll_life.cpp): the host's own members the inline
    # destructors destroy, moved at the same size; a rule_value reordered at
    # the same size; a container the plug-in reads, retyped; an operation
    # appended after the last one the plug-in knows; a member only a define
    # of the host's build declares; a char receive buffer, which changes
    # nothing. (A ptime of 16 bytes is Unchanged built with
    # BOOST_DATE_TIME_POSIX_TIME_STD_CONFIG.)
    "WeakPtrMoved": ([("qrx_vdevice.h",
                       r"(  std::map<std::string, bool> alarm_states_;\n)(  std::weak_ptr<QRXController> controller_;\n)",
                       None)], None),
    "RuleValueReordered": ([("host_types.h",
                             r"  std::string signal;\n  std::string expression;\n  double value = 0.0;\n",
                             "  double value = 0.0;\n  std::string expression;\n  std::string signal;\n")],
                           None),
    "AoValuesDouble": ([("qrx_vdevice.h", r"std::map<std::string, float> ao_values_;",
                         "std::map<std::string, double> ao_values_;")], None),
    "AppendedOperation": ([("qrx_spdevice.h", r"  virtual void ClosePort\(\);\n",
                            "  virtual void ClosePort();\n  virtual int FlushPort();\n"),
                           ("../host/host_device.cpp",
                            r"void QRXSPDevice::ClosePort\(\) \{ Backend\(\*this\)->ClosePort\(\*this\); \}",
                            "void QRXSPDevice::ClosePort() { Backend(*this)->ClosePort(*this); }\n"
                            "int QRXSPDevice::FlushPort() { return 7; }")], None),
    "HostDefineMember": ([("qrx_spdevice.h", r"\n  std::int32_t baud_rate_ = 9600;",
                           "\n#ifdef VORLA_HOST_EXTRA_ID\n  std::uint32_t extra_id_ = 0;\n#endif"
                           "\n  std::int32_t baud_rate_ = 9600;")], None),
    "CharRxBuffer": ([("qrx_spdevice.h", r"  unsigned char rx_buffer_\[kRxBufferSize\];",
                       "  char rx_buffer_[kRxBufferSize];")], None),
    "BreaksSmallRxBuffer": ([("qrx_spdevice.h", r"kRxBufferSize = 4096", "kRxBufferSize = 1024")],
                            ("receive buffer too small",)),
    "BreaksPrivateMembers": ([("qrx_spdevice.h", r"\n  std::int32_t command_code_",
                               "\n private:\n  std::int32_t command_code_")],
                             ("is private within this context", "is a private member of")),
}
SOURCES = ["plugin/entry.cpp", "ups_megatec/megatec_device.cpp", "plugin/layout_note.cpp"]


HOST_DEVICE = "../host/host_device.cpp"


def variant_files(name, framework, root):
    """The files of variant NAME: {path under OUT: text}."""
    files = {f"framework/{path.relative_to(framework)}": path.read_text()
             for path in sorted(framework.rglob("*")) if path.is_file()}
    files["host_device.cpp"] = (root / "host/host_device.cpp").read_text()
    for file, pattern, replacement in VARIANTS[name][0]:
        key = "host_device.cpp" if file == HOST_DEVICE else f"framework/{file}"
        text, count = re.subn(pattern, lambda m: replacement if replacement is not None
                              else m.group(2) + m.group(1), files[key])
        if count != 1:
            sys.exit(f"cannot set up {name}: {file} holds {pattern!r} {count} times")
        files[key] = text
    return files


def write_variant(name, framework, root, out):
    """OUT/framework: the headers of variant NAME; OUT/host_device.cpp: the
    stand-in host's out-of-line operations to match. A file whose text is
    already there is left untouched, so that a build configured again
    compiles nothing on a variant that did not change."""
    for relative, text in variant_files(name, framework, root).items():
        path = out / relative
        if path.is_file() and path.read_text() == text:
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("words", nargs="+", metavar="[make] VARIANT")
    parser.add_argument("--framework", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--cxx")
    parser.add_argument("--cxxflags", default="")
    parser.add_argument("--out")
    args = parser.parse_args()
    make = args.words[0] == "make"
    name = args.words[-1]
    if name not in VARIANTS or len(args.words) != (2 if make else 1):
        parser.error(f"VARIANT is one of {', '.join(sorted(VARIANTS))}")
    root = Path(args.root).resolve()
    if make:
        out = Path(args.out)
        out.mkdir(parents=True, exist_ok=True)
        write_variant(name, Path(args.framework), root, out)
        return
    error = VARIANTS[name][1]
    work = Path(tempfile.mkdtemp(prefix="framework-variant-"))
    try:
        include = work / "include"
        include.mkdir()
        write_variant(name, Path(args.framework), root, include)
        for folder in ("plugin", "unidata", "ups_megatec"):
            (include / folder).symlink_to(root / folder)
        (include / "vorla_ident.h").write_text('#define VORLA_IDENT "vorla_ups_megatec 0 (variant)"\n')
        failures = []
        for source in SOURCES:
            if error is not None and source == "plugin/layout_note.cpp":
                # Whether the layout probe fails too is no assumption of the
                # documentation's (layout-facts then compiles the framework's
                # part of it alone): nothing to prove, nothing to compile.
                continue
            command = [args.cxx, "-std=c++17", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                       f"-I{include}", *shlex.split(args.cxxflags), str(include / source)]
            result = subprocess.run(command, capture_output=True, text=True)
            if error is None and result.returncode != 0:
                failures.append(f"{source} does not compile:\n{result.stderr}")
            elif error is not None:
                if result.returncode == 0:
                    failures.append(f"{source} compiles, expected: {error}")
                elif not any(e in result.stderr for e in error):
                    failures.append(f"{source} fails without '{error[0]}':\n{result.stderr}")
                else:
                    print(f"{source}: fails as documented: {error[0]}")
            else:
                print(f"{source}: compiles" if result.returncode == 0 else f"{source}: fails")
        if failures:
            print("FAIL: " + "\n".join(failures), file=sys.stderr)
            sys.exit(1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
