#!/usr/bin/env python3
"""Measures whole programs polling simulated units on pseudo-terminals:
`ups-host`, and beside it the peer driver from Debian's nut-server package
against the same kind of unit, and `ups-host` with many units at once.

Every unit is a paced `megatec-sim` (2400 bit/s) that this script starts with
a response log; a poll is one Q1 reply in those logs. Each figure is marginal:
the program is sampled once after POLLS polls per unit and again after 3 x
POLLS, and the difference is divided by the polls between the samples, so
that start-up and shutdown cancel.

- CPU: the process's CPU clock (utime + stime of all its threads, in ns;
  /proc/PID/stat has the same sum in 10 ms ticks, too coarse for 2 x POLLS
  polls). Only the measured process: simulators are never its children.
- System calls: a second run under `strace -f -ttt`; the calls whose entry
  lies between the two sample moments are counted, by name.
- Peak RSS: VmHWM of /proc/PID/status at the end of the run.

All runs go at once; each program has its own simulators. Prints one JSON
object (see --out).

usage: host_bench.py --sim PATH --host PATH [--peer auto|none|PATH] [--polls N]
                     [--units 1,8,32] [--out FILE]
"""

import argparse
import concurrent.futures
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

INTERVAL_S = 1
# A sample waits this long after the poll it counts, so that the reply is
# read and stored, and is still well before the next poll of a 1 s interval.
SETTLE_S = 0.4
START_TIMEOUT_S = 30


class BenchError(Exception):
    pass


def cpu_ns(pid):
    """CPU time of the whole process `pid` (every thread, the exited too)."""
    return time.clock_gettime_ns(((~pid) << 3) | 2)


def stat_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise BenchError(f"/proc/{pid}/status has no {key}")


class Sim:
    """One paced megatec-sim with its response log, linked at `link`."""

    def __init__(self, program, folder, index):
        self.link = os.path.join(folder, f"ups{index}")
        self.log = os.path.join(folder, f"sim{index}.jsonl")
        self.proc = subprocess.Popen(
            [program, "--link", self.link, "--log", self.log, "--seed", str(index + 1)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        # The first line appears once the terminal and the link are ready.
        if not self.proc.stdout.readline():
            raise BenchError(f"{program} did not start")
        self._offset = 0
        self._replies = 0

    def replies(self):
        with open(self.log, "rb") as f:
            f.seek(self._offset)
            data = f.read()
        whole = data.rfind(b"\n") + 1
        self._replies += data[:whole].count(b'"kind":"reply"')
        self._offset += whole
        return self._replies

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def traced_pid(strace_pid):
    """The program strace started (its only child)."""
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{strace_pid}/task/{strace_pid}/children") as f:
                children = f.read().split()
        except FileNotFoundError:
            raise BenchError("strace ended before its program started")
        if children:
            return int(children[0])
        time.sleep(0.01)
    raise BenchError("strace did not start its program")


# "PID SECONDS.MICROS name(" at the entry of a call; "<... name resumed>"
# lines are the second half of one call already counted.
CALL = re.compile(r"^(?:\d+\s+)?(\d+\.\d+) ([a-z_0-9]+)\(")


def count_calls(trace_files, start, end):
    calls = {}
    for path in trace_files:
        with open(path, errors="replace") as f:
            for line in f:
                match = CALL.match(line)
                if match and start < float(match.group(1)) <= end:
                    name = match.group(2)
                    calls[name] = calls.get(name, 0) + 1
    return calls


class Run:
    """One program against its own simulators: start, two samples, stop."""

    def __init__(self, args, sim_program, folder, units, command, env=None, trace=False):
        self.folder = folder
        self.sims = []
        self.proc = None
        self.trace = trace
        self.trace_base = os.path.join(folder, "trace")
        try:
            for index in range(units):
                self.sims.append(Sim(sim_program, folder, index))
            argv = command([sim.link for sim in self.sims])
            if trace:
                argv = ["strace", "-f", "-ttt", "-qq", "-o", self.trace_base] + argv
            self.out = open(os.path.join(folder, "stdout"), "wb")
            self.err = open(os.path.join(folder, "stderr"), "wb")
            self.proc = subprocess.Popen(argv, stdout=self.out, stderr=self.err,
                                         stdin=subprocess.DEVNULL, env=env, cwd=folder)
            self.pid = traced_pid(self.proc.pid) if trace else self.proc.pid
        except BaseException:
            self.stop()
            raise
        self.polls_per_unit = args.polls

    def replies(self):
        return sum(sim.replies() for sim in self.sims)

    def wait_for(self, total):
        """Waits until `total` polls are answered in all, then settles."""
        deadline = time.monotonic() + START_TIMEOUT_S + total / len(self.sims) * INTERVAL_S * 3
        while self.replies() < total:
            if self.proc.poll() is not None:
                raise BenchError(f"{self.describe()} ended early, status {self.proc.returncode}: "
                                 + self.stderr_tail())
            if time.monotonic() > deadline:
                raise BenchError(f"{self.describe()}: {self.replies()} of {total} polls "
                                 "answered in time: " + self.stderr_tail())
            time.sleep(0.05)
        time.sleep(SETTLE_S)

    def sample(self):
        return {"wall": time.time(), "replies": self.replies(),
                "cpu_ns": None if self.trace else cpu_ns(self.pid),
                "ticks": None if self.trace else stat_ticks(self.pid)}

    def measure(self):
        try:
            return self._measure()
        finally:
            self.stop()

    def _measure(self):
        units = len(self.sims)
        self.wait_for(units * self.polls_per_unit)
        first = self.sample()
        self.wait_for(units * self.polls_per_unit * 3)
        second = self.sample()
        result = {"polls": second["replies"] - first["replies"], "units": units}
        if self.trace:
            self.stop()
            calls = count_calls(glob.glob(self.trace_base + "*"), first["wall"], second["wall"])
            result["calls"] = calls
            result["calls_per_poll"] = sum(calls.values()) / result["polls"]
        else:
            result["cpu_ns_per_poll"] = (second["cpu_ns"] - first["cpu_ns"]) / result["polls"]
            result["ticks"] = second["ticks"] - first["ticks"]
            result["vmhwm_kib"] = status_kib(self.pid, "VmHWM")
            result["vmrss_kib"] = status_kib(self.pid, "VmRSS")
            self.stop()
        return result

    def describe(self):
        return os.path.basename(self.folder)

    def stderr_tail(self):
        try:
            with open(os.path.join(self.folder, "stderr"), errors="replace") as f:
                lines = f.read().strip().splitlines()
            return " / ".join(lines[-3:]) or "(nothing on stderr)"
        except OSError:
            return "(no stderr)"

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            # Under strace the program is stopped, not strace, so that strace
            # writes out what it saw and ends with it.
            target = self.pid if self.trace and hasattr(self, "pid") else self.proc.pid
            try:
                os.kill(target, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for sim in self.sims:
            sim.stop()


def host_command(host, folder):
    def command(links):
        argv = [host, "--interval", str(INTERVAL_S), "--db", os.path.join(folder, "history.db"),
                "--log", os.path.join(folder, "host.log")]
        for link in links:
            argv += ["--port", link]
        return argv
    return command


def find_peer(choice):
    if choice == "none":
        return None, "left out (--peer none)"
    if choice != "auto":
        return (choice, None) if os.access(choice, os.X_OK) else (None, f"{choice} not found")
    for folder in ("/lib/nut", "/usr/lib/nut"):
        path = os.path.join(folder, "nutdrv_qx")
        if os.access(path, os.X_OK):
            return path, None
    return None, "Debian's nut-server is not installed"


def peer_version(peer):
    out = subprocess.run([peer, "-V"], capture_output=True, text=True).stdout
    match = re.search(r"\((\d[\w.~+-]*)\)", out)
    return match.group(1) if match else "unknown"


def peer_setup(peer, folder):
    """A private configuration and state folder, and the driver's command."""
    def command(links):
        with open(os.path.join(folder, "ups.conf"), "w") as f:
            f.write("[bench]\n"
                    f"  driver = {os.path.basename(peer)}\n"
                    f"  port = {links[0]}\n"
                    "  protocol = megatec\n"
                    f"  pollinterval = {INTERVAL_S}\n")
        argv = [peer, "-a", "bench", "-F", "-i", str(INTERVAL_S)]
        # Started as root it would switch to its own account, which may not
        # open a terminal the simulator (root) made; it stays root instead.
        if os.geteuid() == 0:
            argv += ["-u", "root"]
        return argv
    env = dict(os.environ, NUT_CONFPATH=folder, NUT_STATEPATH=folder)
    return command, env


def host_takes_many_ports(host, sim, folder):
    """Whether this ups-host accepts --port more than once."""
    probe = subprocess.run([host, "--port", "/nonexistent/a", "--port", "/nonexistent/b",
                            "--polls", "1", "--db", os.path.join(folder, "probe.db")],
                           capture_output=True, text=True, timeout=30)
    return not re.search(r"--port.*(only|at most|1 required|Too many|extra)",
                         probe.stderr, re.IGNORECASE) and "was not expected" not in probe.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--peer", default="auto")
    parser.add_argument("--polls", type=int, default=30)
    parser.add_argument("--units", default="1,8,32")
    parser.add_argument("--out")
    args = parser.parse_args()
    # Every run has its own working folder.
    args.sim = os.path.abspath(args.sim)
    args.host = os.path.abspath(args.host)
    if args.polls < 1:
        sys.exit("--polls must be at least 1")
    if shutil.which("strace") is None:
        sys.exit("strace is needed to count system calls")
    unit_counts = [int(n) for n in args.units.split(",") if n]

    work = tempfile.mkdtemp(prefix="host-bench.")
    result = {"polls_per_sample": args.polls, "interval_s": INTERVAL_S,
              "db_filesystem": subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", work],
                                              capture_output=True, text=True).stdout.strip()
              or "an unknown file system"}
    try:
        peer, peer_missing = find_peer(args.peer)
        jobs = {}

        def folder(name):
            path = os.path.join(work, name)
            os.mkdir(path)
            return path

        def job(name, units, make_command, env=None, trace=False):
            path = folder(name)
            command = make_command(path)
            if isinstance(command, tuple):
                command, env = command
            jobs[name] = lambda: Run(args, args.sim, path, units, command, env, trace).measure()

        job("host-cpu", 1, lambda p: host_command(args.host, p))
        job("host-calls", 1, lambda p: host_command(args.host, p), trace=True)
        if peer:
            job("peer-cpu", 1, lambda p: peer_setup(peer, p))
            job("peer-calls", 1, lambda p: peer_setup(peer, p), trace=True)
        many = host_takes_many_ports(args.host, args.sim, work)
        if many:
            for n in unit_counts:
                job(f"units-{n}", n, lambda p: host_command(args.host, p))

        with concurrent.futures.ThreadPoolExecutor(max_workers=len(jobs)) as pool:
            futures = {name: pool.submit(run) for name, run in jobs.items()}
            done = {name: future.result() for name, future in futures.items()}

        result["host"] = dict(done["host-cpu"], **{k: done["host-calls"][k]
                                                   for k in ("calls", "calls_per_poll")})
        if peer:
            result["peer"] = dict(done["peer-cpu"], **{k: done["peer-calls"][k]
                                                       for k in ("calls", "calls_per_poll")})
            result["peer"].update(program=peer, version=peer_version(peer), protocol="megatec")
        else:
            result["peer"] = {"missing": peer_missing}
        if many:
            result["units"] = [done[f"units-{n}"] for n in unit_counts]
        else:
            result["units"] = {"missing": "this ups-host takes one --port only"}
    except BenchError as e:
        sys.exit(f"host_bench: {e}")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    text = json.dumps(result, indent=1, sort_keys=True)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    else:
        print(text)


if __name__ == "__main__":
    main()
