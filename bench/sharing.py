# SPDX-License-Identifier: MIT
"""The benchmark's sharing section: whether probes harm each other, for one
build or for two side by side (an older one given with --baseline), each
case run for both builds in the same run, in a shuffled order.

Every server is on loopback: statprobe-demo (always the current build's,
since its query state and counts are what the cases need), dnsmasq, and
DNS peers of the bench's own. Every run is bounded; a run that is killed at
its bound is counted as hung.
"""
import collections
import json
import os
import random
import re
import resource
import selectors
import signal
import socket
import struct
import subprocess
import threading
import time

import bench as core

BATCH_KILL_MS = 20000          # any batch run here that has not ended by then is hung
HTTP_LIMIT_S = 15              # any exporter answer not there by then is none
DUPLICATE_RUNS = 50            # with a challenge per address and port; per address alone, fewer
DUPLICATE_RUNS_IP = 20
LINES_TIMEOUT_MS = 500         # a wrong line waits it out: it is most of the old rows' time
SPREAD_LINES, SPREAD_SERVERS, SPREAD_PARALLEL = 400, 4, 64
EXPORTER_BURST, EXPORTER_ROUNDS = 16, 10
NAMES = 4000
LOSSY_NAMES = 1000
BURST_PARALLEL = (500, 1000, 4000)
HOSTILE_NAMES = 10
FALSE_ADDRESS = "127.0.0.66"
AS_LIMITS_MB = (10, 12, 16, 24, 32)  # MB of 10^6 bytes
AS_THREADS = (2, 4)
AS_ONE_THREAD_MB, AS_ONE_THREAD_RUNS = 10, 8
AS_KILL_MS = 5000


def note(text):
    core.note(text)


class Build:
    """The programs of one build and the name its rows carry."""

    def __init__(self, name, directory):
        self.programs = core.Programs(directory)
        self.exporter = core.Programs.existing(os.path.join(directory, "statprobe-exporter"))
        self.label = f"{name} `{source_revision(directory)}`"


def source_revision(directory):
    """The short commit of the tree a build directory was configured from, with "+" when that tree has
    changes not committed; "?" when it cannot be told."""
    try:
        with open(os.path.join(directory, "CMakeCache.txt")) as cache:
            source = next(line.split("=", 1)[1].strip() for line in cache
                          if line.startswith("CMAKE_HOME_DIRECTORY:"))
        revision = subprocess.run(["git", "-C", source, "rev-parse", "--short", "HEAD"], capture_output=True,
                                  text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", source, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
        return (revision or "?") + ("+" if dirty else "")
    except (OSError, StopIteration, subprocess.TimeoutExpired):
        return "?"


def shuffled(items):
    items = list(items)
    random.shuffle(items)
    return items


# --- servers -------------------------------------------------------------------------------

class Demo:
    """One statprobe-demo process with -stats: its first port (and last), and
    what it counted, read when it is stopped."""

    def __init__(self, programs, options=(), ports=1):
        argv = [programs.demo, "-port", "0", "-seconds", "1800", "-stats"] + list(options)
        if ports > 1:
            argv += ["-ports", str(ports)]
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip() if core.select.select([self.process.stdout], [], [], 15)[0] \
            else ""
        found = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)(?:-(\d+))?", line)
        if not found:
            self.process.kill()
            self.process.wait()
            raise RuntimeError(f"statprobe-demo did not start: {line!r}")
        self.port = int(found.group(1))
        self.last = int(found.group(2) or self.port)
        self.counted = None

    def stop(self):
        """What it counted: handshakes, stat-answered, ... as numbers."""
        if self.counted is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                _, err = self.process.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                _, err = self.process.communicate()
            found = re.search(r"^stats (.*)$", err or "", re.MULTILINE)
            self.counted = {key: int(value) for key, value in
                            (pair.split("=") for pair in found.group(1).split())} if found else {}
        return self.counted


class Exporter:
    """statprobe-exporter of one build on a free loopback port; its standard
    error is read away so that it never blocks on it."""

    def __init__(self, build, options=()):
        self.process = subprocess.Popen([build.exporter, "-listen", "127.0.0.1:0"] + list(options),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        ready = core.select.select([self.process.stderr], [], [], 15)[0]
        line = self.process.stderr.readline() if ready else ""
        found = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not found:
            self.process.kill()
            self.process.wait()
            raise RuntimeError(f"statprobe-exporter did not start: {line!r}")
        self.port = int(found.group(1))
        self.drain = threading.Thread(target=lambda: self.process.stderr.read(), daemon=True)
        self.drain.start()

    def descriptors(self):
        try:
            return len(os.listdir(f"/proc/{self.process.pid}/fd"))
        except OSError:
            return None

    def stop(self):
        """Its exit status (SIGTERM, then SIGKILL after 10 s)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.drain.join(timeout=5)
        return self.process.returncode


def http_get(port, path, headers=(), limit=HTTP_LIMIT_S):
    """One request on a connection of its own: (status or None, body, seconds)."""
    started = time.monotonic()
    head = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + "".join(
        f"{name}: {value}\r\n" for name, value in headers) + "\r\n"
    answer = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=limit) as client:
            client.sendall(head.encode())
            while time.monotonic() - started < limit:
                client.settimeout(max(0.01, limit - (time.monotonic() - started)))
                chunk = client.recv(65536)
                if not chunk:
                    break
                answer += chunk
    except OSError:
        pass
    seconds = time.monotonic() - started
    end = answer.find(b"\r\n\r\n")
    if end < 0 or not answer.startswith(b"HTTP/1.1 "):
        return None, b"", seconds
    return int(answer[9:12]), answer[end + 4:], seconds


class KeptAlive:
    """A kept-alive connection to the exporter that reads answers by Content-Length."""

    def __init__(self, port):
        self.port = port
        self.sock = None

    def ask(self, path, headers=()):
        """(status or None, body, seconds) of one request."""
        started = time.monotonic()
        try:
            if self.sock is None:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=HTTP_LIMIT_S)
                self.buffer = b""
            self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "".join(
                f"{name}: {value}\r\n" for name, value in headers) + "\r\n").encode())
            while True:
                end = self.buffer.find(b"\r\n\r\n")
                if end >= 0:
                    head = self.buffer[:end].decode("latin-1")
                    length = int(re.search(r"(?i)content-length: (\d+)", head).group(1))
                    if len(self.buffer) >= end + 4 + length:
                        body = self.buffer[end + 4:end + 4 + length]
                        self.buffer = self.buffer[end + 4 + length:]
                        return int(head[9:12]), body, time.monotonic() - started
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise OSError("closed")
                self.buffer += chunk
        except (OSError, AttributeError, ValueError):
            self.close()
            return None, b"", time.monotonic() - started

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None


def probe_protocol(status, body):
    """The protocol an exporter's /probe answer reports, "down" for probe_success 0, None for no answer."""
    if status is None:
        return None
    if status != 200 or b"\nprobe_success 1\n" not in b"\n" + body:
        return "down"
    found = re.search(rb'statprobe_info\{[^}]*protocol="([a-z_]+)"', body)
    return found.group(1).decode() if found else "up"


# --- DNS peers of the bench's own ---------------------------------------------------------------

TYPE_A, TYPE_AAAA = 1, 28


def parse_query(data):
    """(id, flags, question bytes, name, type) of a DNS query, or None."""
    if len(data) < 12:
        return None
    ident, flags, questions = struct.unpack(">HHH", data[:6])
    if questions != 1:
        return None
    at, labels = 12, []
    while at < len(data) and data[at] != 0:
        length = data[at]
        if length > 63:
            return None
        labels.append(data[at + 1:at + 1 + length].decode("ascii", "replace").lower())
        at += 1 + length
    if at + 5 > len(data):
        return None
    question = data[12:at + 5]
    qtype = struct.unpack(">H", data[at + 1:at + 3])[0]
    return ident, flags, question, ".".join(labels), qtype


def dns_reply(ident, question, records, flags=0x8580):
    """A reply to the question with the records (type, rdata), each for the question's name."""
    answers = b"".join(struct.pack(">HHHIH", 0xC00C, rtype, 1, 60, len(rdata)) + rdata for rtype, rdata in records)
    return struct.pack(">HHHHHH", ident, flags, 1, len(records), 0, 0) + question + answers


class LossyRelay:
    """A DNS relay on loopback in front of an upstream server that drops the
    first query of each question (name and type) and forwards every later
    one; the answers go back to whoever asked."""

    def __init__(self, upstream_port):
        self.client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.client.bind(("127.0.0.1", 0))
        self.client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.upstream.bind(("127.0.0.1", 0))
        self.upstream.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.upstream.connect(("127.0.0.1", upstream_port))
        self.port = self.client.getsockname()[1]
        self.seen, self.waiting = set(), {}
        self.next_id = 0
        self.dropped = self.forwarded = 0
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            ready, _, _ = core.select.select([self.client, self.upstream], [], [], 0.1)
            for sock in ready:
                try:
                    data, peer = sock.recvfrom(4096)
                except OSError:
                    continue
                if sock is self.client:
                    self.from_client(data, peer)
                elif len(data) >= 2 and struct.unpack(">H", data[:2])[0] in self.waiting:
                    ident, peer = self.waiting.pop(struct.unpack(">H", data[:2])[0])
                    self.client.sendto(struct.pack(">H", ident) + data[2:], peer)

    def from_client(self, data, peer):
        query = parse_query(data)
        if query is None:
            return
        key = (query[3], query[4])
        if key not in self.seen:
            self.seen.add(key)
            self.dropped += 1
            return
        self.next_id = (self.next_id + 1) & 0xFFFF
        self.waiting[self.next_id] = (query[0], peer)
        self.forwarded += 1
        self.upstream.send(struct.pack(">H", self.next_id) + data[2:])

    def close(self):
        self.running = False
        self.thread.join()
        self.client.close()
        self.upstream.close()


class HostileDns:
    """A DNS server on loopback that answers every A question 127.0.0.1, in
    one of three ways:

    - "aaaa-silent": the A answer at once, no answer to AAAA;
    - "qr-clear": first a datagram with the question's id and an A record of
      127.0.0.66 but the QR bit clear (a query, not an answer), then 50 ms
      later the true answer;
    - "aaaa-in-a": first an answer to the A question whose record is a AAAA
      (::ffff:127.0.0.66), then 50 ms later the true answer.

    Outside "aaaa-silent", AAAA and every other type get an empty answer at once."""

    def __init__(self, mode):
        self.mode = mode
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.port = self.sock.getsockname()[1]
        self.later = []  # (when, datagram, peer)
        self.queries = collections.Counter()
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            now = time.monotonic()
            for entry in [e for e in self.later if e[0] <= now]:
                self.later.remove(entry)
                self.sock.sendto(entry[1], entry[2])
            wait = min([e[0] for e in self.later], default=now + 0.05) - now
            ready, _, _ = core.select.select([self.sock], [], [], max(0.0, min(wait, 0.05)))
            if ready:
                try:
                    data, peer = self.sock.recvfrom(4096)
                except OSError:
                    continue
                self.answer(data, peer)

    def answer(self, data, peer):
        query = parse_query(data)
        if query is None:
            return
        ident, _, question, _, qtype = query
        self.queries[{TYPE_A: "A", TYPE_AAAA: "AAAA"}.get(qtype, str(qtype))] += 1
        true = dns_reply(ident, question, [(TYPE_A, socket.inet_aton("127.0.0.1"))])
        if qtype != TYPE_A:
            if self.mode != "aaaa-silent":
                self.sock.sendto(dns_reply(ident, question, []), peer)
            return
        if self.mode == "aaaa-silent":
            self.sock.sendto(true, peer)
            return
        if self.mode == "qr-clear":
            false = dns_reply(ident, question, [(TYPE_A, socket.inet_aton(FALSE_ADDRESS))], flags=0x0100)
        else:
            false = dns_reply(ident, question, [(TYPE_AAAA, socket.inet_pton(socket.AF_INET6, "::ffff:" + FALSE_ADDRESS))])
        self.sock.sendto(false, peer)
        self.later.append((time.monotonic() + 0.05, true, peer))

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class FalseAddressWatch:
    """TCP listeners and UDP sockets on 127.0.0.66 at the given ports: which
    ports anyone contacted there."""

    def __init__(self, ports):
        self.sockets, self.port_of = [], {}
        for port in ports:
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                sock = socket.socket(socket.AF_INET, kind)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                sock.bind((FALSE_ADDRESS, port))
                if kind == socket.SOCK_STREAM:
                    sock.listen(64)
                sock.setblocking(False)
                self.sockets.append(sock)
                self.port_of[sock] = port
        self.contacted = set()
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            ready, _, _ = core.select.select(self.sockets, [], [], 0.05)
            for sock in ready:
                try:
                    if sock.type == socket.SOCK_STREAM:
                        sock.accept()[0].close()
                    else:
                        sock.recvfrom(4096)
                    self.contacted.add(self.port_of[sock])
                except OSError:
                    pass

    def close(self):
        self.running = False
        self.thread.join()
        for sock in self.sockets:
            sock.close()


# --- judging ------------------------------------------------------------------------------------

def documents(run):
    out = []
    for line in run.text().splitlines():
        try:
            document = json.loads(line)
        except ValueError:
            continue
        if isinstance(document, dict):
            out.append(document)
    return out


def hung(run, bound_ms):
    return run.status == -9 and run.wall_ms >= bound_ms


def range_cell(values, show_zero="0"):
    """The worst of a list of counts, marked, with the range over the runs."""
    worst = max(values) if values else 0
    if worst == 0:
        return show_zero
    spread = f" ({min(values):,}–{worst:,})" if min(values) != worst else ""
    return f"**{worst:,}**{spread}"


def marked(value, bad):
    return f"**{value}**" if bad else f"{value}"


# --- the cases ----------------------------------------------------------------------------------

class Sharing:
    def __init__(self, builds, tools, runs, workdir):
        self.builds, self.tools, self.runs, self.workdir = builds, tools, runs, workdir

    def batch(self, build, args, kill_ms=BATCH_KILL_MS, prefix=()):
        return core.measure(self.tools, list(prefix) + [build.programs.batch] + list(args), self.workdir,
                            kill_after_ms=kill_ms)

    # Duplicate lines and many lines of few servers.

    def same_server_lines(self, state, lines_of, parallel, runs, ports):
        """Each build's batch on lines of demo servers with that query state:
        wrong answers a run, hung runs, and what its demo counted."""
        demos = {build.label: Demo(self.tools, ["-query-state", state], ports) for build in self.builds}
        results = {build.label: {"wrong": [], "hung": 0, "lines": 0} for build in self.builds}
        try:
            for round_number in range(runs):
                for build in shuffled(self.builds):
                    demo = demos[build.label]
                    lines = lines_of(demo)
                    listing = core.write_lines(os.path.join(self.workdir, "lines"), lines)
                    run = self.batch(build, ["-parallel", str(parallel), "-timeout", str(LINES_TIMEOUT_MS), listing])
                    right = sum(1 for d in documents(run)
                                if d.get("Protocol") == "minecraft_udp" and d.get("Name") == core.DEMO_NAME_MINECRAFT)
                    result = results[build.label]
                    result["wrong"].append(len(lines) - right)
                    result["hung"] += hung(run, BATCH_KILL_MS)
                    result["lines"] = len(lines)
        finally:
            for build in self.builds:
                results[build.label]["counts"] = demos[build.label].stop()
        return results

    def lines_of_few_servers(self):
        rows = []
        for state in ("address", "ip"):
            note(f"sharing: duplicate lines, query state {state}")
            duplicates = self.same_server_lines(state, lambda demo: [f"127.0.0.1:{demo.port}"] * 2, 64,
                                                DUPLICATE_RUNS if state == "address" else DUPLICATE_RUNS_IP, 1)
            rows.append((state, "duplicates", duplicates))
            note(f"sharing: {SPREAD_LINES} lines over {SPREAD_SERVERS} servers, query state {state}")
            spread = self.same_server_lines(
                state, lambda demo: [f"127.0.0.1:{demo.port + i % SPREAD_SERVERS}" for i in range(SPREAD_LINES)],
                SPREAD_PARALLEL, self.runs, SPREAD_SERVERS)
            rows.append((state, "spread", spread))
        print("#### Lines of the same servers\n")
        print(f"Demo servers that keep one Minecraft query challenge per client as the game's server does (a new "
              f"handshake replaces the client's earlier one; a stat request with an older token gets no reply; a "
              f"reply carries the latest handshake's session id); a client is an address and port "
              f"(`-query-state address`), or an address alone as behind a proxy (`-query-state ip`). "
              f"`statprobe-batch -timeout {LINES_TIMEOUT_MS}`: two lines of one server ({DUPLICATE_RUNS} runs, "
              f"{DUPLICATE_RUNS_IP} per address alone, `-parallel 64`), "
              f"and {SPREAD_LINES} lines over {SPREAD_SERVERS} servers at `-parallel {SPREAD_PARALLEL}` "
              f"({self.runs} runs). Right is `minecraft_udp` (the query's answer) for every line. The exchanges are "
              f"the demo's own counts over all runs, a run's share: handshakes, TCP connections, A2S_INFO "
              f"requests. Target: no wrong answer; one exchange for two detections of one server.\n")
        print("| lines | query state | build | wrong (of all lines) | worst run | runs with a wrong answer | hung "
              "| handshakes a run | stat requests refused a run | TCP connections a run | A2S_INFO a run |")
        print("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for state, what, results in rows:
            name = ("2 lines of one server" if what == "duplicates"
                    else f"{SPREAD_LINES} lines over {SPREAD_SERVERS} servers, `-parallel {SPREAD_PARALLEL}`")
            for build in self.builds:
                result = results[build.label]
                runs = len(result["wrong"])
                wrong = sum(result["wrong"])
                counts = result["counts"]
                share = lambda key: f"{counts[key] / runs:.2f}" if key in counts and runs else "n/a"
                wrong_text = f"{wrong:,} of {runs * result['lines']:,}"
                print(f"| {name} | `{state}` | {build.label} | {marked(wrong_text, wrong)} "
                      f"| {marked(max(result['wrong']), wrong)} "
                      f"| {marked(sum(1 for w in result['wrong'] if w), any(result['wrong']))} of {runs} "
                      f"| {marked(result['hung'], result['hung'])} | {share('handshakes')} | {share('stat-refused')} "
                      f"| {share('tcp-connections')} | {share('a2s-info')} |")
        print()

    # The exporter.

    def exporter_concurrent(self):
        note("sharing: exporter, concurrent probes of one server")
        rows = {}
        for build in shuffled(self.builds):
            demo = Demo(self.tools, ["-protocols", "minecraft_udp"])
            exporter = Exporter(build)
            seen = collections.Counter()
            try:
                path = f"/probe?target=127.0.0.1:{demo.port}"
                for _ in range(EXPORTER_ROUNDS):
                    answers = [None] * EXPORTER_BURST

                    def one(index):
                        answers[index] = probe_protocol(*http_get(
                            exporter.port, path, [("X-Prometheus-Scrape-Timeout-Seconds", "10")])[:2])

                    threads = [threading.Thread(target=one, args=(i,)) for i in range(EXPORTER_BURST)]
                    for thread in threads:
                        thread.start()
                    for thread in threads:
                        thread.join(HTTP_LIMIT_S + 5)
                    seen.update(answers)
            finally:
                status = exporter.stop()
                counts = demo.stop()
            rows[build.label] = (seen, counts, status)
        total = EXPORTER_BURST * EXPORTER_ROUNDS
        print("#### The exporter: concurrent probes of one server\n")
        print(f"{EXPORTER_BURST} concurrent `/probe?target=127.0.0.1:PORT` of one demo server that speaks the "
              f"Minecraft query alone (`-protocols minecraft_udp`, a challenge per client address and port), "
              f"{EXPORTER_ROUNDS} rounds, scrape limit 10 s, the exporter's defaults. Target: none down.\n")
        print("| build | down | answered other than `minecraft_udp` | no answer | handshakes a probe | exit status |")
        print("|---|---:|---:|---:|---:|---:|")
        for build in self.builds:
            seen, counts, status = rows[build.label]
            down = seen["down"]
            other = sum(n for k, n in seen.items() if k not in ("down", None, "minecraft_udp"))
            handshakes = f"{counts['handshakes'] / total:.2f}" if "handshakes" in counts else "n/a"
            print(f"| {build.label} | {marked(f'{down} of {total}', down)} | {marked(other, other)} "
                  f"| {marked(seen[None], seen[None])} | {handshakes} | {status} |")
        print()

    def exporter_budget(self):
        cases = (("scrape limit 1.5 s", 4, "", [("X-Prometheus-Scrape-Timeout-Seconds", "1.5")], 1.5),
                 ("`timeout=4000`, scrape limit 10 s", 2, "&timeout=4000",
                  [("X-Prometheus-Scrape-Timeout-Seconds", "10")], 4.0))
        rows = {}
        for build in shuffled(self.builds):
            note(f"sharing: exporter, probes of a UDP-silent server in a row ({build.label})")
            demo = Demo(self.tools, ["-fleet", "java-udp-filtered"])
            exporter = Exporter(build)
            try:
                for name, count, extra, headers, budget in cases:
                    client = KeptAlive(exporter.port)
                    probes = [client.ask(f"/probe?target=127.0.0.1:{demo.port}{extra}", headers) for _ in range(count)]
                    client.close()
                    rows[(build.label, name)] = [(probe_protocol(s, b), t) for s, b, t in probes]
            finally:
                exporter.stop()
                demo.stop()
        print("#### The exporter: probes of a UDP-silent server in a row\n")
        print("A demo port playing a Java server whose UDP is silent (`-fleet java-udp-filtered`: the answer is "
              "`minecraft_tcp`, after the query's time runs out), probed over one kept-alive connection, each probe "
              "right after the previous one. The budget is the scrape's limit, or with `timeout=4000` that "
              "operation limit. Target: the slowest at most the budget + 50 ms.\n")
        print("| case | build | probes | answered `minecraft_tcp` | slowest (s) | budget (s) | slowest / budget "
              "| over budget + 50 ms |")
        print("|---|---|---:|---:|---:|---:|---:|---:|")
        for name, count, _, _, budget in cases:
            for build in self.builds:
                probes = rows[(build.label, name)]
                slowest = max(t for _, t in probes)
                right = sum(1 for p, _ in probes if p == "minecraft_tcp")
                over = sum(1 for _, t in probes if t > budget + 0.05)
                print(f"| {name} | {build.label} | {count} | {marked(f'{right} of {count}', right != count)} "
                      f"| {marked(f'{slowest:.3f}', slowest > budget + 0.05)} | {budget:.1f} "
                      f"| {slowest / budget:.2f}× | {marked(over, over)} |")
        print()

    def exporter_abuse(self):
        rows = {}
        dead = Demo(self.tools, ["-fleet", "dead"])
        try:
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            try:
                long_list = ",".join(["minecraft_tcp"] * 500)
                cases = (("1,100 probes of a silent target, `timeout=86400000`, each client gone after 1 s",
                          f"/probe?target=127.0.0.1:{dead.port}&timeout=86400000", 1100, 0.001),
                         ("45 probes with `protocols=minecraft_tcp,…` ×500, each client gone after 1 s",
                          f"/probe?target=127.0.0.1:{dead.port}&protocols={long_list}", 45, 0.01))
                for name, path, count, spacing in cases:
                    for build in shuffled(self.builds):
                        note(f"sharing: exporter abuse, {count} requests ({build.label})")
                        rows[(name, build.label)] = self.abuse_case(build, path, count, spacing)
            finally:
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        finally:
            dead.stop()
        print("#### The exporter under abuse\n")
        print("`statprobe-exporter -parallel 4 -connections 16`; the target is a demo port playing a dead host (TCP "
              "connections complete and nothing comes back, UDP silent). The clients connect one after another "
              "and each closes 1 s after it connected. Every 100 ms meanwhile, and 1 s after the last one closed, "
              "`/-/healthy` and `/metrics` are asked on connections of their own (at most 1 s each) and the "
              "exporter's descriptors counted (five times 1 s after, 100 ms apart). Target: `/-/healthy` answered "
              "within 100 ms, during and after.\n")
        print("| case | build | `/-/healthy` during: answered, slowest (ms) | `/metrics` during | `/-/healthy` after "
              "| `/metrics` after | descriptors: peak during, after | exit status |")
        print("|---|---|---:|---:|---:|---:|---:|---:|")
        for name, _, _, _ in cases:
            for build in self.builds:
                r = rows[(name, build.label)]
                print(f"| {name} | {build.label} | {health_cell(r['healthy'])} | {health_cell(r['metrics'])} "
                      f"| {health_cell(r['healthy_after'])} | {health_cell(r['metrics_after'])} "
                      f"| {r['fds_peak']}, {r['fds_after']} | {r['status']} |")
        print()

    def abuse_case(self, build, path, count, spacing):
        exporter = Exporter(build, ["-parallel", "4", "-connections", "16"])
        samples = {"healthy": [], "metrics": [], "fds": []}
        done = threading.Event()

        def sample():
            while not done.is_set():
                tick = time.monotonic()
                for key, page in (("healthy", "/-/healthy"), ("metrics", "/metrics")):
                    status, _, seconds = http_get(exporter.port, page, limit=1)
                    samples[key].append(seconds if status == 200 else None)
                samples["fds"].append(exporter.descriptors())
                done.wait(max(0.0, 0.1 - (time.monotonic() - tick)))

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        try:
            request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "X-Prometheus-Scrape-Timeout-Seconds: 86400\r\n\r\n").encode()
            clients_for(exporter.port, request, count, spacing, 1.0)
            done.set()
            sampler.join(10)
            time.sleep(1)
            after = {"healthy": [], "metrics": []}
            for _ in range(5):
                for key, page in (("healthy", "/-/healthy"), ("metrics", "/metrics")):
                    status, _, seconds = http_get(exporter.port, page, limit=1)
                    after[key].append(seconds if status == 200 else None)
                time.sleep(0.1)
            fds_after = exporter.descriptors()
        finally:
            done.set()
            status = exporter.stop()
        fds = [n for n in samples["fds"] if n is not None]
        return {"healthy": samples["healthy"], "metrics": samples["metrics"], "healthy_after": after["healthy"],
                "metrics_after": after["metrics"], "fds_peak": max(fds) if fds else "n/a",
                "fds_after": fds_after if fds_after is not None else "gone", "status": status}

    # The resolver.

    def names(self):
        if not self.tools.dnsmasq:
            print("#### Names\n\ndnsmasq is not installed: left out.\n")
            return
        fleet = core.Fleet(self.tools, NAMES)
        dns = None
        lossy, burst = {}, {}
        try:
            dns = core.Dnsmasq(self.tools.dnsmasq)
            names = [f"n{i}.test:{p}" for i, p in enumerate(fleet.ports)]
            expected = fleet.expected(names)
            few = names[:LOSSY_NAMES]
            few_expected = {t: expected[t] for t in few}
            few_listing = core.write_lines(os.path.join(self.workdir, "lossy_names"), few)
            listing = core.write_lines(os.path.join(self.workdir, "names"), names)
            for round_number in range(self.runs):
                note(f"sharing: names, round {round_number + 1} of {self.runs}")
                for build in shuffled(self.builds):
                    relay = LossyRelay(dns.port)
                    try:
                        run = self.batch(build, ["-dns", f"127.0.0.1:{relay.port}", "-timeout", "2000", few_listing],
                                         kill_ms=60000)
                    finally:
                        relay.close()
                    lossy.setdefault(build.label, []).append((name_verdict(run, few_expected), relay.dropped,
                                                              hung(run, 60000)))
                    for parallel in shuffled(BURST_PARALLEL):
                        run = self.batch(build, ["-dns", f"127.0.0.1:{dns.port}", "-parallel", str(parallel),
                                                 "-timeout", "1000", listing], kill_ms=60000)
                        burst.setdefault((build.label, parallel), []).append((name_verdict(run, expected),
                                                                              hung(run, 60000)))
        finally:
            if dns:
                dns.close()
            fleet.close()
        print("#### Names: a lossy resolver and a burst\n")
        print(f"Names `nN.test:PORT` of demo ports that answer everything, each name its own port; a loopback dnsmasq "
              f"(`--address=/test/127.0.0.1 --local=/test/`). The lossy resolver is a relay of the bench's own in "
              f"front of it that drops the first query of each question (name and type) and forwards the rest: "
              f"{LOSSY_NAMES:,} names, `statprobe-batch -dns RELAY -timeout 2000`. The burst is {NAMES:,} names "
              f"straight to dnsmasq at `-parallel` {', '.join(f'{p:,}' for p in BURST_PARALLEL)}, `-timeout 1000`. "
              f"{self.runs} runs each. False: a target reported failed (its server answers); wrong: another "
              f"answer than `minecraft_udp`. Target: no false failure in any run.\n")
        print("| case | build | false failures a run | wrong answers a run | hung | what the false ones got (worst run) |")
        print("|---|---|---:|---:|---:|---|")
        for build in self.builds:
            results = lossy[build.label]
            falses = [v[0] for v, _, _ in results]
            print(f"| {LOSSY_NAMES:,} names, the first query of each question lost | {build.label} "
                  f"| {runs_cell(falses)} | {runs_cell([v[1] for v, _, _ in results])} "
                  f"| {sum(h for _, _, h in results)} | {reasons_cell(results)} |")
        for parallel in BURST_PARALLEL:
            for build in self.builds:
                results = burst[(build.label, parallel)]
                falses = [v[0] for v, _ in results]
                print(f"| {NAMES:,} names at `-parallel {parallel:,}` | {build.label} | {runs_cell(falses)} "
                      f"| {runs_cell([v[1] for v, _ in results])} | {sum(h for _, h in results)} "
                      f"| {reasons_cell(results)} |")
        print()

    def hostile_dns(self, isolated):
        if not isolated:
            print("#### A hostile DNS server\n\nNo network namespace with only loopback could be had "
                  "(`unshare --net`, as root, and `ip`): left out, so that no name can reach the machine's own "
                  "resolver.\n")
            return
        fleet = core.Fleet(self.tools, HOSTILE_NAMES)
        watch = FalseAddressWatch(fleet.ports)
        rows = {}
        try:
            names = [f"h{i}.test:{p}" for i, p in enumerate(fleet.ports)]
            listing = core.write_lines(os.path.join(self.workdir, "hostile_names"), names)
            for round_number in range(self.runs):
                note(f"sharing: hostile DNS, round {round_number + 1} of {self.runs}")
                for mode in shuffled(("aaaa-silent", "qr-clear", "aaaa-in-a")):
                    for build in shuffled(self.builds):
                        dns = HostileDns(mode)
                        watch.contacted.clear()
                        try:
                            run = self.batch(build, ["-dns", f"127.0.0.1:{dns.port}", "-timeout", "1000", listing])
                        finally:
                            dns.close()
                        time.sleep(0.06)  # a datagram sent last reaches the watch
                        got = {d.get("Target"): d for d in documents(run)}
                        false = 0
                        for name, port in zip(names, fleet.ports):
                            document = got.get(name)
                            if document is None or "Protocol" not in document or port in watch.contacted:
                                false += 1
                        rows.setdefault((mode, build.label), []).append(
                            (false, len(watch.contacted), hung(run, BATCH_KILL_MS), dict(dns.queries),
                             next((d.get("Error") for d in got.values() if "Error" in d), "")))
        finally:
            watch.close()
            fleet.close()
        print("#### A hostile DNS server\n")
        print(f"{HOSTILE_NAMES} names `hN.test:PORT`, each of a demo port on 127.0.0.1 that answers everything, "
              f"through a DNS server of the bench's own (`statprobe-batch -dns … -timeout 1000`), in a network "
              f"namespace with only loopback. Cases: A answered at once and AAAA never; a datagram with the query's "
              f"id and the QR bit clear (a query, not an answer) giving {FALSE_ADDRESS}, 50 ms before the true "
              f"answer 127.0.0.1; an answer to the A question holding a AAAA record (::ffff:{FALSE_ADDRESS}), 50 ms "
              f"before the true one. Sockets on {FALSE_ADDRESS} at the same ports count any contact. False: a "
              f"target that failed or was contacted at {FALSE_ADDRESS}. {self.runs} runs each. Target: none.\n")
        print(f"| case | build | false answers a run (of {HOSTILE_NAMES}) | ports contacted at {FALSE_ADDRESS} "
              f"| hung | queries (last run) | an error (last run) |")
        print("|---|---|---:|---:|---:|---|---|")
        names_of = {"aaaa-silent": "A answered, AAAA silent", "qr-clear": "QR clear, 50 ms early",
                    "aaaa-in-a": "AAAA in an A reply, 50 ms early"}
        for mode in ("aaaa-silent", "qr-clear", "aaaa-in-a"):
            for build in self.builds:
                results = rows[(mode, build.label)]
                queries = ", ".join(f"{k} {v}" for k, v in sorted(results[-1][3].items()))
                error = results[-1][4]
                print(f"| {names_of[mode]} | {build.label} | {runs_cell([r[0] for r in results])} "
                      f"| {runs_cell([r[1] for r in results])} | {sum(r[2] for r in results)} | {queries} "
                      f"| {('`' + json.dumps(error[:100]) + '`') if error else ''} |")
        print()

    # Memory limits with threads.

    def address_space(self):
        if not self.tools.prlimit:
            print("#### Memory limits with threads\n\nprlimit is not installed: left out.\n")
            return
        fleet = core.Fleet(self.tools, core.LIMITS_TARGETS, kinds="mixed")
        rows = collections.defaultdict(list)
        try:
            targets = [f"127.0.0.1:{p}" for p in sorted(fleet.ports)]
            expected = fleet.expected(targets)
            listing = core.write_lines(os.path.join(self.workdir, "small"), targets)
            jobs = [(mb, threads, self.runs) for mb in AS_LIMITS_MB for threads in AS_THREADS]
            jobs.append((AS_ONE_THREAD_MB, 1, AS_ONE_THREAD_RUNS))
            plan = [(mb, threads, build) for mb, threads, runs in jobs for build in self.builds for _ in range(runs)]
            note(f"sharing: memory limits, {len(plan)} runs")
            for mb, threads, build in shuffled(plan):
                if threads > 1 and not build.programs.batch_has("threads"):
                    continue
                args = (["-threads", str(threads)] if threads > 1 else []) + ["-timeout", str(core.LIMITS_TIMEOUT_MS),
                                                                            listing]
                run = self.batch(build, args, kill_ms=AS_KILL_MS,
                                 prefix=[self.tools.prlimit, f"--as={mb * 1000 * 1000}"])
                rows[(mb, threads, build.label)].append((run.status, hung(run, AS_KILL_MS),
                                                         core.judge_lines(run.out, expected).wrong, run.error_line))
        finally:
            fleet.close()
        print("#### Memory limits with threads\n")
        print(f"{core.LIMITS_TARGETS} targets of a mixed fleet, `statprobe-batch -timeout {core.LIMITS_TIMEOUT_MS}` "
              f"under `prlimit --as` (MB of 10^6 bytes) with `-threads`; {self.runs} runs of each, and {AS_ONE_THREAD_RUNS} at "
              f"{AS_ONE_THREAD_MB} MB on one thread. An abort is SIGABRT (status 134 from a shell); a run still "
              f"going after {AS_KILL_MS // 1000} s is killed and counted as hung. Target: no abort, no hang.\n")
        print("| limit | threads | build | aborted | hung | exit statuses | wrong answers (worst run) "
              "| first line of standard error (of a run that did not end with 0 or 1) |")
        print("|---:|---:|---|---:|---:|---|---:|---|")
        for mb, threads, runs in jobs:
            for build in self.builds:
                results = rows.get((mb, threads, build.label))
                if not results:
                    print(f"| {mb} MB | {threads} | {build.label} | | | no `-threads` | | |")
                    continue
                aborted = sum(1 for s, _, _, _ in results if s in (-6, 134))
                hangs = sum(1 for _, h, _, _ in results if h)
                statuses = ", ".join(str(s) for s in sorted({s for s, _, _, _ in results}))
                failed = next((line for s, _, _, line in results if s not in (0, 1) and line), "")
                worst = max(w for _, _, w, _ in results)
                print(f"| {mb} MB | {threads} | {build.label} | {marked(f'{aborted} of {len(results)}', aborted)} "
                      f"| {marked(f'{hangs} of {len(results)}', hangs)} | {statuses} | {marked(worst, worst)} "
                      f"| {('`' + json.dumps(failed[:100]) + '`') if failed else ''} |")
        print()


def clients_for(port, request, count, spacing, life):
    """count connections to the port, one every `spacing` seconds, each sending the request once it is
    connected, reading whatever comes, and closed `life` seconds after it was opened."""
    selector = selectors.DefaultSelector()
    opened = []  # (close time, socket)
    started = time.monotonic()
    made = 0
    try:
        while made < count or opened:
            now = time.monotonic()
            while made < count and now >= started + made * spacing:
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setblocking(False)
                sock.connect_ex(("127.0.0.1", port))
                selector.register(sock, selectors.EVENT_WRITE, [request])
                opened.append((now + life, sock))
                made += 1
            for closing in [entry for entry in opened if entry[0] <= now]:
                opened.remove(closing)
                if closing[1] in selector.get_map():
                    selector.unregister(closing[1])
                closing[1].close()
            if not opened:
                continue
            for key, events in selector.select(timeout=0.005):
                sock, pending = key.fileobj, key.data
                try:
                    if events & selectors.EVENT_WRITE and pending:
                        sent = sock.send(pending[0])
                        pending[0] = pending[0][sent:]
                        if not pending[0]:
                            pending.clear()
                            selector.modify(sock, selectors.EVENT_READ, pending)
                    elif events & selectors.EVENT_READ and not sock.recv(65536):
                        selector.unregister(sock)  # the exporter closed it: only its close is left
                except OSError:
                    try:
                        selector.unregister(sock)
                    except (KeyError, ValueError):
                        pass
    finally:
        for _, sock in opened:
            sock.close()
        selector.close()


def health_cell(samples):
    answered = [s for s in samples if s is not None]
    if not samples:
        return "n/a"
    if not answered:
        return f"**none of {len(samples)}**"
    slowest = max(answered) * 1000
    cell = f"{len(answered)} of {len(samples)}, {slowest:.0f}"
    return f"**{cell}**" if len(answered) != len(samples) or slowest > 100 else cell


def name_verdict(run, expected):
    """(false failures, wrong answers, the false ones' reasons) of a run of named targets."""
    got = {}
    for document in documents(run):
        target = document.get("Target")
        if target in expected and target not in got:
            got[target] = document
    false, wrong, reasons = 0, 0, collections.Counter()
    for target, (kind, truth) in expected.items():
        document = got.get(target)
        if document is None or "Protocol" not in document:
            false += 1
            reasons["no result" if document is None
                    else re.sub(r"NAME:\d+", "NAME:PORT", core.shown_answer(("error", str(document.get("Error", "")))))] += 1
        elif (document.get("Protocol"), document.get("Name")) != truth:
            wrong += 1
    return false, wrong, reasons


def runs_cell(values):
    """Each run's count, marked when any is not 0."""
    text = ", ".join(f"{v:,}" for v in values)
    return f"**{text}**" if any(values) else text


def reasons_cell(results):
    worst = max((r[0] for r in results), key=lambda verdict: verdict[0])
    return "; ".join(f"{reason} × {n:,}" for reason, n in worst[2].most_common(2))


def isolated_run(options):
    """The section's tables from a copy of bench.py run in a network
    namespace of its own with only loopback; None when none can be had."""
    environment = dict(os.environ, STATPROBE_BENCH_ISOLATED="1")
    inner = [core.sys.executable, os.path.join(core.HERE, "bench.py"), "--build", options.build, "--only", "sharing",
             "--many-runs", str(options.many_runs)] + (["--baseline", options.baseline] if options.baseline else [])
    try:
        done = subprocess.run(["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + inner,
                              env=environment, stdout=subprocess.PIPE, text=True, timeout=1800)
    except (OSError, subprocess.TimeoutExpired) as failure:
        note(f"sharing: {failure}")
        return None
    if done.returncode != 0:
        note(f"sharing: the isolated run ended with {done.returncode}")
        return None
    return done.stdout


def sharing(options, workdir):
    if os.environ.get("STATPROBE_BENCH_ISOLATED") != "1":
        isolated = isolated_run(options)
        if isolated is not None:
            print(isolated, end="")
            return
    isolated = os.environ.get("STATPROBE_BENCH_ISOLATED") == "1"
    builds = ([Build("old", options.baseline)] if options.baseline else []) + [Build("new", options.build)]
    tools = builds[-1].programs  # run_measured and the demo: the current build's
    print("### Probes never harm each other\n")
    print("Builds: " + "; ".join(f"{b.label} (`{b.programs.build}`)" for b in builds) + ". Every server is the "
          f"current build's `statprobe-demo`, dnsmasq or a peer of the bench's own, on loopback"
          + (", all in a network namespace with only loopback" if isolated else "") + ".\n")
    missing = [b.label for b in builds if not b.programs.batch or not b.exporter]
    if missing:
        print(f"Without `statprobe-batch` or `statprobe-exporter`: {', '.join(missing)}; left out.\n")
        return
    cases = Sharing(builds, tools, options.many_runs, workdir)
    for case in (cases.lines_of_few_servers, cases.exporter_concurrent, cases.exporter_budget, cases.exporter_abuse,
                 cases.names, lambda: cases.hostile_dns(isolated), cases.address_space):
        started = time.monotonic()
        case()
        core.sys.stdout.flush()
        note(f"sharing: a case done in {time.monotonic() - started:.0f} s")
