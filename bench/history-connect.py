#!/usr/bin/python3
"""Many clients connecting to a channel with a full history, timed.

bsk-run serves one channel (tcp or ws) with `history` set; this program fills
the history by writing numbered payloads to bsk-run's standard input, waits
until one probe client has received all of them (so that the input is read
through), and then connects --clients clients at once, spread over --procs
forked reader processes (each with its own epoll loop). The figure is the time
from the first connect until every client holds the whole history, each
client's stream checked by its length and by its last payload's number;
beside it the server's CPU (every thread, from /proc/PID/task/*/schedstat)
over that window and its peak RSS (VmHWM) before and after.

WebSocket clients do their own HTTP Upgrade (no extensions); a frame of a
512 B payload is 516 bytes on the wire. The channel admits at most 16
unfinished handshakes from one address, so each reader keeps a few in
flight at once (--in-flight, over all readers; 4 by default, under the
ws listener's accept backlog of 5, past which the kernel drops a SYN and the
client tries again a second later).

    bench/history-connect.py                              # ws and tcp, 3 rounds
    bench/history-connect.py --transports tcp --rounds 1 --clients 100
    taskset -c 8-14 bench/history-connect.py --server-cpus 8,9 --client-cpus 10-14
"""

import argparse
import base64
import json
import os
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def cpu_seconds(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                total += int(stat.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def payload(number, size):
    return f"{number:012d} ".encode() + b"x" * (size - 14) + b"\n"


def frame_bytes(transport, size):
    """Bytes on the wire of one payload of `size` bytes (line end included)."""
    if transport == "tcp":
        return size
    return size + (2 if size < 126 else 4 if size < 65536 else 10)


def upgrade_request():
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
            f"Sec-WebSocket-Version: 13\r\n\r\n").encode()


class Reader:
    """`count` clients of one process: connects them, reads them all from one
    epoll loop, and notes when each has `expected` bytes after its handshake."""

    def __init__(self, transport, port, count, expected, last_payload, in_flight):
        self.transport, self.port, self.count = transport, port, count
        self.expected, self.last_payload, self.in_flight = expected, last_payload, in_flight
        self.poll = select.epoll()
        self.clients = {}  # fd: [socket, state, bytes, tail]
        self.done_at, self.errors, self.connected = [], [], 0
        self.buffer = bytearray(1 << 20)

    def connect_one(self):
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        client.connect(("127.0.0.1", self.port))
        state = "data"
        if self.transport == "ws":
            client.sendall(upgrade_request())
            state = b""
        client.setblocking(False)
        self.clients[client.fileno()] = [client, state, 0, b""]
        self.poll.register(client.fileno(), select.EPOLLIN)
        self.connected += 1

    def handshaking(self):
        return sum(1 for c in self.clients.values() if c[1] != "data")

    def take(self, entry, n):
        """Counts `n` bytes just read into the buffer, keeping only the tail."""
        data = memoryview(self.buffer)[:n]
        if entry[1] != "data":
            entry[1] += bytes(data)
            end = entry[1].find(b"\r\n\r\n")
            if end < 0:
                return
            if not entry[1].startswith(b"HTTP/1.1 101"):
                raise RuntimeError(entry[1][:200].decode(errors="replace"))
            data, entry[1] = memoryview(entry[1][end + 4:]), "data"
        keep = len(self.last_payload)
        entry[2] += len(data)
        entry[3] = (entry[3] + bytes(data[max(0, len(data) - keep):]))[-keep:]

    def finish(self, fd, entry):
        self.poll.unregister(fd)
        if entry[2] != self.expected or entry[3] != self.last_payload:
            self.errors.append(f"client got {entry[2]} bytes of {self.expected}")
        self.done_at.append(time.monotonic())
        entry[0].close()
        del self.clients[fd]

    def run(self, deadline):
        while (self.connected < self.count or self.clients) and time.monotonic() < deadline:
            while self.connected < self.count and self.handshaking() < self.in_flight:
                self.connect_one()
            for fd, _ in self.poll.poll(0.05):
                entry = self.clients[fd]
                try:
                    n = entry[0].recv_into(self.buffer)
                except BlockingIOError:
                    continue
                if n == 0:
                    self.errors.append(f"closed after {entry[2]} bytes")
                    self.poll.unregister(fd)
                    del self.clients[fd]
                    continue
                self.take(entry, n)
                if entry[1] == "data" and entry[2] >= self.expected:
                    self.finish(fd, entry)
        if self.clients or self.connected < self.count:
            self.errors.append(f"{len(self.clients) + self.count - self.connected} clients "
                               "short at the deadline")


def reader_process(options, transport, port, count, expected, last_payload, go, report):
    """Forked: waits for the start, runs one Reader, writes its results."""
    if options.client_cpus:
        os.sched_setaffinity(0, cpu_list(options.client_cpus))
    os.read(go, 1)
    in_flight = max(1, options.in_flight // options.procs)
    reader = Reader(transport, port, count, expected, last_payload, in_flight)
    try:
        reader.run(time.monotonic() + options.timeout)
    except Exception as error:  # reported, so that the parent fails the run
        reader.errors.append(repr(error))
    os.write(report, (json.dumps({"done_at": reader.done_at, "errors": reader.errors[:5]}) +
                      "\n").encode())
    os._exit(0)


class Run:
    def __init__(self, options, transport):
        self.options, self.transport = options, transport
        self.dir = tempfile.mkdtemp(prefix="bsk-history-")
        self.port = free_port()
        scheme = "ws" if transport == "ws" else "tcp"
        channel = {"bind_address": f"{scheme}://127.0.0.1:{self.port}",
                   "history": options.payloads, "history_bytes": options.history_bytes,
                   # the history counts against each new client's queue limit
                   "client_queue_limit": 2 * options.history_bytes}
        if transport == "ws":
            channel["max_connections"] = options.clients + 16
            channel["max_connections_per_address"] = options.clients + 16
        self.config = os.path.join(self.dir, "history.json")
        with open(self.config, "w") as out:
            json.dump({"channels": {"feed": channel}}, out)

    def start(self):
        command = [os.path.join(self.options.build, "bsk-run"), "-c", self.config, "-C", "feed",
                   "-i", "-"]
        if self.options.server_cpus:
            command = ["taskset", "-c", self.options.server_cpus] + command
        self.log = open(os.path.join(self.dir, "bsk-run.log"), "w+")
        self.server = subprocess.Popen(command, stdin=subprocess.PIPE, stderr=self.log,
                                       stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                return
            except ConnectionRefusedError:
                time.sleep(0.01)
        raise RuntimeError("bsk-run did not listen")

    def fill(self):
        """Writes the history, then reads it through one probe client."""
        size, count = self.options.size, self.options.payloads
        started = time.monotonic()
        for first in range(0, count, 1000):
            self.server.stdin.write(b"".join(payload(n, size)
                                             for n in range(first, min(count, first + 1000))))
        self.server.stdin.flush()
        probe = Reader(self.transport, self.port, 1, self.expected(), self.last(), 1)
        probe.run(time.monotonic() + 60)
        if probe.errors:
            raise RuntimeError("probe: " + "; ".join(probe.errors))
        return time.monotonic() - started

    def expected(self):
        return self.options.payloads * frame_bytes(self.transport, self.options.size)

    def last(self):
        return payload(self.options.payloads - 1, self.options.size)

    def connect_all(self):
        options, pid = self.options, self.server.pid
        go_read, go_write = os.pipe()
        report_read, report_write = os.pipe()
        children = []
        for i in range(options.procs):
            share = options.clients // options.procs + (i < options.clients % options.procs)
            child = os.fork()
            if child == 0:
                reader_process(options, self.transport, self.port, share, self.expected(),
                               self.last(), go_read, report_write)
            children.append(child)
        os.close(report_write)
        rss_before, cpu_before = status_kib(pid, "VmRSS"), cpu_seconds(pid)
        peak_rss = rss_before
        started = time.monotonic()
        os.write(go_write, b"x" * options.procs)
        reports, text = [], b""
        while len(reports) < options.procs:
            ready, _, _ = select.select([report_read], [], [], 0.05)
            peak_rss = max(peak_rss, status_kib(pid, "VmRSS"))
            if ready:
                chunk = os.read(report_read, 65536)
                if not chunk:
                    break
                text += chunk
                reports = [json.loads(line) for line in text.decode().splitlines()]
        cpu = cpu_seconds(pid) - cpu_before
        for child in children:
            os.waitpid(child, 0)
        done = sorted(t - started for r in reports for t in r["done_at"])
        errors = [e for r in reports for e in r["errors"]]
        return {"transport": self.transport, "complete": len(done), "errors": errors,
                "all_s": done[-1] if done else float("nan"),
                "median_s": statistics.median(done) if done else float("nan"),
                "cpu_s": cpu, "rss_before_mib": rss_before / 1024,
                "rss_peak_mib": peak_rss / 1024, "hwm_mib": status_kib(pid, "VmHWM") / 1024,
                "gbytes": self.expected() * len(done) / 1e9}

    def stop(self):
        self.server.stdin.close()
        self.server.terminate()
        self.server.wait(30)
        self.log.close()
        subprocess.run(["rm", "-rf", self.dir])


def one_run(options, transport):
    run = Run(options, transport)
    run.start()
    try:
        fill_s = run.fill()
        result = run.connect_all()
        result["fill_s"] = fill_s
    finally:
        run.stop()
    return result


def spread(values, fmt):
    values = sorted(values)
    text = fmt.format(statistics.median(values))
    if len(values) > 1:
        text += " (" + fmt.format(values[0]) + "-" + fmt.format(values[-1]) + ")"
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/release", help="folder with bsk-run and the plugin")
    parser.add_argument("--transports", default="ws,tcp", help="among ws, tcp")
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--payloads", type=int, default=100000, help="the history, in payloads")
    parser.add_argument("--size", type=int, default=512, help="payload bytes, line end included")
    parser.add_argument("--history-bytes", type=int, default=64 << 20)
    parser.add_argument("--procs", type=int, default=4, help="reader processes")
    parser.add_argument("--in-flight", type=int, default=4,
                        help="ws handshakes under way at once, over all readers")
    parser.add_argument("--rounds", type=int, default=3, help="runs per transport, interleaved")
    parser.add_argument("--server-cpus", help="taskset list for bsk-run")
    parser.add_argument("--client-cpus", help="CPU list for the reader processes")
    parser.add_argument("--timeout", type=float, default=300, help="seconds a run may take")
    options = parser.parse_args()
    transports = options.transports.split(",")
    results = {t: [] for t in transports}
    for round_ in range(options.rounds):
        for transport in transports:
            r = one_run(options, transport)
            results[transport].append(r)
            print(f"round {round_ + 1} {transport}: {r['complete']}/{options.clients} complete "
                  f"in {r['all_s']:.2f} s (median client {r['median_s']:.2f} s), server CPU "
                  f"{r['cpu_s']:.2f} s, RSS {r['rss_before_mib']:.1f} MiB before, peak "
                  f"{r['rss_peak_mib']:.1f}, VmHWM {r['hwm_mib']:.1f}; fill {r['fill_s']:.2f} s"
                  + (f"; errors: {r['errors'][:3]}" if r["errors"] else ""), file=sys.stderr)
    print(f"\n{options.clients} clients connecting to a history of {options.payloads} x "
          f"{options.size} B (history_bytes {options.history_bytes}); medians (min-max) of "
          f"{options.rounds} runs, interleaved.\n")
    print("| transport | clients complete | all hold the history, s | median client, s | "
          "GB delivered | server CPU s | CPU ms/MB | RSS before MiB | peak RSS MiB |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    failed = False
    for transport in transports:
        runs = results[transport]
        failed |= any(r["errors"] or r["complete"] != options.clients for r in runs)
        print(f"| {transport} | {min(r['complete'] for r in runs)}/{options.clients} | "
              f"{spread([r['all_s'] for r in runs], '{:.2f}')} | "
              f"{spread([r['median_s'] for r in runs], '{:.2f}')} | "
              f"{runs[0]['gbytes']:.1f} | {spread([r['cpu_s'] for r in runs], '{:.2f}')} | "
              f"{spread([r['cpu_s'] * 1e3 / (r['gbytes'] * 1e3) for r in runs], '{:.3f}')} | "
              f"{spread([r['rss_before_mib'] for r in runs], '{:.1f}')} | "
              f"{spread([r['hwm_mib'] for r in runs], '{:.1f}')} |")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
