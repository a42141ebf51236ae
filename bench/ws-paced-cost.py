#!/usr/bin/python3
"""What one payload of a paced stream costs bsk-run's WebSocket channel.

bsk-run serves one ws channel from its standard input; C clients (Python's
websockets, one asyncio thread) read every message. After a warm-up payload,
P payloads of S bytes go in one at a time at R per second, so that every
client is idle when the next one arrives: the case of a quiet channel, whose
messages each leave alone. Over those P payloads, per payload:

  faults   minor page faults of the whole bsk-run process
  CPU us   CPU time of all its threads (the sum of /proc/PID/task/*/schedstat)
  cswitch  voluntary context switches of all its threads

Page faults and context switches are counts, not times: they hold still on a
busy machine where the CPU figure does not. With several --build values the
builds alternate within every round, so each is measured beside the others.
--wrap runs bsk-run under another program, such as
"valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.%p" for instruction
counts (then the time figures are valgrind's, not bsk-run's).

    bench/ws-paced-cost.py --build build/release [--build OTHER ...]
                           [--rounds 3] [--clients 16] [--payloads 2000]
                           [--rate 500] [--size 160] [--wrap CMD]
"""

import argparse
import asyncio
import json
import os
import shlex
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import websockets

DEADLINE = 60.0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def plugin_path(build):
    return os.path.join(build, "libbrellin-sink-socket.so.0")


def process_figures(pid):
    """(minor faults, CPU ns of all threads, voluntary context switches)."""
    with open(f"/proc/{pid}/stat") as stat:
        faults = int(stat.read().rsplit(")", 1)[1].split()[7])
    cpu = switches = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as schedstat:
                cpu += int(schedstat.read().split()[0])
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches"):
                        switches += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return faults, cpu, switches


def serving_pid(pid):
    """bsk-run's PID: the wrapper's last descendant when bsk-run is wrapped."""
    while True:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as children:
                found = children.read().split()
        except FileNotFoundError:
            return pid
        if not found:
            return pid
        pid = int(found[-1])


class Readers:
    """C clients on one asyncio thread, each counting the messages it gets."""

    def __init__(self, port, clients):
        self.port, self.clients = port, clients
        self.counts = [0] * clients
        self.connected = threading.Event()
        self.failure = None
        self.thread = threading.Thread(target=lambda: asyncio.run(self.run()), daemon=True)

    async def run(self):
        try:
            url = f"ws://127.0.0.1:{self.port}"
            connections = [await websockets.connect(url, compression=None, max_queue=None)
                           for _ in range(self.clients)]
            self.connected.set()
            await asyncio.gather(*[self.read(i, c) for i, c in enumerate(connections)])
        except Exception as error:  # reported by the main thread
            self.failure = error
            self.connected.set()

    async def read(self, index, connection):
        async for _ in connection:
            self.counts[index] += 1

    def least(self):
        return min(self.counts)


def wait_until(done, what):
    deadline = time.monotonic() + DEADLINE
    while not done():
        if time.monotonic() > deadline:
            sys.exit(f"ws-paced-cost: timed out waiting for {what}")
        time.sleep(0.005)


def measure(build, args, directory):
    port = free_port()
    config = os.path.join(directory, f"ws-{port}.json")
    with open(config, "w") as file:
        json.dump({"channels": {"w": {"bind_address": f"ws://127.0.0.1:{port}"}}}, file)
    command = shlex.split(args.wrap) + [
        os.path.join(build, "bsk-run"), "-p", plugin_path(build), "-c", config, "-i", "-"]
    server = subprocess.Popen(command, stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return server.poll() is not None
        wait_until(listening, "the ws channel to listen")
        if server.poll() is not None:
            sys.exit(f"ws-paced-cost: bsk-run exited with {server.returncode}")
        readers = Readers(port, args.clients)
        readers.thread.start()
        readers.connected.wait(DEADLINE)
        if readers.failure:
            sys.exit(f"ws-paced-cost: client: {readers.failure}")
        pid = serving_pid(server.pid)

        def send(line):
            server.stdin.write(line)
            server.stdin.flush()
        send(b"warm\n")
        wait_until(lambda: readers.least() >= 1, "the warm-up payload")
        line = b"x" * (args.size - 1) + b"\n"
        before = process_figures(pid)
        start = time.monotonic()
        for sent in range(args.payloads):
            delay = start + sent / args.rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            send(line)
        wait_until(lambda: readers.least() >= args.payloads + 1, "every payload")
        after = process_figures(pid)
    finally:
        server.terminate()
        server.wait()
    faults, cpu, switches = (b - a for a, b in zip(before, after))
    return faults / args.payloads, cpu / 1e3 / args.payloads, switches / args.payloads


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--payloads", type=int, default=2000)
    parser.add_argument("--rate", type=float, default=500)
    parser.add_argument("--size", type=int, default=160)
    parser.add_argument("--wrap", default="")
    args = parser.parse_args()
    if min(args.rounds, args.clients, args.payloads, args.size - 1) < 1 or args.rate <= 0:
        parser.error("--rounds, --clients, --payloads and --rate must be above 0, --size above 1")
    for build in args.build:
        for needed in (os.path.join(build, "bsk-run"), plugin_path(build)):
            if not os.path.exists(needed):
                parser.error(f"{needed}: no such file (build it first)")

    runs = {build: [] for build in args.build}
    with tempfile.TemporaryDirectory(prefix="bsk-paced-") as directory:
        for _ in range(args.rounds):
            for build in args.build:
                runs[build].append(measure(build, args, directory))
                print(f"ws-paced-cost: {build}: {runs[build][-1]}", file=sys.stderr)

    print(f"{args.payloads} payloads of {args.size} B at {args.rate:g}/s to {args.clients} "
          f"clients, per payload, medians of {args.rounds} rounds (min-max):\n")
    print("| build | faults | CPU us | cswitch |\n|---|---:|---:|---:|")
    for build, results in runs.items():
        cells = []
        for figures in zip(*results):
            cells.append(f"{statistics.median(figures):.2f} "
                         f"({min(figures):.2f}-{max(figures):.2f})")
        print(f"| {build} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
