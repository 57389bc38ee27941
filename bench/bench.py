#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""statprobe's benchmark: side by side with its peers, on loopback only.

Every command runs through run_measured, which reports wall time, user and
system CPU, the peak resident set from wait4 and, where asked, the peak of
descriptors and address space sampled every millisecond. Commands of one
section run interleaved (a shuffled order in every round), figures are
medians, results are given as ratios, and every run's answers are counted
against each target's true answer: a run with fewer right answers than
expected is flagged in its table (SHORT, or WRONG where a target got a wrong
answer).

Usage: bench.py --build DIR [--baseline DIR] [--runs N] [--many-runs N] [--only SECTION]
(--baseline: an older build whose rows the sharing section shows beside the current one's)
Prints Markdown tables on standard output and progress on standard error.
"""
import argparse
import collections
import itertools
import json
import os
import random
import re
import resource
import select
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_NAME_MINECRAFT = "A statprobe demo server"
DEMO_NAME_SOURCE = "statprobe demo"
DEMO_VERSION_NAME = "Paper 1.20.4"  # a Minecraft status answer's name is the server's version text
PARALLEL = 256           # targets in flight for the library and the batch command
MANY_TIMEOUT_MS = 1000   # per operation, for the many-servers rows
# One demo process's share of a fleet: two descriptors a port fit a 20,000
# limit with room, and a range this long is found free even where other
# programs hold ports here and there.
FLEET_PROCESS_PORTS = 2500
FLEET_THREADS = 2        # epoll threads of each demo process: the fleet is not the bottleneck
FRAGMENTS, FRAGMENT_BYTES = 127, 65495
HOSTILE_INPUT = FRAGMENTS * FRAGMENT_BYTES
SECTIONS = ("single", "many", "quake3", "cost", "mixed", "load", "names", "retries", "limits", "hostile", "soak", "sharing")

# What a port of each kind of the demo fleet truly answers (see
# demo/demo_server.cpp): the protocol and name of the report, or None for no
# answer at all.
TRUTH = {
    "answer": ("minecraft_udp", DEMO_NAME_MINECRAFT),
    "java-udp-filtered": ("minecraft_tcp", DEMO_VERSION_NAME),
    "java-udp-closed": ("minecraft_tcp", DEMO_VERSION_NAME),
    "source": ("source", DEMO_NAME_SOURCE),
    "quake3": None,  # it answers quake3 alone, which the usual protocols do not ask
    "dead": None,
    "closed": None,
}


def note(text):
    print(text, file=sys.stderr, flush=True)


class Programs:
    def __init__(self, build):
        self.build = build
        self.statprobe = os.path.join(build, "statprobe")
        self.demo = os.path.join(build, "statprobe-demo")
        self.run_measured = os.path.join(build, "bench", "run_measured")
        self.detect_many = self.existing(os.path.join(build, "bench", "detect_many"))
        self.batch = self.existing(os.path.join(build, "statprobe-batch"))
        self.quakestat = shutil.which("quakestat")
        self.valgrind = shutil.which("valgrind")
        self.prlimit = shutil.which("prlimit")
        self.dnsmasq = shutil.which("dnsmasq") or self.existing("/usr/sbin/dnsmasq")
        self.batch_usage = ""
        if self.batch:
            self.batch_usage = subprocess.run([self.batch, "-h"], capture_output=True, text=True).stderr

    @staticmethod
    def existing(path):
        return path if os.access(path, os.X_OK) else None

    def batch_has(self, option):
        """Whether statprobe-batch's usage text lists the option (-name)."""
        return re.search(rf"^\s+-{option}\b", self.batch_usage, re.MULTILINE) is not None


class Run:
    """One measured run: its costs, its exit status and where its output went."""

    def __init__(self, line, out, err):
        wall, user, system, rss, status, fds, vm = (int(x) for x in line.split())
        self.wall_ms = wall / 1000
        self.cpu_ms = (user + system) / 1000
        self.user_ms, self.sys_ms = user / 1000, system / 1000
        self.rss_mb = rss / 1024
        self.status = status
        self.peak_fds = fds
        self.peak_vm_kb = vm
        self.out, self.err = out, err

    def text(self, which="out", limit=None):
        with open(self.out if which == "out" else self.err, "rb") as stream:
            data = stream.read(limit) if limit else stream.read()
        return data.decode("utf-8", "replace")

    def first_error_line(self):
        lines = self.text("err", 4096).splitlines()
        return lines[0] if lines else ""


def measure(programs, argv, workdir, stdin="/dev/null", sample=False, kill_after_ms=None, in_pause=None,
            out_delay_ms=None):
    """in_pause: (lines, ms) for a producer that pauses; out_delay_ms for a reader slow to start."""
    out, err = os.path.join(workdir, "out"), os.path.join(workdir, "err")
    options = ["-in", stdin, "-out", out, "-err", err]
    if sample:
        options.append("-sample")
    if kill_after_ms:
        options += ["-kill-after", str(kill_after_ms)]
    if in_pause:
        options += ["-in-pause", f"{in_pause[0]}:{in_pause[1]}"]
    if out_delay_ms:
        options += ["-out-delay", str(out_delay_ms)]
    line = subprocess.run([programs.run_measured] + options + argv, capture_output=True, text=True,
                          check=True).stdout
    run = Run(line, out, err)
    # Kept at once: the next run writes over the files.
    run.error_line = run.first_error_line()
    return run


def started(argv, seconds=15):
    """A server started in the background, and the text after 'listening on ' in its first line."""
    process, span, _ = started_with_lines(argv, 0, seconds)
    return process, span


def started_with_lines(argv, more, seconds=15):
    """As started(), and the next `more` lines the server prints with the first."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([process.stdout], [], [], seconds)
    line = process.stdout.readline().strip() if ready else ""
    if not line.startswith("listening on 127.0.0.1:"):
        process.kill()
        process.wait()
        raise RuntimeError(f"{argv[0]} did not start: {line!r}")
    # The demo writes them in one go with the first line.
    return process, line[len("listening on 127.0.0.1:"):], [process.stdout.readline().strip() for _ in range(more)]


def stop(process):
    process.kill()
    process.wait()


def median(values):
    return statistics.median(values) if values else float("nan")


def ratio(value, base):
    return f"{value / base:.2f}x" if base and base == base and value == value else "n/a"


def callgrind(programs, argv):
    if not programs.valgrind:
        return None
    out = subprocess.run([programs.valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                         capture_output=True, text=True, timeout=120).stderr
    match = re.search(r"Collected : (\d+)", out)
    return int(match.group(1)) if match else None


def report_answers(text, protocol, name):
    """Reports in a stream of JSON lines that name the expected protocol and server."""
    count = 0
    for line in text.splitlines():
        try:
            document = json.loads(line)
        except ValueError:
            continue
        if isinstance(document, dict) and document.get("Protocol") == protocol and document.get("Name") == name:
            count += 1
    return count


def qstat_answers(text, name):
    try:
        servers = json.loads(text)
    except ValueError:
        return 0
    return sum(1 for s in servers if s.get("status") == "online" and s.get("name") == name)


def answers_cell(counts, expected):
    worst = min(counts) if counts else 0
    cell = f"{worst:,}/{expected:,}"
    return cell if worst >= expected else f"**{cell} SHORT**"


def write_lines(path, lines):
    with open(path, "w") as out:
        out.writelines(line + "\n" for line in lines)
    return path


# --- right and wrong answers ---------------------------------------------------------

class Verdict:
    """What one run's results were worth: targets with their true answer, those
    with another answer (or none), and what the wrong ones got."""

    def __init__(self, right, wrong, reasons):
        self.right, self.wrong, self.reasons = right, wrong, reasons


def shown_answer(answer):
    """An answer or error as the tables show it: addresses and names of targets made alike."""
    protocol, text = answer
    if protocol != "error":
        return protocol
    text = re.sub(r"127\.0\.0\.1:\d+", "ADDR", text)
    return "error " + json.dumps(re.sub(r"\bn\d+\.test\b", "NAME", text))


def judge_lines(path, expected):
    """A Verdict of an NDJSON output, expected mapping each target text to
    (its kind, its true answer or None)."""
    got = {}
    with open(path, "rb") as lines:
        for raw in lines:
            try:
                document = json.loads(raw)
            except ValueError:
                continue
            target = document.get("Target") if isinstance(document, dict) else None
            if target in expected and target not in got:
                got[target] = ((document.get("Protocol"), document.get("Name")) if "Protocol" in document
                               else ("error", str(document.get("Error", ""))))
    right, reasons = 0, collections.Counter()
    for target, (kind, truth) in expected.items():
        answer = got.get(target)
        if answer is None:
            reasons[f"{kind}: no result"] += 1
        elif (answer[0] == "error") if truth is None else answer == truth:
            right += 1
        else:
            reasons[f"{kind}: {shown_answer(answer)}"] += 1
    return Verdict(right, len(expected) - right, reasons)


def wrong_cell(verdicts):
    """The worst run's wrong answers, and the range over the runs."""
    counts = [v.wrong for v in verdicts]
    worst = max(counts) if counts else 0
    if worst == 0:
        return "0"
    spread = f" ({min(counts):,}–{worst:,})" if min(counts) != worst else ""
    return f"**{worst:,} WRONG**{spread}"


def statuses_cell(runs):
    return ", ".join(str(s) for s in sorted({run.status for run in runs}))


def worst_reasons(verdicts, count=3):
    worst = max(verdicts, key=lambda v: v.wrong)
    return "; ".join(f"{reason} × {n:,}" for reason, n in worst.reasons.most_common(count))


class Job:
    """One command of an interleaved section, and how its runs are judged."""

    def __init__(self, name, argv, judge, stdin="/dev/null", **measuring):
        self.name, self.argv, self.judge, self.stdin, self.measuring = name, argv, judge, stdin, measuring
        self.runs, self.verdicts, self.busy = [], [], []


def run_interleaved(programs, jobs, rounds, workdir, fleet=None, label=""):
    """Runs every job once a round, in a shuffled order, judging each run as it ends."""
    order = list(jobs)
    for round_number in range(rounds):
        note(f"{label}: round {round_number + 1} of {rounds}")
        random.shuffle(order)
        for job in order:
            before = fleet.thread_cpu() if fleet else None
            run = measure(programs, job.argv, workdir, job.stdin, **job.measuring)
            if fleet:
                job.busy.append(fleet.busiest(before, run.wall_ms / 1000))
            job.runs.append(run)
            job.verdicts.append(job.judge(run) if job.judge else None)
    return jobs


def in_flight_cells(job, targets, parallel, idle_mb):
    """Peak descriptors and memory, in all and per target in flight: over
    -parallel (or the number of targets, when fewer), whether or not the run
    kept that many in flight."""
    in_flight = min(parallel, targets)
    fds = max(run.peak_fds for run in job.runs)
    rss = median([run.rss_mb for run in job.runs])
    per_target_kb = (rss - idle_mb) * 1024 / in_flight
    return f"{fds:,} | {fds / in_flight:.2f} | {rss:.1f} | {per_target_kb:.1f}"


IN_FLIGHT_HEADER = ("peak descriptors | per target in flight (over `-parallel`) | peak RSS (MB) "
                    "| RSS per target in flight (KB, over `-parallel`)",
                    "---:|---:|---:|---:")


def idle_job(programs):
    """The batch on an empty input: the floor under its peak RSS."""
    return Job("idle", [programs.batch, "/dev/null"], None, sample=True)


def busy_cell(job):
    return f"{max(job.busy):.0%}" if job.busy else "n/a"


# --- single detection -----------------------------------------------------------

def single_detection(programs, runs, workdir):
    demo, port = started([programs.demo, "-port", "0", "-seconds", "900"])
    try:
        address = f"127.0.0.1:{port}"
        rows = [
            ("`/bin/true`", ["/bin/true"], lambda r: r.status == 0),
            ("`statprobe -h`", [programs.statprobe, "-h"],
             lambda r: r.status == 0 and r.text("err", 64).startswith("Usage of")),
            ("statprobe, three protocols", [programs.statprobe, "-ip", "127.0.0.1", "-port", port, "-timeout", "1000"],
             lambda r: r.status == 0 and report_answers(r.text(), "minecraft_udp", DEMO_NAME_MINECRAFT) == 1),
        ]
        if programs.quakestat:
            rows.append(("`quakestat -a2s … -json`", [programs.quakestat, "-a2s", address, "-json"],
                         lambda r: qstat_answers(r.text(), DEMO_NAME_SOURCE) == 1))
            rows.append(("`quakestat -gs4 … -json`", [programs.quakestat, "-gs4", address, "-json"],
                         lambda r: qstat_answers(r.text(), DEMO_NAME_MINECRAFT) == 1))
        results = {name: [] for name, _, _ in rows}
        for _ in range(runs):
            order = list(rows)
            random.shuffle(order)
            for name, argv, correct in order:
                run = measure(programs, argv, workdir)
                results[name].append((run, correct(run)))
        instructions = {name: callgrind(programs, argv) for name, argv, _ in rows}
    finally:
        stop(demo)

    def wall(name):
        return median([run.wall_ms for run, _ in results[name]])

    def rss(name):
        return median([run.rss_mb for run, _ in results[name]])

    floor = wall("`/bin/true`")
    base = "statprobe, three protocols"
    print(f"### One detection against the demo server\n")
    print(f"Medians of {runs} interleaved runs on {os.cpu_count()} cores; /bin/true takes {floor:.2f} ms and "
          f"{rss('`/bin/true`'):.2f} MB, the floor of both figures. Instructions: callgrind, total Ir of one run.\n")
    print("| command | correct runs | time above /bin/true (ms) | vs statprobe | peak RSS (MB) | vs statprobe "
          "| instructions | vs statprobe |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, _, _ in rows:
        correct = sum(1 for _, ok in results[name] if ok)
        cell = f"{correct}/{runs}" if correct == runs else f"**{correct}/{runs} SHORT**"
        above = wall(name) - floor
        count = instructions[name]
        count_cell = f"{count:,}" if count is not None else "n/a"
        print(f"| {name} | {cell} | {above:.3f} | {ratio(above, wall(base) - floor)} | {rss(name):.2f} "
              f"| {ratio(rss(name), rss(base))} | {count_cell} "
              f"| {ratio(count, instructions[base]) if count and instructions[base] else 'n/a'} |")
    if not programs.quakestat:
        print("\nqstat (`quakestat`) is not installed: its rows are left out.")
    if not programs.valgrind:
        print("\nvalgrind is not installed: no instruction counts.")
    print()


# --- many servers -----------------------------------------------------------------

class Fleet:
    """Demo processes of at most FLEET_PROCESS_PORTS ports each, for count
    targets, each serving its ports on FLEET_THREADS threads; with kinds (a
    -fleet value) the ports play those parts, and kind_of tells each port's.
    The ports alternate between the processes, so that the first thousand
    targets share the load as the whole list does."""

    def __init__(self, programs, count, kinds=None, options=(), share=FLEET_PROCESS_PORTS):
        self.processes, ranges, self.kind_of = [], [], {}
        try:
            while sum(len(r) for r in ranges) < count:
                size = min(share, count - sum(len(r) for r in ranges))
                argv = [programs.demo, "-port", "0", "-ports", str(size), "-seconds", "1800",
                        "-threads", str(FLEET_THREADS)] + (["-fleet", kinds] if kinds else []) + list(options)
                process, span, more = self.start(argv, 1 if kinds else 0)
                self.processes.append(process)
                first, last = (int(x) for x in span.split("-"))
                pattern = more[0].split(" ", 1)[1].split(",") if kinds else ["answer"]
                for index, port in enumerate(range(first, last + 1)):
                    self.kind_of[port] = pattern[index % len(pattern)]
                ranges.append(range(first, last + 1))
        except Exception:
            self.close()
            raise
        self.ports = [port for group in itertools.zip_longest(*ranges) for port in group if port is not None]

    @staticmethod
    def start(argv, more):
        """A demo process; a range is tried again a few times, since ports that
        other programs hold come and go."""
        for attempt in range(5):
            try:
                return started_with_lines(argv, more)
            except RuntimeError:
                if attempt == 4:
                    raise
                time.sleep(1)

    def thread_cpu(self):
        """Each demo thread's CPU so far, in seconds, by (process, thread)."""
        ticks = os.sysconf("SC_CLK_TCK")
        times = {}
        for process in self.processes:
            task = f"/proc/{process.pid}/task"
            for thread in os.listdir(task):
                try:
                    with open(f"{task}/{thread}/stat") as stat:
                        fields = stat.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                times[(process.pid, thread)] = (int(fields[11]) + int(fields[12])) / ticks
        return times

    def busiest(self, before, wall_seconds):
        """The busiest demo thread's CPU since before, over the wall time."""
        after = self.thread_cpu()
        return max((after[key] - before.get(key, 0) for key in after), default=0) / max(wall_seconds, 1e-6)

    def expected(self, targets):
        """Each target text of a port of this fleet with its kind and true answer."""
        return {target: (self.kind_of[port], TRUTH[self.kind_of[port]])
                for target, port in ((t, int(t.rsplit(":", 1)[1])) for t in targets)}

    def close(self):
        for process in self.processes:
            stop(process)


def many_servers(programs, many_runs, workdir):
    sizes = (1000, 10000)
    threads_row = programs.batch and programs.batch_has("threads")
    fleet = Fleet(programs, max(sizes))
    try:
        files = {}
        for size in sizes:
            targets = [f"127.0.0.1:{p}" for p in fleet.ports[:size]]
            files[size] = write_lines(os.path.join(workdir, f"targets_{size}"), targets)
            files[("ports", size)] = write_lines(os.path.join(workdir, f"ports_{size}"),
                                                 [str(p) for p in fleet.ports[:size]])
        files[100000] = write_lines(os.path.join(workdir, "targets_100000"),
                                    [f"127.0.0.1:{p}" for p in fleet.ports[:10000]] * 10)

        tools = []  # (name, protocols per target, sizes, argv for a size, stdin for a size, answers of a run)
        if programs.detect_many:
            for early, label in (("1", "finish early"), ("0", "every attempt to its end")):
                tools.append((f"`DetectMany` ({label})", 3, sizes,
                              lambda size, early=early: [programs.detect_many, "-parallel", str(PARALLEL), "-timeout",
                                                         str(MANY_TIMEOUT_MS), "-finish-early", early, files[size]],
                              lambda size: "/dev/null",
                              lambda run: json.loads(run.text() or "{}").get("answers", {}).get(
                                  f"minecraft_udp/{DEMO_NAME_MINECRAFT}", 0)))
        batch_name = f"`statprobe-batch -parallel {PARALLEL}`"
        threads_name = f"`statprobe-batch -parallel {PARALLEL} -threads 4`"
        if programs.batch:
            tools.append((batch_name, 3, sizes + (100000,),
                          lambda size: [programs.batch, "-parallel", str(PARALLEL), "-timeout", str(MANY_TIMEOUT_MS),
                                        files[size]],
                          lambda size: "/dev/null",
                          lambda run: report_answers(run.text(), "minecraft_udp", DEMO_NAME_MINECRAFT)))
        if threads_row:
            tools.append((threads_name, 3, (10000,),
                          lambda size: [programs.batch, "-parallel", str(PARALLEL), "-timeout", str(MANY_TIMEOUT_MS),
                                        "-threads", "4", files[size]],
                          lambda size: "/dev/null",
                          lambda run: report_answers(run.text(), "minecraft_udp", DEMO_NAME_MINECRAFT)))
        tools.append(("`xargs -P 32 statprobe`", 3, sizes,
                      lambda size: ["xargs", "-P", "32", "-I{}", programs.statprobe, "-ip", "127.0.0.1", "-port", "{}",
                                    "-timeout", str(MANY_TIMEOUT_MS)],
                      lambda size: files[("ports", size)],
                      lambda run: report_answers(run.text(), "minecraft_udp", DEMO_NAME_MINECRAFT)))
        if programs.quakestat:
            tools.append(("`quakestat -default a2s -f LIST -maxsim 1000 -sendinterval 0 -json`", 1, sizes,
                          lambda size: [programs.quakestat, "-default", "a2s", "-f", files[size], "-maxsim", "1000",
                                        "-sendinterval", "0", "-json"],
                          lambda size: "/dev/null",
                          lambda run: qstat_answers(run.text(), DEMO_NAME_SOURCE)))

        jobs = [(tool, size) for tool in tools for size in tool[2]]
        results = {(tool[0], size): [] for tool, size in jobs}
        for round_number in range(many_runs):
            note(f"many servers: round {round_number + 1} of {many_runs}")
            random.shuffle(jobs)
            for tool, size in jobs:
                name, _, _, argv, stdin, answers = tool
                before = fleet.thread_cpu()
                run = measure(programs, argv(size), workdir, stdin(size))
                run.demo_share = fleet.busiest(before, run.wall_ms / 1000)
                results[(name, size)].append((run, answers(run)))
    finally:
        fleet.close()

    xargs = "`xargs -P 32 statprobe`"

    def figures(name, size):
        runs = results[(name, size)]
        wall = median([run.wall_ms for run, _ in runs]) / 1000
        cpu_us = median([run.cpu_ms for run, _ in runs]) * 1000 / size
        return (wall, size / wall, cpu_us, median([run.rss_mb for run, _ in runs]), [count for _, count in runs],
                max(run.demo_share for run, _ in runs))

    print(f"### Many servers on loopback\n")
    print(f"Targets are demo fleet ports ({FLEET_PROCESS_PORTS:,} a process, {FLEET_THREADS} threads each), all three "
          f"protocols each; medians of {many_runs} interleaved runs; `-parallel {PARALLEL}` for the library and the "
          f"batch command; time limit {MANY_TIMEOUT_MS} ms. A probe is one protocol's exchange: statprobe makes three "
          f"a target, qstat one. xargs' peak RSS is its largest process; its CPU is every process'. The last column "
          f"is the busiest demo thread's CPU over the run's wall time (worst run): under 100% it was not the "
          f"bottleneck.\n")
    print("| command | targets | correct answers (worst run) | wall (s) | targets/s | vs xargs "
          "| CPU per target (µs) | CPU per probe (µs) | vs xargs, per probe | peak RSS (MB) | demo busy |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for tool in tools:
        name, probes = tool[0], tool[1]
        for size in tool[2]:
            wall, rate, cpu_us, rss, counts, demo_share = figures(name, size)
            base = figures(xargs, size) if size in sizes else None
            print(f"| {name} | {size:,} | {answers_cell(counts, size)} | {wall:.2f} | {rate:,.0f} "
                  f"| {ratio(rate, base[1]) if base else ''} | {cpu_us:,.0f} | {cpu_us / probes:,.0f} "
                  f"| {ratio(cpu_us / probes, base[2] / 3) if base else ''} | {rss:.2f} | {demo_share:.0%} |")
    print("\nPeak RSS against the number of targets, at the same concurrency:\n")
    print("| command | from | to | peak RSS from (MB) | peak RSS to (MB) | ratio |")
    print("|---|---:|---:|---:|---:|---:|")
    for tool in tools:
        name, tool_sizes = tool[0], tool[2]
        if 1000 not in tool_sizes:
            continue
        pairs = [(1000, 10000)] + ([(10000, 100000)] if 100000 in tool_sizes else [])
        for low, high in pairs:
            low_rss, high_rss = figures(name, low)[3], figures(name, high)[3]
            print(f"| {name} | {low:,} | {high:,} | {low_rss:.2f} | {high_rss:.2f} | {ratio(high_rss, low_rss)} |")
    if threads_row:
        one, four = figures(batch_name, 10000), figures(threads_name, 10000)
        print(f"\nFour threads against one, 10,000 targets: {four[1]:,.0f} against {one[1]:,.0f} targets/s "
              f"({ratio(four[1], one[1])}), CPU per target {four[2]:,.0f} against {one[2]:,.0f} µs.")
    elif programs.batch:
        print("\n`statprobe-batch -h` lists no `-threads`: the four-thread row is left out.")
    if not programs.detect_many:
        print("\n`bench/detect_many` was not built (the library's `DetectMany` is not there yet): its rows are left out.")
    if not programs.batch:
        print("\n`statprobe-batch` is not built: its rows are left out.")
    if not programs.quakestat:
        print("\nqstat (`quakestat`) is not installed: its rows are left out.")
    print()


# --- the Quake 3 family: -protocols quake3 beside qstat's q3s ------------------------

QUAKE3_SIZES = (1000, 10000)
QUAKE3_TARGET_RATIO = 1.5  # statprobe-batch's CPU per target at most this many times qstat's


def quake3_fleet(programs, runs, workdir):
    """statprobe-batch -protocols quake3 and qstat's list mode with q3s as its
    default type, on one loopback fleet of demo ports that answer quake3
    alone: each target's CPU, the figure the target bounds."""
    print("### The Quake 3 family: `-protocols quake3` beside qstat\n")
    if not programs.batch:
        print("`statprobe-batch` is not built: the section is left out.\n")
        return
    if not programs.quakestat:
        print("qstat (`quakestat`) is not installed: the section is left out.\n")
        return
    fleet = Fleet(programs, max(QUAKE3_SIZES), options=("-protocols", "quake3"), share=1000)
    try:
        files = {size: write_lines(os.path.join(workdir, f"quake3_{size}"),
                                   [f"127.0.0.1:{p}" for p in fleet.ports[:size]]) for size in QUAKE3_SIZES}
        batch = f"`statprobe-batch -protocols quake3 -parallel {PARALLEL}`"
        qstat = "`quakestat -default q3s -P -f LIST -maxsim 1000 -sendinterval 0 -json`"
        tools = {batch: lambda size: [programs.batch, "-protocols", "quake3", "-parallel", str(PARALLEL), "-timeout",
                                      str(MANY_TIMEOUT_MS), files[size]],
                 qstat: lambda size: [programs.quakestat, "-default", "q3s", "-P", "-f", files[size], "-maxsim", "1000",
                                      "-sendinterval", "0", "-json"]}
        answers = {batch: lambda run: report_answers(run.text(), "quake3", DEMO_NAME_MINECRAFT),
                   qstat: lambda run: qstat_answers(run.text(), DEMO_NAME_MINECRAFT)}
        jobs = [(name, size) for name in tools for size in QUAKE3_SIZES]
        results = {job: [] for job in jobs}
        for round_number in range(runs):
            note(f"quake3: round {round_number + 1} of {runs}")
            random.shuffle(jobs)
            for name, size in jobs:
                run = measure(programs, tools[name](size), workdir)
                results[(name, size)].append((run, answers[name](run)))
    finally:
        fleet.close()

    def cpu_us(name, size):
        return median([run.cpu_ms for run, _ in results[(name, size)]]) * 1000 / size

    print(f"Targets are demo fleet ports that answer the Quake 3 queries alone (`-protocols quake3`; getstatus, and "
          f"getinfo, which qstat asks first); medians of {runs} interleaved runs; time limit {MANY_TIMEOUT_MS} ms "
          f"for statprobe-batch, qstat's own defaults. The target: statprobe-batch's CPU per target at most "
          f"{QUAKE3_TARGET_RATIO}x qstat's.\n")
    print("| command | targets | correct answers (worst run) | wall (s) | CPU per target (µs) | vs qstat | peak RSS (MB) |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name in tools:
        for size in QUAKE3_SIZES:
            runs_of = results[(name, size)]
            wall = median([run.wall_ms for run, _ in runs_of]) / 1000
            rss = median([run.rss_mb for run, _ in runs_of])
            print(f"| {name} | {size:,} | {answers_cell([count for _, count in runs_of], size)} | {wall:.2f} "
                  f"| {cpu_us(name, size):,.1f} | {ratio(cpu_us(name, size), cpu_us(qstat, size))} | {rss:.2f} |")
    worst = max(cpu_us(batch, size) / cpu_us(qstat, size) for size in QUAKE3_SIZES)
    verdict = "within" if worst <= QUAKE3_TARGET_RATIO else "**over**"
    print(f"\nWorst ratio {worst:.2f}x: {verdict} the target of {QUAKE3_TARGET_RATIO}x.\n")


# --- CPU per target, protocol by protocol, against qstat ------------------------------------

COST_TARGETS = 10000
COST_PARALLEL = 1000
# The protocols of each batch row (None: the default, all three) and the
# answer every demo port gives to them: the highest-priority one's.
COST_ROWS = (
    ("source", ("source", DEMO_NAME_SOURCE)),
    ("minecraft_udp", ("minecraft_udp", DEMO_NAME_MINECRAFT)),
    ("minecraft_tcp", ("minecraft_tcp", DEMO_VERSION_NAME)),
    (None, ("minecraft_udp", DEMO_NAME_MINECRAFT)),
)
COST_QSTAT = "`quakestat -default a2s -P`"


def judge_qstat(path, targets):
    """A Verdict of qstat's JSON list: right is online, the demo's Source name
    and its player list (what -P asks for)."""
    try:
        with open(path, "rb") as stream:
            servers = json.loads(stream.read() or b"[]")
    except ValueError:
        servers = []
    got = {s.get("address"): s for s in servers if isinstance(s, dict)}
    right, reasons = 0, collections.Counter()
    for target in targets:
        server = got.get(target)
        if server is None:
            reasons["answer: no result"] += 1
        elif server.get("status") == "online" and server.get("name") == DEMO_NAME_SOURCE and server.get("players"):
            right += 1
        else:
            reasons[f"answer: {server.get('status')} {json.dumps(server.get('name'))}"] += 1
    return Verdict(right, len(targets) - right, reasons)


def cost_per_target(programs, runs, workdir, baseline=None):
    """baseline: an older build directory whose statprobe-batch gets a row
    beside each of this build's, measured in the same rounds."""
    title = "CPU per target, protocol by protocol, against qstat"
    if not programs.batch:
        return no_batch(title)
    older = Programs.existing(os.path.join(baseline, "statprobe-batch")) if baseline else None
    builds = [("", programs.batch)] + ([(" (baseline)", older)] if older else [])
    fleet = Fleet(programs, COST_TARGETS)
    try:
        targets = [f"127.0.0.1:{p}" for p in fleet.ports[:COST_TARGETS]]
        listing = write_lines(os.path.join(workdir, "cost"), targets)
        jobs = []
        for protocols, truth in COST_ROWS:
            expected = {t: ("answer", truth) for t in targets}
            chosen = ["-protocols", protocols] if protocols else []
            name = f"`-protocols {protocols}`" if protocols else "all three (the default)"
            current = None
            for suffix, batch in builds:
                common = [batch, "-parallel", str(COST_PARALLEL), "-timeout", str(MANY_TIMEOUT_MS)]
                jobs.append(Job(name + suffix, common + chosen + [listing],
                                lambda run, expected=expected: judge_lines(run.out, expected)))
                if current is None:
                    current = jobs[-1]
                else:
                    current.baseline = jobs[-1]
        qstat = None
        if programs.quakestat:
            # -default a2s, never -a2s with -f: qstat takes the words after
            # -a2s for hosts.
            qstat = Job(COST_QSTAT, [programs.quakestat, "-default", "a2s", "-P", "-f", listing, "-maxsim",
                                     str(COST_PARALLEL), "-sendinterval", "0", "-json"],
                        lambda run: judge_qstat(run.out, targets))
            jobs.append(qstat)
        run_interleaved(programs, jobs, runs, workdir, fleet, "cost")
    finally:
        fleet.close()

    def cpu_us(run):
        return run.cpu_ms * 1000 / COST_TARGETS

    def paired(mine, theirs):
        """The ratio of two jobs' CPU taken round by round: its median and range."""
        ratios = [cpu_us(a) / cpu_us(b) for a, b in zip(mine.runs, theirs.runs) if cpu_us(b) > 0]
        return f"{median(ratios):.2f}x ({min(ratios):.2f}–{max(ratios):.2f})" if ratios else "n/a"

    print(f"### {title}\n")
    print(f"{COST_TARGETS:,} demo fleet ports ({FLEET_PROCESS_PORTS:,} a process, {FLEET_THREADS} threads each), "
          f"each answering every protocol; `statprobe-batch -parallel {COST_PARALLEL} -timeout {MANY_TIMEOUT_MS}` "
          f"with one protocol, and with all three, beside qstat's list mode with players, `quakestat -default a2s "
          f"-P -f LIST -maxsim {COST_PARALLEL} -sendinterval 0 -json` (info and players in three sends to "
          f"statprobe's four). CPU is the prober's user and system time over the targets; medians of {runs} "
          f"interleaved rounds. The ratio to qstat is taken round by round (both ran in the same round) and its "
          f"median given, with its range. A right answer is the demo's for the row's protocols (with qstat: online, "
          f"the Source name and the player list)."
          + (" The baseline's rows are an older build's, and the last ratio is this build's CPU over the "
             "baseline's, round by round likewise." if older else "") + "\n")
    print("| command | right (worst run) | wrong (worst run, range) | CPU per target (µs) | user (µs) | sys (µs) "
          "| vs qstat `-P` (range) | wall (s) | demo busy |" + (" vs baseline (range) |" if older else ""))
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|" + ("---:|" if older else ""))
    for job in jobs:
        cpu = median([cpu_us(run) for run in job.runs])
        user = median([run.user_ms * 1000 / COST_TARGETS for run in job.runs])
        system = median([run.sys_ms * 1000 / COST_TARGETS for run in job.runs])
        if qstat and job is not qstat:
            against = paired(job, qstat)
        else:
            against = "1.00x" if job is qstat else "n/a"
        wall = median([run.wall_ms for run in job.runs]) / 1000
        before = ""
        if older:
            before = f" {paired(job, job.baseline)} |" if getattr(job, "baseline", None) else " |"
        print(f"| {job.name} | {answers_cell([v.right for v in job.verdicts], COST_TARGETS)} "
              f"| {wrong_cell(job.verdicts)} | {cpu:.1f} | {user:.1f} | {system:.1f} | {against} | {wall:.2f} "
              f"| {busy_cell(job)} |{before}")
    print_wrong_reasons(jobs)
    if not programs.quakestat:
        print("\nqstat (`quakestat`) is not installed: its row and the ratios are left out.")
    print()


# --- the mixed fleet ----------------------------------------------------------------

MIXED_TARGETS = 20000
# (parallel, time limit in ms): the grid of 256, 4,000 and 16,000 by 20, 250
# and 1,000 without 256 × 1,000, whose bound alone is a minute a run.
MIXED_GRID = ((256, 20), (256, 250), (4000, 20), (4000, 250), (4000, 1000), (16000, 20), (16000, 250), (16000, 1000))
# Of the mixed fleet's targets, those that take at least one time limit:
# Java with UDP filtered, Source (its Minecraft query is ignored) and dead.
MIXED_SLOW_SHARE = 0.8


def hard_descriptor_limit():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[1]


def no_batch(title):
    print(f"### {title}\n\n`statprobe-batch` is not built: left out.\n")


def mixed_fleet(programs, runs, workdir):
    title = "The mixed fleet: servers as the internet has them"
    if not programs.batch:
        return no_batch(title)
    fleet = Fleet(programs, MIXED_TARGETS, kinds="mixed")
    try:
        targets = [f"127.0.0.1:{p}" for p in fleet.ports]
        expected = fleet.expected(targets)
        listing = write_lines(os.path.join(workdir, "mixed"), targets)
        judge = lambda run: judge_lines(run.out, expected)
        grid = [(parallel, limit, []) for parallel, limit in MIXED_GRID]
        if programs.batch_has("threads"):
            grid.append((16000, 1000, ["-threads", "4"]))
        jobs = [Job("`" + " ".join([f"-parallel {parallel} -timeout {limit}"] + extra) + "`",
                    [programs.batch, "-parallel", str(parallel), "-timeout", str(limit)] + extra + [listing], judge,
                    sample=True, kill_after_ms=600000) for parallel, limit, extra in grid]
        idle = idle_job(programs)
        run_interleaved(programs, jobs + [idle], runs, workdir, fleet, "mixed fleet")
    finally:
        fleet.close()
    idle_mb = median([run.rss_mb for run in idle.runs])
    kinds = collections.Counter(fleet.kind_of[p] for p in fleet.ports)
    print(f"### {title}\n")
    print(f"{MIXED_TARGETS:,} targets on {len(fleet.processes)} demo processes ({FLEET_THREADS} threads each), port "
          f"by port: " + ", ".join(f"{n:,} {kind}" for kind, n in kinds.most_common()) + ". True answers: "
          f"`minecraft_tcp` for both Java kinds, `source` for Source, an error for dead hosts. `statprobe-batch` "
          f"with each `-parallel` and `-timeout`; {runs} interleaved runs, medians. The bound is the time the "
          f"limits alone take, {MIXED_SLOW_SHARE} × targets × limit ÷ parallel (four in five targets wait one time "
          f"limit for an answer that never comes). Peak RSS per target in flight is over the idle process's "
          f"{idle_mb:.1f} MB; the open-file hard limit is {hard_descriptor_limit():,}.\n")
    print(f"| options | right (worst run) | wrong (worst run, range) | wall (s) | bound (s) | wall / bound "
          f"| {IN_FLIGHT_HEADER[0]} | demo busy | exit statuses |")
    print(f"|---|---:|---:|---:|---:|---:|{IN_FLIGHT_HEADER[1]}|---:|---|")
    for job, (parallel, limit, _) in zip(jobs, grid):
        wall = median([run.wall_ms for run in job.runs]) / 1000
        bound = MIXED_SLOW_SHARE * MIXED_TARGETS * limit / 1000 / parallel
        print(f"| {job.name} | {answers_cell([v.right for v in job.verdicts], MIXED_TARGETS)} "
              f"| {wrong_cell(job.verdicts)} | {wall:.2f} | {bound:.2f} | {ratio(wall, bound)} "
              f"| {in_flight_cells(job, MIXED_TARGETS, parallel, idle_mb)} | {busy_cell(job)} "
              f"| {statuses_cell(job.runs)} |")
    print_wrong_reasons(jobs)
    if not programs.batch_has("threads"):
        print("\n`statprobe-batch -h` lists no `-threads`: the `-threads 4` row is left out.")
    print()


def print_wrong_reasons(jobs):
    wrong = [job for job in jobs if any(v.wrong for v in job.verdicts)]
    if wrong:
        print("\nWhat the wrong answers were (worst run; kind of server: what it got):\n")
        for job in wrong:
            print(f"- {job.name}: {worst_reasons(job.verdicts)}")


# --- a loop under load: short limits among closed ports, a slow reader, a pausing producer ---

BUSY_TARGETS, BUSY_ANSWERING = 20000, 200
OUTPUT_TARGETS = 5000


def loop_under_load(programs, runs, workdir):
    title = "A loop under load"
    if not programs.batch:
        return no_batch(title)
    print(f"### {title}\n")
    busy_short_limits(programs, runs, workdir)
    slow_output_and_input(programs, runs, workdir)


def busy_short_limits(programs, runs, workdir):
    cycle = BUSY_TARGETS // BUSY_ANSWERING
    fleet = Fleet(programs, BUSY_TARGETS, kinds=",".join(["answer"] + ["closed"] * (cycle - 1)))
    try:
        targets = [f"127.0.0.1:{p}" for p in fleet.ports]
        expected = fleet.expected(targets)
        answering = {t: judged for t, judged in expected.items() if judged[0] == "answer"}
        listing = write_lines(os.path.join(workdir, "busy"), targets)

        def judge(run):
            verdict = judge_lines(run.out, expected)
            verdict.answering = judge_lines(run.out, answering).right
            return verdict

        # The reported cases, and the single command's default limit.
        rows = ((20, None), (250, 5000), (20, 64), (5, None))
        jobs = [Job(f"`-timeout {limit}" + (f" -parallel {parallel}`" if parallel else "` (default `-parallel`)"),
                    [programs.batch, "-timeout", str(limit)] + (["-parallel", str(parallel)] if parallel else [])
                    + [listing], judge, sample=True, kill_after_ms=600000) for limit, parallel in rows]
        run_interleaved(programs, jobs, runs, workdir, fleet, "busy loop")
    finally:
        fleet.close()
    print(f"#### Short limits among closed ports\n")
    print(f"{BUSY_TARGETS:,} lines: {BUSY_ANSWERING} demo ports that answer all three protocols (the answer is "
          f"`minecraft_udp`), spread evenly among {BUSY_TARGETS - BUSY_ANSWERING:,} closed ports (TCP and UDP closed: "
          f"an error is right). {runs} interleaved runs.\n")
    print("| options | answering servers right (worst run) | wrong in all (worst run, range) | wall (s) "
          "| peak descriptors | peak RSS (MB) | demo busy | exit statuses |")
    print("|---|---:|---:|---:|---:|---:|---:|---|")
    for job in jobs:
        wall = median([run.wall_ms for run in job.runs]) / 1000
        print(f"| {job.name} | {answers_cell([v.answering for v in job.verdicts], BUSY_ANSWERING)} "
              f"| {wrong_cell(job.verdicts)} | {wall:.2f} | {max(r.peak_fds for r in job.runs):,} "
              f"| {median([r.rss_mb for r in job.runs]):.1f} | {busy_cell(job)} | {statuses_cell(job.runs)} |")
    print_wrong_reasons(jobs)
    print()


def slow_output_and_input(programs, runs, workdir):
    fleet = Fleet(programs, OUTPUT_TARGETS)
    try:
        targets = [f"127.0.0.1:{p}" for p in fleet.ports]
        expected = fleet.expected(targets)
        listing = write_lines(os.path.join(workdir, "answering"), targets)
        judge = lambda run: judge_lines(run.out, expected)
        argv = [programs.batch, "-timeout", "1000", listing]
        piped = [programs.batch, "-timeout", "1000"]
        jobs = [Job("file in, file out", argv, judge, sample=True),
                Job("standard output read only after 4 s", argv, judge, sample=True, out_delay_ms=4000),
                Job(f"standard input pausing 3 s after {OUTPUT_TARGETS // 2:,} lines", piped, judge, stdin=listing,
                    sample=True, in_pause=(OUTPUT_TARGETS // 2, 3000))]
        run_interleaved(programs, jobs, runs, workdir, fleet, "slow reader, pausing producer")
    finally:
        fleet.close()
    print(f"#### A slow reader and a pausing producer\n")
    print(f"{OUTPUT_TARGETS:,} demo ports that answer all three protocols (the answer is `minecraft_udp`), "
          f"`statprobe-batch -timeout 1000` at the default `-parallel`. The slow reader is "
          f"`statprobe-batch LIST | (sleep 4; cat)`, the pausing producer `(head -n {OUTPUT_TARGETS // 2} LIST; "
          f"sleep 3; tail -n +{OUTPUT_TARGETS // 2 + 1} LIST) | statprobe-batch`, both played by run_measured so "
          f"that the batch itself is measured. {runs} interleaved runs.\n")
    print("| case | right (worst run) | wrong (worst run, range) | wall (s) | peak descriptors | peak RSS (MB) "
          "| demo busy | exit statuses |")
    print("|---|---:|---:|---:|---:|---:|---:|---|")
    for job in jobs:
        wall = median([run.wall_ms for run in job.runs]) / 1000
        print(f"| {job.name} | {answers_cell([v.right for v in job.verdicts], OUTPUT_TARGETS)} "
              f"| {wrong_cell(job.verdicts)} | {wall:.2f} | {max(r.peak_fds for r in job.runs):,} "
              f"| {median([r.rss_mb for r in job.runs]):.1f} | {busy_cell(job)} | {statuses_cell(job.runs)} |")
    print_wrong_reasons(jobs)
    print()


# --- named targets through a DNS server on loopback -------------------------------------

NAMED_TARGETS = 4000


def dns_query(name, ident=0x5350):
    """A DNS query for the A record of name, with recursion desired."""
    question = b"".join(bytes([len(part)]) + part.encode() for part in name.split(".")) + b"\0"
    return struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + question + struct.pack(">HH", 1, 1)


def free_port_pair():
    """A loopback port below the ephemeral ones that is free for TCP and UDP alike."""
    while True:
        port = random.randint(10000, 32767)
        sockets = [socket.socket(socket.AF_INET, kind) for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM)]
        try:
            for bound in sockets:
                bound.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            for bound in sockets:
                bound.close()


class Dnsmasq:
    """dnsmasq on a free loopback port, answering 127.0.0.1 for every name
    under test. (and nothing else, from nowhere else); it stops by itself."""

    def __init__(self, program, seconds=1800):
        for _ in range(10):
            self.port = free_port_pair()
            # --local answers the types it has no address for (AAAA) itself,
            # rather than refusing them for want of an upstream server.
            self.process = subprocess.Popen(
                ["timeout", str(seconds), program, "--no-daemon", f"--port={self.port}",
                 "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--no-poll",
                 "--conf-file=/dev/null", "--address=/test/127.0.0.1", "--local=/test/"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self.ready():
                return
            self.close()  # the port was taken meanwhile
        raise RuntimeError("dnsmasq did not answer on loopback")

    def ready(self):
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        client.settimeout(0.1)
        try:
            for _ in range(50):
                if self.process.poll() is not None:
                    return False
                client.sendto(dns_query("n0.test"), ("127.0.0.1", self.port))
                try:
                    if client.recv(512)[:2] == b"\x53\x50":
                        return True
                except OSError:
                    time.sleep(0.05)
            return False
        finally:
            client.close()

    def close(self):
        self.process.terminate()
        self.process.wait()


def named_targets(programs, runs, workdir):
    title = "Named targets through a DNS server on loopback"
    if not programs.batch:
        return no_batch(title)
    if not programs.dnsmasq:
        print(f"### {title}\n\ndnsmasq is not installed: left out.\n")
        return
    fleet = Fleet(programs, NAMED_TARGETS)
    dns = None
    try:
        dns = Dnsmasq(programs.dnsmasq)
        literals = [f"127.0.0.1:{p}" for p in fleet.ports]
        names = [f"n{i}.test:{p}" for i, p in enumerate(fleet.ports)]
        by_literal, by_name = fleet.expected(literals), fleet.expected(names)
        options = ["-parallel", str(NAMED_TARGETS), "-timeout", "1000"]
        jobs = [Job("IP literals", [programs.batch] + options + [write_lines(os.path.join(workdir, "literals"),
                                                                             literals)],
                    lambda run: judge_lines(run.out, by_literal), sample=True),
                Job(f"`nN.test:PORT` with `-dns 127.0.0.1:PORT`",
                    [programs.batch] + options + ["-dns", f"127.0.0.1:{dns.port}",
                                                  write_lines(os.path.join(workdir, "names"), names)],
                    lambda run: judge_lines(run.out, by_name), sample=True)]
        idle = idle_job(programs)
        run_interleaved(programs, jobs + [idle], runs, workdir, fleet, "named targets")
    finally:
        if dns:
            dns.close()
        fleet.close()
    idle_mb = median([run.rss_mb for run in idle.runs])
    print(f"### {title}\n")
    print(f"{NAMED_TARGETS:,} demo ports that answer all three protocols, `statprobe-batch -parallel "
          f"{NAMED_TARGETS} -timeout 1000`, once as IP literals and once as names that a dnsmasq on loopback "
          f"answers (`--address=/test/127.0.0.1 --local=/test/`). {runs} interleaved runs, medians; RSS per target "
          f"in flight over the idle process's {idle_mb:.1f} MB.\n")
    print(f"| targets | right (worst run) | wrong (worst run, range) | wall (s) | CPU per target (µs) "
          f"| {IN_FLIGHT_HEADER[0]} | demo busy | exit statuses |")
    print(f"|---|---:|---:|---:|---:|{IN_FLIGHT_HEADER[1]}|---:|---|")
    for job in jobs:
        wall = median([run.wall_ms for run in job.runs]) / 1000
        cpu_us = median([run.cpu_ms for run in job.runs]) * 1000 / NAMED_TARGETS
        print(f"| {job.name} | {answers_cell([v.right for v in job.verdicts], NAMED_TARGETS)} "
              f"| {wrong_cell(job.verdicts)} | {wall:.2f} | {cpu_us:,.0f} "
              f"| {in_flight_cells(job, NAMED_TARGETS, NAMED_TARGETS, idle_mb)} | {busy_cell(job)} "
              f"| {statuses_cell(job.runs)} |")
    print_wrong_reasons(jobs)
    print()


# --- retries against a lossy Source peer ----------------------------------------------------

LOSSY_TARGETS = 1000
LOSSY_TIMEOUT_MS = 250


def retries(programs, runs, workdir):
    title = "Retries against a lossy Source peer"
    batch_rows = programs.batch and programs.batch_has("retries")
    if not programs.detect_many and not batch_rows:
        print(f"### {title}\n\nNeither `bench/detect_many` nor a `statprobe-batch` with `-retries`: left out.\n")
        return
    fleet = Fleet(programs, LOSSY_TARGETS, kinds="source", options=["-lossy"])
    try:
        targets = [f"127.0.0.1:{p}" for p in fleet.ports]
        listing = write_lines(os.path.join(workdir, "lossy"), targets)
        answered = {t: ("source", ("source", DEMO_NAME_SOURCE)) for t in targets}
        common = ["-parallel", str(PARALLEL), "-timeout", str(LOSSY_TIMEOUT_MS)]
        jobs = []
        for count in (0, 1):
            if programs.detect_many:
                jobs.append(Job(f"`DetectMany`, Retries {count}",
                                [programs.detect_many] + common + ["-retries", str(count), listing],
                                lambda run: json.loads(run.text() or "{}").get("answers", {}).get(
                                    f"source/{DEMO_NAME_SOURCE}", 0)))
                jobs[-1].retries = count
            if batch_rows:
                jobs.append(Job(f"`statprobe-batch -retries {count}`",
                                [programs.batch] + common + ["-retries", str(count), listing],
                                lambda run: judge_lines(run.out, answered).right))
                jobs[-1].retries = count
        run_interleaved(programs, jobs, runs, workdir, fleet, "retries")
    finally:
        fleet.close()
    print(f"### {title}\n")
    print(f"{LOSSY_TARGETS:,} demo ports playing Source servers that ignore the Minecraft query "
          f"(`-fleet source -lossy`): each drops the first datagram of each kind from each client, so the Source "
          f"answer comes only to a client that sends again. `-parallel {PARALLEL} -timeout {LOSSY_TIMEOUT_MS}`; "
          f"{runs} interleaved runs. With a retry every target should answer `source`; without, none can.\n")
    print("| command | answered `source` (worst run) | expected | wall (s) | exit statuses |")
    print("|---|---:|---:|---:|---|")
    for job in jobs:
        counts = job.verdicts
        want = LOSSY_TARGETS if job.retries else 0
        worst = min(counts) if job.retries else max(counts)
        cell = f"{worst:,}" if worst == want else (f"**{worst:,} SHORT**" if job.retries
                                                   else f"**{worst:,}: the peer did not drop**")
        wall = median([run.wall_ms for run in job.runs]) / 1000
        print(f"| {job.name} | {cell} | {want:,} | {wall:.2f} | {statuses_cell(job.runs)} |")
    if not batch_rows:
        print("\n`statprobe-batch -h` lists no `-retries`: its rows are left out.")
    print()


# --- short of descriptors or memory -------------------------------------------------------------

LIMITS_TARGETS = 20
LIMITS_TIMEOUT_MS = 100
LIMITS_KILL_MS = 10000
NOFILE_LIMITS = range(8, 17)
# Address-space limits as shares of what the batch's run takes unlimited.
AS_SHARES = (0.86, 0.88, 0.90, 0.92, 0.94, 0.96, 0.98, 1.00, 1.05)


def short_of_resources(programs, runs, workdir):
    title = "Short of descriptors or memory"
    if not programs.batch:
        return no_batch(title)
    if not programs.prlimit:
        print(f"### {title}\n\nprlimit is not installed: left out.\n")
        return
    fleet = Fleet(programs, LIMITS_TARGETS, kinds="mixed")
    try:
        targets = [f"127.0.0.1:{p}" for p in sorted(fleet.ports)]
        expected = fleet.expected(targets)
        listing = write_lines(os.path.join(workdir, "small"), targets)
        argv = [programs.batch, "-timeout", str(LIMITS_TIMEOUT_MS), listing]
        unlimited = measure(programs, argv, workdir, sample=True, kill_after_ms=LIMITS_KILL_MS)
        peak_vm = unlimited.peak_vm_kb * 1024
        judge = lambda run: judge_lines(run.out, expected)
        jobs = [Job(f"`--nofile={n}`", [programs.prlimit, f"--nofile={n}"] + argv, judge,
                    kill_after_ms=LIMITS_KILL_MS) for n in NOFILE_LIMITS]
        jobs += [Job(f"`--as={int(share * peak_vm):,}` ({share:.2f}×)",
                     [programs.prlimit, f"--as={int(share * peak_vm)}"] + argv, judge, kill_after_ms=LIMITS_KILL_MS)
                 for share in AS_SHARES]
        run_interleaved(programs, jobs, runs, workdir, fleet, "short of resources")
    finally:
        fleet.close()
    kinds = collections.Counter(fleet.kind_of[p] for p in fleet.ports)
    print(f"### {title}\n")
    print(f"{LIMITS_TARGETS} targets of a mixed fleet (" + ", ".join(f"{n} {k}" for k, n in kinds.most_common())
          + f"), `statprobe-batch -timeout {LIMITS_TIMEOUT_MS}` under `prlimit`, {runs} runs of each limit, "
          f"interleaved. Unlimited, the run peaks at {peak_vm / 1e6:.2f} MB of address space and "
          f"{unlimited.peak_fds} descriptors. A run ends early with status 4 when a target that was alone could "
          f"not get what it needed; a run that had not ended after {LIMITS_KILL_MS // 1000} s is killed and counted "
          f"as hung. The answers of every run are counted, early ends included.\n")
    print("| limit | ended early (status 4) | ended by a signal | hung | wrong answers (worst run, range) "
          "| exit statuses | first line of standard error (of a run that did not end with 0 or 1) |")
    print("|---|---:|---:|---:|---:|---|---|")
    for job in jobs:
        early = sum(1 for r in job.runs if r.status == 4)
        hung = sum(1 for r in job.runs if r.status == -9 and r.wall_ms >= LIMITS_KILL_MS)
        signalled = sum(1 for r in job.runs if r.status < 0) - hung
        failed = [r for r in job.runs if r.status not in (0, 1)]
        first = json.dumps(failed[0].error_line[:120]) if failed else ""
        print(f"| {job.name} | {early}/{runs} | {signalled}/{runs} | {hung}/{runs} | {wrong_cell(job.verdicts)} "
              f"| {statuses_cell(job.runs)} | {('`' + first + '`') if first else ''} |")
    print_wrong_reasons(jobs)
    print()


# --- the hostile split set ----------------------------------------------------------

def hostile_memory(programs, runs, workdir):
    print("### A hostile split set\n")
    target_mb = (4 * HOSTILE_INPUT + 16 * 1024 * 1024) / (1024 * 1024)
    print(f"The Source A2S_INFO reply is a complete split set of {FRAGMENTS} fragments of {FRAGMENT_BYTES:,} bytes "
          f"whose server name is 0xFF bytes: {HOSTILE_INPUT / 1e6:.1f} MB of input. Target: peak RSS at most "
          f"4x input + 16 MB = {target_mb:.1f} MB. Medians of {runs} runs after one warm-up, -timeout 2000.\n")
    print("| case | correct runs | report (bytes) | peak RSS (MB) | vs target |")
    print("|---|---:|---:|---:|---:|")
    limited = []
    for mode, winner in (("silent", "source"), ("answer", "minecraft_udp")):
        server, port = started([sys.executable, os.path.join(HERE, "hostile_server.py"), "--minecraft", mode,
                                "--seconds", "600"])
        try:
            argv = [programs.statprobe, "-ip", "127.0.0.1", "-port", port, "-timeout", "2000"]
            measure(programs, argv, workdir)
            done = []
            for _ in range(runs):
                run = measure(programs, argv, workdir)
                ok = run.status == 0 and run.text(limit=64).startswith(f'{{"Protocol":"{winner}"')
                done.append((run, ok, os.path.getsize(run.out)))
            if programs.prlimit:
                run = measure(programs, [programs.prlimit, "--as=300000000"] + argv, workdir)
                first = run.text("err", 4096).splitlines()[:1]
                limited.append((mode, winner, run.status, json.dumps(first[0] if first else "")))
        finally:
            stop(server)
        correct = [(run, size) for run, ok, size in done if ok]
        rss = median([run.rss_mb for run, _ in correct])
        size = median([size for _, size in correct])
        cell = f"{len(correct)}/{runs}" if len(correct) == runs else f"**{len(correct)}/{runs} SHORT**"
        case = ("Minecraft query silent: the Source answer is the report" if mode == "silent"
                else "Minecraft query answers at once")
        print(f"| {case} | {cell} | {size:,.0f} | {rss:.1f} | {ratio(rss, target_mb)} |")
    if limited:
        print("\nUnder `prlimit --as=300000000`:\n")
        print("| case | winner expected | exit status | first line of standard error |")
        print("|---|---|---:|---|")
        for mode, winner, status, first in limited:
            print(f"| Minecraft query {mode} | {winner} | {status} | `{first}` |")
    else:
        print("\nprlimit is not installed: no run under a memory limit.")
    print()


# --- soak: lookups that never return ---------------------------------------------------

class SilentDns:
    """A UDP socket on loopback that takes DNS queries and never answers them."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.settimeout(0.2)
        self.port = self.socket.getsockname()[1]
        self.queries = 0
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                self.socket.recvfrom(4096)
                self.queries += 1
            except socket.timeout:
                pass

    def close(self):
        self.running = False
        self.thread.join()
        self.socket.close()


def isolated_soak(programs):
    """The soak's tables, run in a network namespace of its own with only
    loopback, so that a lookup sent anywhere but the bench's DNS server
    cannot leave the machine; None when no namespace can be had."""
    environment = dict(os.environ, STATPROBE_BENCH_ISOLATED="1")
    inner = [sys.executable, os.path.abspath(__file__), "--build", programs.build, "--only", "soak"]
    try:
        done = subprocess.run(["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + inner,
                              env=environment, capture_output=True, text=True, timeout=600)
    except (OSError, subprocess.TimeoutExpired) as failure:
        note(f"soak: {failure}")
        return None
    if done.returncode != 0:
        note(f"soak: {done.stderr.strip()[-300:]}")
        return None
    return done.stdout


def soak(programs, workdir):
    if os.environ.get("STATPROBE_BENCH_ISOLATED") != "1":
        isolated = isolated_soak(programs) if programs.detect_many else None
        if isolated:
            print(isolated, end="")
            return
        print("### Soak: lookups that never return\n")
        if not programs.detect_many:
            print("`bench/detect_many` was not built (the library's `DetectMany` is not there yet): left out.\n")
        else:
            print("No network namespace with only loopback could be had (`unshare --net`, as root, and `ip`): "
                  "left out, so that no lookup can reach the machine's own resolver.\n")
        return
    print("### Soak: lookups that never return\n")
    host = "soak.invalid"
    dns = SilentDns()
    try:
        argv = [programs.detect_many, "-parallel", "50", "-timeout", "50", "-dns", f"127.0.0.1:{dns.port}"]
        # One lookup first: the soak measures lookups that reach this server.
        probe = measure(programs, argv + [write_lines(os.path.join(workdir, "soak_1"), [f"{host}:25565"])], workdir)
        if dns.queries == 0:
            print(f"**The lookup of {host} did not reach the DNS server given as ManyOptions.DnsServer**: "
                  "left out.\n")
            return
        lines = write_lines(os.path.join(workdir, "soak_3000"), [f"{host}:25565"] * 3000)
        run = measure(programs, argv + ["-rss-after", "500,3000", lines], workdir)
        summary = json.loads(run.text() or "{}")
    finally:
        dns.close()
    rss = summary.get("rss_kb_after", {})
    after_500, after_3000 = rss.get("500"), rss.get("3000")
    failed = summary.get("targets", 0) - summary.get("answered", 0)
    cell = f"{failed:,}/3,000" if failed == 3000 and probe.status == 0 else f"**{failed:,}/3,000 SHORT**"
    growth = f"{after_3000 - after_500:+,} kB" if after_500 is not None and after_3000 is not None else "n/a"
    print(f"3,000 targets `{host}:25565` in one process (`DetectMany`, Parallel 50, Timeout 50 ms), every lookup "
          f"sent to a DNS server of the bench's own on loopback that never answers "
          f"({dns.queries:,} queries reached it), all in a network namespace with only loopback.\n")
    print("| targets failed as expected | RSS after 500 (kB) | RSS after 3,000 (kB) | growth | wall (s) |")
    print("|---:|---:|---:|---:|---:|")
    print(f"| {cell} | {after_500} | {after_3000} | {growth} | {run.wall_ms / 1000:.2f} |")
    errors = summary.get("errors", {})
    if errors:
        print("\nMost frequent errors: " + "; ".join(f"`{json.dumps(text)}` × {count}" for text, count in errors.items()))
    print()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=51)
    parser.add_argument("--many-runs", type=int, default=3)
    parser.add_argument("--only", choices=SECTIONS)
    parser.add_argument("--baseline", help="an older build directory, for the sharing and cost sections' rows "
                                           "beside --build's")
    options = parser.parse_args()
    programs = Programs(options.build)
    many = options.many_runs
    sections = {"single": lambda w: single_detection(programs, options.runs, w),
                "many": lambda w: many_servers(programs, many, w),
                "quake3": lambda w: quake3_fleet(programs, many, w),
                "cost": lambda w: cost_per_target(programs, many, w, options.baseline),
                "mixed": lambda w: mixed_fleet(programs, many, w),
                "load": lambda w: loop_under_load(programs, many, w),
                "names": lambda w: named_targets(programs, many, w),
                "retries": lambda w: retries(programs, many, w),
                "limits": lambda w: short_of_resources(programs, many, w),
                "hostile": lambda w: hostile_memory(programs, 3, w),
                "soak": lambda w: soak(programs, w),
                "sharing": lambda w: __import__("sharing").sharing(options, w)}
    if not options.only:
        print(f"## statprobe benchmark, {time.strftime('%Y-%m-%d')}\n")
    for name in SECTIONS:
        if options.only and name != options.only:
            continue
        note(f"benchmark: {name}")
        with tempfile.TemporaryDirectory(prefix="statprobe-bench-") as workdir:
            sections[name](workdir)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
