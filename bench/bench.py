#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""statprobe's benchmark: side by side with its peers, on loopback only.

Every command runs through run_measured, which reports wall time, user and
system CPU and the peak resident set from wait4. Commands of one section run
interleaved (a shuffled order in every round), figures are medians, results
are given as ratios, and every run's answers are counted: a run with fewer
correct answers than expected is flagged in its table.

Usage: bench.py --build DIR [--runs N] [--many-runs N]
Prints Markdown tables on standard output and progress on standard error.
"""
import argparse
import itertools
import json
import os
import random
import re
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_NAME_MINECRAFT = "A statprobe demo server"
DEMO_NAME_SOURCE = "statprobe demo"
PARALLEL = 256           # targets in flight for the library and the batch command
MANY_TIMEOUT_MS = 1000   # per operation, for the many-servers rows
FLEET_PROCESS_PORTS = 5000  # one demo process's share: two descriptors a port under a 20,000 limit
FRAGMENTS, FRAGMENT_BYTES = 127, 65495
HOSTILE_INPUT = FRAGMENTS * FRAGMENT_BYTES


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

    @staticmethod
    def existing(path):
        return path if os.access(path, os.X_OK) else None


class Run:
    """One measured run: its costs, its exit status and where its output went."""

    def __init__(self, line, out, err):
        wall, user, system, rss, status = (int(x) for x in line.split())
        self.wall_ms = wall / 1000
        self.cpu_ms = (user + system) / 1000
        self.rss_mb = rss / 1024
        self.status = status
        self.out, self.err = out, err

    def text(self, which="out", limit=None):
        with open(self.out if which == "out" else self.err, "rb") as stream:
            data = stream.read(limit) if limit else stream.read()
        return data.decode("utf-8", "replace")


def measure(programs, argv, workdir, stdin="/dev/null"):
    out, err = os.path.join(workdir, "out"), os.path.join(workdir, "err")
    line = subprocess.run([programs.run_measured, "-in", stdin, "-out", out, "-err", err] + argv,
                          capture_output=True, text=True, check=True).stdout
    return Run(line, out, err)


def started(argv, seconds=15):
    """A server started in the background, and the text after 'listening on ' in its first line."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([process.stdout], [], [], seconds)
    line = process.stdout.readline().strip() if ready else ""
    if not line.startswith("listening on 127.0.0.1:"):
        process.kill()
        process.wait()
        raise RuntimeError(f"{argv[0]} did not start: {line!r}")
    return process, line[len("listening on 127.0.0.1:"):]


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
    """Demo processes of FLEET_PROCESS_PORTS ports each, for count targets.
    The ports alternate between the processes, so that the first thousand
    targets share the load as the whole list does."""

    def __init__(self, programs, count):
        self.processes, ranges = [], []
        try:
            while sum(len(r) for r in ranges) < count:
                share = min(FLEET_PROCESS_PORTS, count - sum(len(r) for r in ranges))
                process, span = started([programs.demo, "-port", "0", "-ports", str(share), "-seconds", "1800"])
                self.processes.append(process)
                first, last = (int(x) for x in span.split("-"))
                ranges.append(range(first, last + 1))
        except Exception:
            self.close()
            raise
        self.ports = [port for group in itertools.zip_longest(*ranges) for port in group if port is not None]

    def cpu_seconds(self):
        """Each demo process's CPU so far."""
        ticks = os.sysconf("SC_CLK_TCK")
        times = []
        for process in self.processes:
            with open(f"/proc/{process.pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            times.append((int(fields[11]) + int(fields[12])) / ticks)
        return times

    def close(self):
        for process in self.processes:
            stop(process)


def write_lines(path, lines):
    with open(path, "w") as out:
        out.writelines(line + "\n" for line in lines)
    return path


def many_servers(programs, many_runs, workdir):
    sizes = (1000, 10000)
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
        if programs.batch:
            tools.append((f"`statprobe-batch -parallel {PARALLEL}`", 3, sizes + (100000,),
                          lambda size: [programs.batch, "-parallel", str(PARALLEL), "-timeout", str(MANY_TIMEOUT_MS),
                                        files[size]],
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
                before = fleet.cpu_seconds()
                run = measure(programs, argv(size), workdir, stdin(size))
                busiest = max(after - earlier for after, earlier in zip(fleet.cpu_seconds(), before))
                run.demo_share = busiest / (run.wall_ms / 1000)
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
    print(f"Targets are demo fleet ports ({FLEET_PROCESS_PORTS:,} a process), all three protocols each; "
          f"medians of {many_runs} interleaved runs; `-parallel {PARALLEL}` for the library and the batch command; "
          f"time limit {MANY_TIMEOUT_MS} ms. A probe is one protocol's exchange: statprobe makes three a target, "
          f"qstat one. xargs' peak RSS is its largest process; its CPU is every process'. The last column is "
          f"the busiest demo process's CPU over the run's wall time (worst run): under 100% it was not the "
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
        pairs = [(1000, 10000)] + ([(10000, 100000)] if 100000 in tool_sizes else [])
        for low, high in pairs:
            low_rss, high_rss = figures(name, low)[3], figures(name, high)[3]
            print(f"| {name} | {low:,} | {high:,} | {low_rss:.2f} | {high_rss:.2f} | {ratio(high_rss, low_rss)} |")
    if not programs.detect_many:
        print("\n`bench/detect_many` was not built (the library's `DetectMany` is not there yet): its rows are left out.")
    if not programs.batch:
        print("\n`statprobe-batch` is not built: its rows are left out.")
    if not programs.quakestat:
        print("\nqstat (`quakestat`) is not installed: its rows are left out.")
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
    parser.add_argument("--only", choices=("single", "many", "hostile", "soak"))
    options = parser.parse_args()
    programs = Programs(options.build)
    sections = [("single", lambda w: single_detection(programs, options.runs, w)),
                ("many", lambda w: many_servers(programs, options.many_runs, w)),
                ("hostile", lambda w: hostile_memory(programs, 3, w)),
                ("soak", lambda w: soak(programs, w))]
    if not options.only:
        print(f"## statprobe benchmark, {time.strftime('%Y-%m-%d')}\n")
    for name, section in sections:
        if options.only and name != options.only:
            continue
        note(f"benchmark: {name}")
        with tempfile.TemporaryDirectory(prefix="statprobe-bench-") as workdir:
            section(workdir)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
