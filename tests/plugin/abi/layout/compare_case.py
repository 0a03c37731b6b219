#!/usr/bin/env python3
"""One case of scripts/abi-layout compare against framework headers changed here.

  compare_case.py CASE --abi-layout SCRIPT --baseline FILE --framework DIR
                  --cxx COMPILER [--cxxflags FLAGS]

Each case copies the framework headers of DIR, changes them as a vendor's
headers might differ, compiles the probe against the copy (abi-layout
--headers) and checks the verdict: the exit status and the lines that must
name what differs. The copy is removed at the end.
"""

import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SEND_DELAY = "  virtual int SendDelayData(int delay_ms);\n"
SEND_DO = "  virtual int SendDoData(int channel, char value);\n"

# case: (file, text, replacement, exit status, lines the output must hold)
CASES = {
    "Unchanged": (None, None, None, 0, ["AGREE: "]),
    "MemberWidened": ("qrx_spdevice.h", "std::uint32_t tx_count_ = 0;",
                      "std::uint64_t tx_count_ = 0;", 1,
                      ["  DIFFER   tx_count_ at ", "there tx_count_ at ", "uint64_t (8 bytes)"]),
    "MemberRemoved": ("qrx_spdevice.h", "  std::int32_t stall_rounds_ = 0;\n", "", 1,
                      ["  DIFFER   stall_rounds_ at ", ": no such member there"]),
    "MemberAddedInPadding": ("vdevice_interface.h", "  bool use_controller_db_ = false;\n",
                             "  bool use_controller_db_ = false;\n  bool vendor_flag_ = false;\n",
                             1, ["  DIFFER   vendor_flag_ at ", "only there, not in the baseline"]),
    "SlotsSwapped": ("qrx_vdevice.h", SEND_DELAY + SEND_DO, SEND_DO + SEND_DELAY, 1,
                     ["  DIFFER   slot 18: SendDelayData(int) in the baseline, "
                      "SendDoData(int, char) there"]),
    "HostMemberRenamed": ("qrx_vdevice.h", "std::uint32_t poll_count_ = 0;",
                          "std::uint32_t vendor_polls_ = 0;", 0,
                          ["  agree    poll_count_ at ", "(named vendor_polls_ there)", "AGREE: "]),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--abi-layout", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--framework", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--cxxflags", default="")
    args = parser.parse_args()
    file, text, replacement, status, expected = CASES[args.case]

    work = Path(tempfile.mkdtemp(prefix="abi-compare-case-"))
    try:
        headers = work / "framework"
        shutil.copytree(args.framework, headers)
        if file:
            path = headers / file
            source = path.read_text()
            if source.count(text) != 1:
                sys.exit(f"cannot set up {args.case}: {file} does not hold {text!r} once")
            path.write_text(source.replace(text, replacement))
        result = subprocess.run(
            [sys.executable, args.abi_layout, "compare", args.baseline, "--headers", str(headers),
             "--cxx", args.cxx, "--cxxflags", args.cxxflags], capture_output=True, text=True)
        print(result.stdout, end="")
        print(result.stderr, end="", file=sys.stderr)
        failures = []
        if result.returncode != status:
            failures.append(f"exit status {result.returncode}, expected {status}")
        for piece in expected:
            if piece not in result.stdout:
                failures.append(f"no line holds {piece!r}")
        if failures:
            print("FAIL: " + "; ".join(failures), file=sys.stderr)
            sys.exit(1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
