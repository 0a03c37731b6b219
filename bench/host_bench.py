#!/usr/bin/env python3
"""Measures whole programs polling simulated units on pseudo-terminals:
`ups-host` with one unit and with many, and beside it the floors of our own
that this machine sets for any poller: bench/poll_floor.cpp (--floor), the
least loop that polls a unit (the I/O of a poll and one printed line, nothing
else), and bench/plugin_floor.cpp (--plugin-floor), the least host of the
plug-in (that loop with the plug-in loaded, fed the reply and publishing its
record). No other program is run or compared.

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
- Where ups-host's CPU goes: a third run under `perf record` (when perf
  works here), the share of its samples in each part of a poll.

The measured runs go in --rounds rounds (default 20), one after another;
within a round every case runs at once (ups-host with one unit and with
many, and the floors, side by side), and each samples its memory (USS, PSS,
RSS) at one moment while every case of the round still runs, so that no
library page counts as private because another run has stopped. Per case
the run of median CPU is reported, with every round's CPU beside it. The
ratios are paired: ups-host's figure over a floor's of the same round
(CPU per poll of one unit, CPU per unit-poll of the most units, over each
floor), and the USS each added unit costs (in KiB, and over the least host
of the plug-in's USS); each is given as the median of the rounds and their
range, and marked reproduced when the median of the first half of the
rounds and that of the second half each lie within the other half's range
(a second run of the same measurement). Then the strace and perf runs,
apart. Each program has its own simulators. Prints one JSON object (see
--out), with the machine's load average at the start and the end.

usage: host_bench.py --sim PATH --host PATH [--floor PATH] [--plugin-floor PATH]
                     [--polls N] [--units 1,8,32] [--rounds N] [--out FILE]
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
import statistics
import tempfile
import threading
import time

INTERVAL_S = 1
# A sample waits this long after the poll it counts, so that the reply is
# read and stored, and is still well before the next poll of a 1 s interval.
SETTLE_S = 0.4
START_TIMEOUT_S = 30
# The calls a process sleeps in until something happens: each return is a
# wake-up. A poll of a normal reply costs ups-host three (the poll's time, the
# reply's first byte, the rest of the reply due); a loop woken at every byte
# costs some fifty.
WAKEUP_CALLS = ("poll", "ppoll", "select", "pselect6", "epoll_wait", "epoll_pwait",
                "clock_nanosleep", "nanosleep")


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


def wrapped_pid(wrapper_pid):
    """The program strace or perf started (its only child)."""
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{wrapper_pid}/task/{wrapper_pid}/children") as f:
                children = f.read().split()
        except FileNotFoundError:
            raise BenchError("strace or perf ended before its program started")
        if children:
            return int(children[0])
        time.sleep(0.01)
    raise BenchError("strace or perf did not start its program")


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


# Parts of a poll in ups-host, each the inclusive share of the samples in the
# outermost function whose name matches; the plug-in's own code is counted
# apart, by its library.
PROFILE_PARTS = [
    ("storing the record", r"ups_host::HistoryStore::Save\b"),
    ("waiting in poll()", r"(__GI___poll|__poll|__GI___ppoll64|__ppoll64|ppoll)( \(inlined\))?$"),
    ("reading the port", r"ups_host::SerialPort::Read\b"),
    ("sending the inquiry", r"ups_host::SerialPort::Write\b"),
    ("dropping stale input", r"ups_host::SerialPort::DropInput\b"),
    ("printing the line", r"ups_host::HostOutput::\w+"),
]
PLUGIN_DSO = "vorla_ups_megatec.so"
REPORT_LINE = re.compile(r"^\s+([\d.]+)%\s+([\d.]+)%\s+\[[.k]\]\s+(.*?)\s*$")


def profile_shares(data, start, end):
    """Shares of the samples taken between `start` and `end` (CLOCK_MONOTONIC)."""
    window = ["--time", f"{start:.6f},{end:.6f}"]
    report = subprocess.run(["perf", "report", "-i", data, "--children", "--sort", "sym",
                             "-g", "none", "--stdio"] + window,
                            capture_output=True, text=True, check=True).stdout
    children = []
    for line in report.splitlines():
        match = REPORT_LINE.match(line)
        if match:
            children.append((float(match.group(1)), match.group(3)))
    shares = {}
    for label, pattern in PROFILE_PARTS:
        found = [share for share, name in children if re.match(pattern, name)]
        if found:
            shares[label] = max(found)
    dsos = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "dso",
                           "--stdio"] + window, capture_output=True, text=True, check=True).stdout
    for line in dsos.splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[0].endswith("%") and fields[1] == PLUGIN_DSO:
            shares["the plug-in's own code"] = float(fields[0][:-1])
    count = re.search(r"# Samples: (\d+)", report)
    return {"shares": shares, "samples": int(count.group(1)) if count else 0}


def perf_works():
    if shutil.which("perf") is None:
        return "perf is not installed"
    probe = subprocess.run(["perf", "record", "-e", "cpu-clock", "-o", "/dev/null", "--", "true"],
                           capture_output=True, text=True)
    return None if probe.returncode == 0 else "perf record does not work here"


class Run:
    """One program against its own simulators: start, two samples, stop.
    `wrap` is None (measured as it is), "strace" or "perf"."""

    def __init__(self, args, sim_program, folder, units, command, wrap=None):
        self.folder = folder
        self.sims = []
        self.proc = None
        self.trace = wrap is not None
        self.wrap = wrap
        self.trace_base = os.path.join(folder, "trace")
        self.perf_data = os.path.join(folder, "perf.data")
        try:
            for index in range(units):
                self.sims.append(Sim(sim_program, folder, index))
            argv = command([sim.link for sim in self.sims])
            if wrap == "strace":
                argv = ["strace", "-f", "-ttt", "-qq", "-o", self.trace_base] + argv
            elif wrap == "perf":
                argv = ["perf", "record", "-q", "-e", "cpu-clock", "-F", "20000", "-k", "CLOCK_MONOTONIC",
                        "--call-graph", "dwarf,8192", "-o", self.perf_data, "--"] + argv
            self.out = open(os.path.join(folder, "stdout"), "wb")
            self.err = open(os.path.join(folder, "stderr"), "wb")
            self.proc = subprocess.Popen(argv, stdout=self.out, stderr=self.err,
                                         stdin=subprocess.DEVNULL, cwd=folder)
            self.pid = wrapped_pid(self.proc.pid) if self.trace else self.proc.pid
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
        return {"wall": time.time(), "mono": time.monotonic(), "replies": self.replies(),
                "cpu_ns": None if self.trace else cpu_ns(self.pid),
                "ticks": None if self.trace else stat_ticks(self.pid)}

    # The round's meeting point (a threading.Barrier), or None: every run of
    # a round samples its memory between two meetings, all of them running.
    barrier = None

    def measure(self):
        try:
            return self._measure()
        except BaseException:
            if self.barrier is not None:
                self.barrier.abort()
            raise
        finally:
            self.stop()

    def meet(self):
        if self.barrier is None:
            return
        try:
            self.barrier.wait(timeout=START_TIMEOUT_S + self.polls_per_unit * INTERVAL_S * 6)
        except threading.BrokenBarrierError:
            raise BenchError(f"{self.describe()}: another run of the round failed or stalled")

    def _measure(self):
        units = len(self.sims)
        self.wait_for(units * self.polls_per_unit)
        first = self.sample()
        self.wait_for(units * self.polls_per_unit * 3)
        second = self.sample()
        result = {"polls": second["replies"] - first["replies"], "units": units}
        if self.wrap == "perf":
            self.stop()
            result.update(profile_shares(self.perf_data, first["mono"], second["mono"]))
        elif self.wrap == "strace":
            self.stop()
            calls = count_calls(glob.glob(self.trace_base + "*"), first["wall"], second["wall"])
            result["calls"] = calls
            result["calls_per_poll"] = sum(calls.values()) / result["polls"]
            result["wakeups_per_poll"] = (sum(calls.get(name, 0) for name in WAKEUP_CALLS)
                                          / result["polls"])
        else:
            result["cpu_ns_per_poll"] = (second["cpu_ns"] - first["cpu_ns"]) / result["polls"]
            result["ticks"] = second["ticks"] - first["ticks"]
            self.meet()
            result["vmhwm_kib"] = status_kib(self.pid, "VmHWM")
            result["vmrss_kib"] = status_kib(self.pid, "VmRSS")
            # What the peak is made of, at the end: the program's own memory,
            # and the pages of its executable and libraries.
            result["rss_anon_kib"] = status_kib(self.pid, "RssAnon")
            result["rss_file_kib"] = status_kib(self.pid, "RssFile")
            result.update(smaps_kib(self.pid))
            self.meet()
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
            # Under strace or perf the program is stopped, not the wrapper, so
            # that it writes out what it saw and ends with it; the wrapper is
            # never killed first, which would leave the program running.
            target = getattr(self, "pid", None) if self.trace else self.proc.pid
            if target is not None:
                end_process(target, self.proc if not self.trace else None)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for sim in self.sims:
            sim.stop()
        for handle in (getattr(self, "out", None), getattr(self, "err", None)):
            if handle is not None:
                handle.close()


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def ours_left_running(work):
    """Processes that name the benchmark's private folder in their command
    line or environment: programs of a run that somehow outlived it."""
    marker = work.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read()
        except OSError:
            continue
        if marker in cmdline or marker in environ:
            found.append(int(entry))
    return found


def end_process(pid, child=None):
    """SIGTERM, then SIGKILL after 10 s; `child` is reaped when it is ours."""
    for sig, wait_s in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait_s
        while time.monotonic() < deadline:
            if child is not None and child.poll() is not None:
                return
            if child is None and not alive(pid):
                return
            time.sleep(0.02)
        if sig == signal.SIGTERM:
            print(f"host_bench: process {pid} ignored SIGTERM for {wait_s} s, killed",
                  file=sys.stderr)


def smaps_kib(pid):
    """USS (private pages) and PSS of `pid`, from /proc/PID/smaps_rollup."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                fields[parts[0][:-1]] = int(parts[1])
    return {"uss_kib": fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0),
            "pss_kib": fields.get("Pss", 0)}


def measured_with(run, barrier):
    run.barrier = barrier
    return run.measure()


def load_average():
    with open("/proc/loadavg") as f:
        return [float(v) for v in f.read().split()[:3]]


def spread(values):
    """The median of per-round values, their range, and whether a second
    run reproduces it: the median of each half of the rounds lies within
    the other half's range (one round is no second run)."""
    half = len(values) // 2
    first, second = values[:half], values[half:]
    reproduced = bool(first) and (min(second) <= statistics.median(first) <= max(second)
                                  and min(first) <= statistics.median(second) <= max(first))
    return {"rounds": values, "median": statistics.median(values), "min": min(values),
            "max": max(values), "reproduced": reproduced,
            "halves": [statistics.median(first) if first else None, statistics.median(second)]}


def paired_ratios(done, rounds, counts):
    """ups-host's figures over the floors' of the same round, which ran
    beside it: CPU per poll of one unit and CPU per unit-poll of the most
    units over each floor's CPU per poll, and the USS each added unit costs,
    in KiB and over the least host of the plug-in's USS."""
    out = {}

    def ran(prefix):
        return all(f"{prefix}-{r}" in done for r in range(rounds))

    def cpu(prefix, r):
        return done[f"{prefix}-{r}"]["cpu_ns_per_poll"]

    most = max(counts) if counts else None
    for key, floor in (("floor", "floor-cpu"), ("plugin_floor", "plugin-floor-cpu")):
        if not ran(floor):
            continue
        out[f"cpu_1_over_{key}"] = spread([cpu("host-cpu", r) / cpu(floor, r)
                                          for r in range(rounds)])
        if most:
            out[f"cpu_{most}_over_{key}"] = spread([cpu(f"units-{most}", r) / cpu(floor, r)
                                                  for r in range(rounds)])
    if most:
        def step(r):
            return ((done[f"units-{most}-{r}"]["uss_kib"] - done[f"host-cpu-{r}"]["uss_kib"])
                    / (most - 1))

        out["uss_per_unit_kib"] = dict(spread([step(r) for r in range(rounds)]), units=most)
        if ran("plugin-floor-cpu"):
            out["uss_per_unit_over_plugin_floor"] = dict(
                spread([step(r) / done[f"plugin-floor-cpu-{r}"]["uss_kib"]
                        for r in range(rounds)]), units=most)
    return out


def host_command(host, folder):
    def command(links):
        argv = [host, "--interval", str(INTERVAL_S), "--db", os.path.join(folder, "history.db"),
                "--log", os.path.join(folder, "host.log")]
        for link in links:
            argv += ["--port", link]
        return argv
    return command


def floor_command(floor):
    def command(links):
        return [floor, links[0], str(INTERVAL_S)]
    return command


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
    parser.add_argument("--floor")
    parser.add_argument("--plugin-floor")
    parser.add_argument("--polls", type=int, default=30)
    parser.add_argument("--units", default="1,8,32")
    parser.add_argument("--rounds", "--repeat", dest="rounds", type=int, default=20)
    parser.add_argument("--out")
    args = parser.parse_args()
    # Every run has its own working folder.
    args.sim = os.path.abspath(args.sim)
    args.host = os.path.abspath(args.host)
    if args.floor:
        args.floor = os.path.abspath(args.floor)
    if args.plugin_floor:
        args.plugin_floor = os.path.abspath(args.plugin_floor)
    if args.polls < 1 or args.rounds < 1:
        sys.exit("--polls and --rounds must be at least 1")
    if shutil.which("strace") is None:
        sys.exit("strace is needed to count system calls")
    unit_counts = [int(n) for n in args.units.split(",") if n]

    work = tempfile.mkdtemp(prefix="host-bench.")
    result = {"polls_per_sample": args.polls, "interval_s": INTERVAL_S,
              "load": {"start": load_average(), "cpus": os.cpu_count()},
              "db_filesystem": subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", work],
                                              capture_output=True, text=True).stdout.strip()
              or "an unknown file system"}
    try:
        def folder(name):
            path = os.path.join(work, name)
            os.mkdir(path)
            return path

        def job(jobs, name, units, make_command, wrap=None):
            path = folder(name)
            command = make_command(path)
            jobs[name] = lambda barrier: measured_with(
                Run(args, args.sim, path, units, command, wrap=wrap), barrier)

        # The floors' and perf's failures leave them out of the results, with
        # the reason; a failure of ups-host's runs ends the benchmark.
        optional_failures = {}

        def run_all(jobs, meet=False):
            barrier = threading.Barrier(len(jobs)) if meet else None
            with concurrent.futures.ThreadPoolExecutor(max_workers=len(jobs)) as pool:
                futures = {name: pool.submit(run, barrier) for name, run in jobs.items()}
                results = {}
                for name, future in futures.items():
                    try:
                        results[name] = future.result()
                    except BenchError as e:
                        if not name.startswith(("floor-", "plugin-floor-", "host-profile")):
                            raise
                        optional_failures[name.rsplit("-", 1)[0] if name[-1].isdigit()
                                          else name] = str(e)
                return results

        def host(path):
            return host_command(args.host, path)

        many = host_takes_many_ports(args.host, args.sim, work)
        counts = [n for n in unit_counts if n != 1] if many else []

        # First the measured runs, round after round, every case of a round
        # at once; then, apart, the runs under strace and perf, which load
        # the machine.
        done = {}
        for r in range(args.rounds):
            measured = {}
            job(measured, f"host-cpu-{r}", 1, host)
            if args.floor:
                job(measured, f"floor-cpu-{r}", 1, lambda path: floor_command(args.floor))
            if args.plugin_floor:
                job(measured, f"plugin-floor-cpu-{r}", 1,
                    lambda path: floor_command(args.plugin_floor))
            for n in counts:
                job(measured, f"units-{n}-{r}", n, host)
            done.update(run_all(measured, meet=True))
        wrapped = {}
        job(wrapped, "host-calls", 1, host, wrap="strace")
        if args.floor:
            job(wrapped, "floor-calls", 1, lambda path: floor_command(args.floor), wrap="strace")
        if args.plugin_floor:
            job(wrapped, "plugin-floor-calls", 1, lambda path: floor_command(args.plugin_floor),
                wrap="strace")
        no_perf = perf_works()
        if not no_perf:
            job(wrapped, "host-profile", 1, host, wrap="perf")
        done.update(run_all(wrapped))

        def median_run(prefix):
            runs = sorted((done[f"{prefix}-{r}"] for r in range(args.rounds)),
                          key=lambda run: run["cpu_ns_per_poll"])
            chosen = dict(runs[len(runs) // 2])
            chosen["cpu_ns_per_poll_runs"] = [run["cpu_ns_per_poll"] for run in runs]
            return chosen

        def calls(name):
            return {k: done[name][k] for k in ("calls", "calls_per_poll", "wakeups_per_poll")}

        result["rounds"] = args.rounds
        result["host"] = dict(median_run("host-cpu"), **calls("host-calls"))
        if "host-profile" in optional_failures:
            no_perf = "perf failed: " + optional_failures["host-profile"]
        result["profile"] = done["host-profile"] if not no_perf else {"missing": no_perf}
        # The floors take the same arguments and are measured alike.
        for key, prefix, option, program in (("floor", "floor", "--floor", args.floor),
                                             ("plugin_floor", "plugin-floor", "--plugin-floor",
                                              args.plugin_floor)):
            failed = [f"{name}: {why}" for name, why in optional_failures.items()
                      if name.startswith(prefix + "-")]
            if not program:
                result[key] = {"missing": f"not run (no {option})"}
            elif failed:
                result[key] = {"missing": "; ".join(failed)}
            else:
                result[key] = dict(median_run(f"{prefix}-cpu"), **calls(f"{prefix}-calls"))
        if many:
            result["units"] = [result["host"] if n == 1 else median_run(f"units-{n}")
                               for n in unit_counts]
        else:
            result["units"] = {"missing": "this ups-host takes one --port only"}
        result["paired"] = paired_ratios(done, args.rounds, counts)
        result["load"]["end"] = load_average()
    except BenchError as e:
        sys.exit(f"host_bench: {e}")
    finally:
        for pid in ours_left_running(work):
            if alive(pid):
                print(f"host_bench: process {pid} outlived its run, stopped", file=sys.stderr)
                end_process(pid)
        shutil.rmtree(work, ignore_errors=True)

    text = json.dumps(result, indent=1, sort_keys=True)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    else:
        print(text)


if __name__ == "__main__":
    main()
