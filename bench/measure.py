#!/usr/bin/env python3
"""Side-by-side measurements against the demo server on loopback.

Each command runs RUNS times; wall time is measured around spawn and exit,
peak memory is the child's maximum resident set size as the kernel reports
it (what /usr/bin/time -v shows). Prints one Markdown table.
Usage: measure.py STATPROBE DEMO GAMEDIG_DIR [RUNS]
"""
import os, re, shutil, statistics, subprocess, sys, time

statprobe, demo, gamedig_dir = sys.argv[1:4]
runs = int(sys.argv[4]) if len(sys.argv) > 4 else 25


def start_demo(protocols):
    process = subprocess.Popen([demo, "-port", "0", "-seconds", "300", "-protocols", protocols],
                               stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    return process, int(re.search(r":(\d+)$", line.strip()).group(1))


def measure(argv):
    """Median wall time in ms and median peak memory in MB."""
    walls, peaks = [], []
    with open(os.devnull, "wb") as null:
        for _ in range(runs):
            start = time.perf_counter()
            pid = os.posix_spawnp(argv[0], argv, os.environ,
                                  file_actions=[(os.POSIX_SPAWN_DUP2, null.fileno(), 1),
                                                (os.POSIX_SPAWN_DUP2, null.fileno(), 2)])
            _, status, _ = os.wait4(pid, 0)
            walls.append((time.perf_counter() - start) * 1000)
            if os.waitstatus_to_exitcode(status) not in (0, 2):
                raise SystemExit(f"{argv} exited with {status}")
            # A child spawned from this large process inherits its peak in the
            # kernel's count, so memory is taken by /usr/bin/time in a run of its own.
            timed = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=null, stderr=subprocess.PIPE, text=True)
            peaks.append(int(timed.stderr.strip().splitlines()[-1]) / 1024)
    return statistics.median(walls), statistics.median(peaks)


def instructions(argv):
    if shutil.which("valgrind") is None:
        return None
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                         capture_output=True, text=True).stderr
    match = re.search(r"Collected : (\d+)", out)
    return int(match.group(1)) if match else None


demo_all, port = start_demo("source,minecraft_udp,minecraft_tcp")
address = f"127.0.0.1:{port}"
probe = [statprobe, "-ip", "127.0.0.1", "-port", str(port), "-timeout", "500"]
rows = [("statprobe, all three protocols", measure(probe))]
if shutil.which("quakestat"):
    rows.append(("qstat -a2s", measure(["quakestat", "-a2s", address])))
    rows.append(("qstat -gs4", measure(["quakestat", "-gs4", address])))
gamedig = os.path.abspath(os.path.join(gamedig_dir, "node_modules", ".bin", "gamedig"))
if os.path.exists(gamedig):
    for kind in ("protocol-valve", "protocol-gamespy3", "protocol-minecraftvanilla"):
        rows.append((f"gamedig {kind}", measure([gamedig, "--type", kind, "--host", "127.0.0.1", "--port", str(port),
                                                 "--givenPortOnly"])))
count = instructions(probe)
demo_all.terminate()

silent, silent_port = start_demo("none")
limit = 50
idle = measure([statprobe, "-ip", "127.0.0.1", "-port", str(silent_port), "-timeout", str(limit)])
silent.terminate()

base_wall, base_peak = rows[0][1]
print(f"Medians of {runs} runs on {os.cpu_count()} cores.\n")
print("| command | wall time (ms) | peak memory (MB) | wall vs statprobe | memory vs statprobe |")
print("|---|---:|---:|---:|---:|")
for name, (wall, peak) in rows:
    print(f"| {name} | {wall:.2f} | {peak:.2f} | {wall / base_wall:.2f}x | {peak / base_peak:.2f}x |")
print(f"| statprobe, nothing answers, -timeout {limit} | {idle[0]:.2f} | {idle[1]:.2f} | | |")
print()
print(f"Instructions for one detection (callgrind): {count if count is not None else 'valgrind not installed'}")
