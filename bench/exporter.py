#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Benchmark of statprobe-exporter, every server on loopback:

- the CPU one /probe of the demo server costs the exporter, against the same
  detection through DetectMany (bench/detect_many, one target at a time);
- 1,000 scrapes at once against 1,000 demo fleet ports, each answered rightly;
- the exporter's resident memory idle, and after 10,000 and 100,000 probes
  (each kept in the status page's history of the last 100, with its log);
- with --baseline BUILD, the CPU of one /probe against another build's
  exporter (an earlier commit's), in interleaved rounds by the kernel's own
  count of the process's CPU time (/proc/PID/schedstat), and what a probe
  with debug=true costs.
- the largest /probe answer against the hostile server of bench/hostile_server.py,
  whose 8.3 MB Source name is 24 MB of U+FFFD in a label, with no usable TMPDIR.

Usage: bench/exporter.py [--build build/release] [--probes 2000] [--long 100000] [--baseline BUILD]
Prints a Markdown report on standard output. Every process it starts stops by
itself or is stopped by it; every wait is bounded.
"""
import argparse
import os
import re
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def start_listening(args, marker_stream):
    """Starts a program that prints 'listening on 127.0.0.1:PORT[-LAST]'; returns (process, first, last)."""
    process = subprocess.Popen(args, stdout=subprocess.PIPE if marker_stream == "out" else subprocess.DEVNULL,
                               stderr=subprocess.PIPE if marker_stream == "err" else subprocess.DEVNULL, text=True)
    stream = process.stdout if marker_stream == "out" else process.stderr
    line = stream.readline()
    found = re.search(r"listening on 127\.0\.0\.1:(\d+)(?:-(\d+))?", line)
    if not found:
        process.kill()
        raise RuntimeError(f"{args[0]} did not start: {line!r}")
    first = int(found.group(1))
    return process, first, int(found.group(2) or first)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def request(path, scrape_timeout=None, keep_alive=True):
    head = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if scrape_timeout is not None:
        head += f"X-Prometheus-Scrape-Timeout-Seconds: {scrape_timeout}\r\n"
    if not keep_alive:
        head += "Connection: close\r\n"
    return (head + "\r\n").encode()


class Connection:
    """A kept-alive client connection that reads answers by Content-Length."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buffer = b""

    def ask(self, path):
        self.sock.sendall(request(path))
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end >= 0:
                head = self.buffer[:end].decode("latin-1")
                length = int(re.search(r"Content-Length: (\d+)", head).group(1))
                if len(self.buffer) >= end + 4 + length:
                    body = self.buffer[end + 4:end + 4 + length]
                    self.buffer = self.buffer[end + 4 + length:]
                    return int(head[9:12]), body
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            self.buffer += chunk

    def close(self):
        self.sock.close()


def answered_rightly(status, body):
    return status == 200 and b"\nprobe_success 1\n" in body and b"\nstatprobe_players_online 3\n" in body


def probe_many(port, paths, connections):
    """Runs every path once over that many kept-alive connections; returns how many were answered rightly."""
    right = [0] * connections
    def work(index):
        client = Connection(port)
        for path in paths[index::connections]:
            status, body = client.ask(path)
            right[index] += answered_rightly(status, body)
        client.close()
    threads = [threading.Thread(target=work, args=(i,)) for i in range(connections)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=600)
    return sum(right)


def exporter_args(build, *extra):
    return [os.path.join(build, "statprobe-exporter"), "-listen", "127.0.0.1:0", *extra]


def cpu_per_probe(build, probes):
    demo, demo_port, _ = start_listening([os.path.join(build, "statprobe-demo"), "-port", "0", "-seconds", "300"], "out")
    try:
        # DetectMany, one target at a time, the same target as often.
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as targets:
            targets.write(f"127.0.0.1:{demo_port}\n" * probes)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        ran = subprocess.run([os.path.join(build, "bench", "detect_many"), "-parallel", "1", "-timeout", "1000",
                              targets.name], capture_output=True, text=True, timeout=300)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        os.unlink(targets.name)
        many_cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        many_right = int(re.search(r'"answered":(\d+)', ran.stdout).group(1)) if '"answered"' in ran.stdout else -1

        exporter, port, _ = start_listening(exporter_args(build, "-timeout", "1000"), "err")
        try:
            client = Connection(port)
            client.ask(f"/probe?target=127.0.0.1:{demo_port}")  # warm
            start = cpu_seconds(exporter.pid)
            right = 0
            for _ in range(probes):
                right += answered_rightly(*client.ask(f"/probe?target=127.0.0.1:{demo_port}"))
            exporter_cpu = cpu_seconds(exporter.pid) - start
            client.close()
        finally:
            exporter.send_signal(signal.SIGTERM)
            exporter.wait(timeout=10)
        return {"probes": probes, "many_cpu_ms": many_cpu * 1000 / probes, "many_right": many_right,
                "exporter_cpu_ms": exporter_cpu * 1000 / probes, "exporter_right": right}
    finally:
        demo.kill()
        demo.wait()


def schedstat_seconds(pid):
    """The process's CPU time as the scheduler counts it, in nanoseconds: finer than clock ticks."""
    with open(f"/proc/{pid}/schedstat") as stat:
        return int(stat.read().split()[0]) / 1e9


def exporter_cpu_ms(build, demo_port, probes, extra_query=""):
    """The exporter's CPU per /probe of the demo over one kept-alive connection, after a warm-up."""
    exporter, port, _ = start_listening(exporter_args(build, "-timeout", "1000"), "err")
    try:
        client = Connection(port)
        path = f"/probe?target=127.0.0.1:{demo_port}{extra_query}"
        for _ in range(200):  # warm, and the status page's history full
            client.ask(path)
        start = schedstat_seconds(exporter.pid)
        right = 0
        for _ in range(probes):
            status, body = client.ask(path)
            right += status == 200 and b"\nprobe_success 1\n" in body
        used = schedstat_seconds(exporter.pid) - start
        client.close()
        return used * 1000 / probes, right
    finally:
        exporter.send_signal(signal.SIGTERM)
        exporter.wait(timeout=10)


def against_baseline(build, baseline, probes, rounds):
    """Interleaved rounds of this build's and the baseline's /probe CPU; medians."""
    demo, demo_port, _ = start_listening([os.path.join(build, "statprobe-demo"), "-port", "0", "-seconds", "900"], "out")
    try:
        ours, theirs, debug, right = [], [], [], 0
        for _ in range(rounds):
            cpu, answered = exporter_cpu_ms(baseline, demo_port, probes)
            theirs.append(cpu)
            right += answered
            cpu, answered = exporter_cpu_ms(build, demo_port, probes)
            ours.append(cpu)
            right += answered
            cpu, answered = exporter_cpu_ms(build, demo_port, probes, "&debug=true")
            debug.append(cpu)
            right += answered
        return {"probes": probes, "rounds": rounds, "baseline_ms": statistics.median(theirs),
                "ours_ms": statistics.median(ours), "debug_ms": statistics.median(debug), "right": right,
                "expected": 3 * rounds * probes}
    finally:
        demo.kill()
        demo.wait()


def burst(build, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    demo, first, last = start_listening([os.path.join(build, "statprobe-demo"), "-port", "0", "-ports", str(count),
                                         "-seconds", "120"], "out")
    exporter, port, _ = start_listening(exporter_args(build, "-timeout", "1000", "-parallel", str(count),
                                                      "-connections", str(2 * count)), "err")
    try:
        selector = selectors.DefaultSelector()
        clients = {}
        started = time.monotonic()
        for target_port in range(first, last + 1):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.setblocking(False)
            clients[sock] = b""
        # Every request goes out before any answer is read.
        for sock, target_port in zip(clients, range(first, last + 1)):
            sock.sendall(request(f"/probe?target=127.0.0.1:{target_port}", scrape_timeout=10, keep_alive=False))
            selector.register(sock, selectors.EVENT_READ)
        open_count = len(clients)
        deadline = time.monotonic() + 60
        while open_count and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1):
                chunk = key.fileobj.recv(65536)
                if chunk:
                    clients[key.fileobj] += chunk
                else:
                    selector.unregister(key.fileobj)
                    open_count -= 1
        wall = time.monotonic() - started
        right = 0
        for answer in clients.values():
            end = answer.find(b"\r\n\r\n")
            right += end >= 0 and answered_rightly(int(answer[9:12]), answer[end + 4:])
        for sock in clients:
            sock.close()
        return {"scrapes": count, "right": right, "wall_s": wall}
    finally:
        exporter.send_signal(signal.SIGTERM)
        exporter.wait(timeout=10)
        demo.kill()
        demo.wait()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def memory(build, short, long):
    demo, demo_port, _ = start_listening([os.path.join(build, "statprobe-demo"), "-port", "0", "-seconds", "600"], "out")
    exporter, port, _ = start_listening(exporter_args(build, "-timeout", "1000"), "err")
    try:
        time.sleep(0.5)
        idle = rss_kb(exporter.pid)
        path = f"/probe?target=127.0.0.1:{demo_port}"
        started = time.monotonic()
        right = probe_many(port, [path] * short, 8)
        # The status page and a log once, so what they take is in the counts.
        page = Connection(port)
        page.ask("/")
        page.ask(f"/probe?target=127.0.0.1:{demo_port}&debug=true")
        page.ask("/log?id=1")
        page.close()
        at_short = rss_kb(exporter.pid)
        right += probe_many(port, [path] * (long - short), 8)
        at_long = rss_kb(exporter.pid)
        wall = time.monotonic() - started
        return {"idle_kb": idle, "short": short, "short_kb": at_short, "long": long, "long_kb": at_long,
                "right": right, "wall_s": wall}
    finally:
        exporter.send_signal(signal.SIGTERM)
        exporter.wait(timeout=10)
        demo.kill()
        demo.wait()


def hostile_answer(build, probes):
    server, server_port, _ = start_listening([sys.executable, os.path.join(ROOT, "bench", "hostile_server.py"),
                                              "--seconds", "120"], "out")
    environment = dict(os.environ, TMPDIR="/nonexistent/statprobe")
    process = subprocess.Popen(exporter_args(build, "-timeout", "3000"), stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, env=environment)
    try:
        found = re.search(r"listening on 127\.0\.0\.1:(\d+)", process.stderr.readline())
        if not found:
            raise RuntimeError("statprobe-exporter did not start")
        client = Connection(int(found.group(1)))
        sizes, whole = [], 0
        for _ in range(probes):
            status, body = client.ask(f"/probe?target=127.0.0.1:{server_port}&protocols=minecraft_udp,source")
            sizes.append(len(body))
            whole += (status == 200 and b"\nprobe_success 1\n" in body and b"\nstatprobe_players_online " in body
                      and b"\nstatprobe_latency_seconds " in body)
        client.close()
        return {"probes": probes, "largest": max(sizes), "whole": whole, "rss_kb": rss_kb(process.pid)}
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=10)
        server.kill()
        server.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--probes", type=int, default=2000)
    parser.add_argument("--burst", type=int, default=1000)
    parser.add_argument("--short", type=int, default=10_000)
    parser.add_argument("--long", type=int, default=100_000)
    parser.add_argument("--baseline", help="another build's folder, whose exporter /probe is compared")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--hostile", type=int, default=5)
    options = parser.parse_args()

    cpu = cpu_per_probe(options.build, options.probes)
    extra = cpu["exporter_cpu_ms"] - cpu["many_cpu_ms"]
    print("#### One probe of the demo server: CPU\n")
    print(f"{cpu['probes']:,} probes one after another; DetectMany one target at a time (bench/detect_many "
          "-parallel 1, its whole process), the exporter over one kept-alive connection (its own CPU only). "
          "Target: at most 0.3 ms more.\n")
    print("| way | answered rightly | CPU per probe (ms) |")
    print("|---|---:|---:|")
    print(f"| `DetectMany` | {cpu['many_right']:,}/{cpu['probes']:,} | {cpu['many_cpu_ms']:.3f} |")
    print(f"| `statprobe-exporter` `/probe` | {cpu['exporter_right']:,}/{cpu['probes']:,} | {cpu['exporter_cpu_ms']:.3f} |")
    print(f"| difference | | {extra:+.3f} |\n")

    many = burst(options.build, options.burst)
    print("#### Scrapes at once\n")
    print(f"{many['scrapes']:,} connections each send one `/probe` of its own demo fleet port before any answer "
          "is read (`-parallel` as many, scrape time limit 10 s).\n")
    print("| scrapes | answered rightly | wall (s) |")
    print("|---:|---:|---:|")
    print(f"| {many['scrapes']:,} | {many['right']:,}/{many['scrapes']:,} | {many['wall_s']:.2f} |\n")

    rss = memory(options.build, options.short, options.long)
    growth = (rss["long_kb"] - rss["short_kb"]) / rss["short_kb"] * 100
    print("#### Resident memory\n")
    print("Idle: after start, no request yet. Then probes of the demo server over 8 kept-alive connections. "
          "Targets: idle at most 6 MB; within 10% between the two counts.\n")
    print("| idle (MB) | after probes | RSS (MB) | after probes | RSS (MB) | growth | answered rightly | wall (s) |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    print(f"| {rss['idle_kb'] / 1024:.2f} | {rss['short']:,} | {rss['short_kb'] / 1024:.2f} | {rss['long']:,} | "
          f"{rss['long_kb'] / 1024:.2f} | {growth:+.1f}% | {rss['right']:,}/{rss['long']:,} | {rss['wall_s']:.1f} |")

    hostile = hostile_answer(options.build, options.hostile)
    print("\n#### A hostile server's name\n")
    print("bench/hostile_server.py: the Source name is a split set of 127 fragments of 0xFF bytes (8.3 MB, 24 MB "
          "of U+FFFD once mended), the Minecraft query silent; probes one after another, `TMPDIR` unusable. "
          "Target: every answer at most 64 KB, with every sample.\n")
    print("| probes | largest answer (bytes) | answers with every sample | RSS after (MB) |")
    print("|---:|---:|---:|---:|")
    print(f"| {hostile['probes']:,} | {hostile['largest']:,} | {hostile['whole']:,}/{hostile['probes']:,} | "
          f"{hostile['rss_kb'] / 1024:.2f} |")
    ok = (hostile["largest"] <= 64 * 1024 and hostile["whole"] == hostile["probes"] and extra <= 0.3 and cpu["exporter_right"] == cpu["probes"] and many["right"] == many["scrapes"] and
          rss["idle_kb"] <= 6 * 1024 and abs(growth) <= 10 and rss["right"] == rss["long"])
    if options.baseline:
        compared = against_baseline(options.build, options.baseline, options.probes, options.rounds)
        ratio = compared["ours_ms"] / compared["baseline_ms"]
        print("\n#### One probe against the baseline build: CPU\n")
        print(f"{compared['rounds']} interleaved rounds of {compared['probes']:,} probes of the demo server over one "
              "kept-alive connection, each exporter's own CPU by /proc/PID/schedstat, after 200 probes to warm up "
              "(so the status page's history is full); medians. Target: this build within 5% of the baseline.\n")
        print("| exporter | CPU per probe (ms) | against the baseline |")
        print("|---|---:|---:|")
        print(f"| baseline (`{options.baseline}`) | {compared['baseline_ms']:.4f} | |")
        print(f"| this build | {compared['ours_ms']:.4f} | {(ratio - 1) * 100:+.1f}% |")
        print(f"| this build, `debug=true` | {compared['debug_ms']:.4f} | "
              f"{(compared['debug_ms'] / compared['baseline_ms'] - 1) * 100:+.1f}% |")
        print(f"\nAnswered rightly: {compared['right']:,}/{compared['expected']:,}.")
        ok = ok and ratio <= 1.05 and compared["right"] == compared["expected"]
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
