#!/usr/bin/python3
"""Soak: bsk-run under steady load for a long time, watched from outside.

bsk-run serves three channels (unix, tcp, ws) from its standard input, where
this program writes numbered payloads at a steady rate. Clients on every
channel check that each stream is gapless while it lasts; they come and go
(churn), the configuration is reloaded now and then (which disconnects every
client), and one tcp client connects and never reads, until the plugin drops
it at its queue limit. Every few seconds the server's RSS, descriptors and
threads are sampled.

Then every client leaves and the load stops, and memory must come back near
where it started.

Fails (exit 1) when a stream had a gap, when RSS, descriptors or threads keep
growing over the run, when memory stays high once the clients are gone, or
when bsk-run does not exit cleanly on SIGTERM (under the address sanitizer's
build, that includes a leak report from LeakSanitizer).

    bench/soak.py --seconds 45                       # the short form CI runs
    bench/soak.py --minutes 10                       # the long form
    bench/soak.py --seconds 30 --build build/asan    # LeakSanitizer run
"""

import argparse
import asyncio
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import websockets

SAMPLE_FIELDS = ("rss_kib", "fds", "threads")


def free_ports(count):
    """Distinct ports that nothing listens on now: a probe closed before the
    next is bound could hand the same port out twice, to the tcp and the ws
    channel, so all stay bound until all are chosen."""
    probes = [socket.socket() for _ in range(count)]
    try:
        for probe in probes:
            probe.bind(("127.0.0.1", 0))
        return [probe.getsockname()[1] for probe in probes]
    finally:
        for probe in probes:
            probe.close()


def sample(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return {"rss_kib": rss, "fds": len(os.listdir(f"/proc/{pid}/fd")), "threads": threads}


class Streams:
    """Counts what every client saw; a gap is a payload number that does not
    follow the one before it on the same connection."""

    def __init__(self):
        self.lock = threading.Lock()
        self.received = {"unix": 0, "tcp": 0, "ws": 0}
        self.connections = {"unix": 0, "tcp": 0, "ws": 0}
        self.gaps = []

    def check(self, transport, previous, number):
        with self.lock:
            self.received[transport] += 1
            if previous is not None and number != previous + 1:
                self.gaps.append(f"{transport}: {previous} then {number}")

    def connected(self, transport):
        with self.lock:
            self.connections[transport] += 1


class Soak:
    def __init__(self, options):
        self.options = options
        self.dir = tempfile.mkdtemp(prefix="bsk-soak-")
        self.tcp_port, self.ws_port = free_ports(2)
        self.streams = Streams()
        self.samples = []
        self.stop_clients = False
        self.sequence = 0
        self.config = os.path.join(self.dir, "sink.json")
        limit = options.queue_limit
        with open(self.config, "w") as out:
            json.dump({"channels": {
                "unix": {"bind_address": f"unix://{self.dir}/unix.sock",
                         "client_queue_limit": limit},
                "tcp": {"bind_address": f"tcp://127.0.0.1:{self.tcp_port}",
                        "client_queue_limit": limit},
                "ws": {"bind_address": f"ws://127.0.0.1:{self.ws_port}",
                       "client_queue_limit": limit},
            }}, out)

    # ------------------------------------------------------------ server
    def start_server(self):
        self.stderr = open(os.path.join(self.dir, "bsk-run.err"), "w+")
        self.server = subprocess.Popen(
            [os.path.join(self.options.build, "bsk-run"), "-c", self.config, "-t", "soak"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=self.stderr)

    def producer(self, stop):
        """Numbered payloads, padded to the payload size, at a steady rate."""
        period = 0.01
        per_period = max(1, round(self.options.rate * period))
        pad = "x" * max(0, self.options.size - 20)
        next_time = time.monotonic()
        while not stop.is_set():
            batch = []
            for _ in range(per_period):
                self.sequence += 1
                batch.append(f"{self.sequence:012d} {pad}\n")
            try:
                self.server.stdin.write("".join(batch).encode())
                self.server.stdin.flush()
            except BrokenPipeError:
                return
            next_time += period
            delay = next_time - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    # ------------------------------------------------------------ clients
    async def stream_client(self, transport):
        """Reads until its lifetime ends or the server closes it, then
        connects again; every connection is checked on its own."""
        while True:
            try:
                if transport == "unix":
                    reader, writer = await asyncio.open_unix_connection(
                        os.path.join(self.dir, "unix.sock"))
                else:
                    reader, writer = await asyncio.open_connection("127.0.0.1", self.tcp_port)
            except OSError:
                await asyncio.sleep(0.05)
                continue
            self.streams.connected(transport)
            deadline = time.monotonic() + random.uniform(*self.options.lifetime)
            previous = None
            pending = b""
            try:
                while time.monotonic() < deadline:
                    chunk = await reader.read(1 << 16)
                    if not chunk:
                        break
                    lines = (pending + chunk).split(b"\n")
                    pending = lines.pop()
                    for line in lines:
                        number = int(line[:12])
                        self.streams.check(transport, previous, number)
                        previous = number
            except ConnectionError:
                pass
            except ValueError as error:
                self.streams.gaps.append(f"{transport}: {error!r}")
            finally:
                writer.close()

    async def ws_client(self):
        while True:
            try:
                connection = await websockets.connect(
                    f"ws://127.0.0.1:{self.ws_port}", max_size=None, compression=None)
            except (OSError, websockets.exceptions.WebSocketException):
                await asyncio.sleep(0.05)
                continue
            self.streams.connected("ws")
            deadline = time.monotonic() + random.uniform(*self.options.lifetime)
            previous = None
            try:
                async for message in connection:
                    number = int(message[:12])
                    self.streams.check("ws", previous, number)
                    previous = number
                    if time.monotonic() > deadline:
                        break
            except websockets.exceptions.ConnectionClosed:
                pass
            finally:
                # The server may have a long queue for this client: leave
                # without waiting for its close frame.
                connection.transport.abort()

    async def stalled_client(self):
        """A tcp client that never reads; replaced by a fresh one now and
        then, so that a queue fills up again and again."""
        while True:
            stalled = socket.socket()
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            try:
                stalled.connect(("127.0.0.1", self.tcp_port))
            except OSError:
                stalled.close()
                await asyncio.sleep(0.05)
                continue
            try:
                await asyncio.sleep(self.options.stall)
            finally:
                stalled.close()

    async def warm_up(self):
        """Connects a few clients of each kind at once, then leaves."""
        deadline = time.monotonic() + 30
        while True:
            try:
                websocket = [await websockets.connect(f"ws://127.0.0.1:{self.ws_port}",
                                                      compression=None) for _ in range(4)]
                streams = [await asyncio.open_unix_connection(
                    os.path.join(self.dir, "unix.sock")) for _ in range(2)]
                streams += [await asyncio.open_connection("127.0.0.1", self.tcp_port)
                            for _ in range(2)]
                break
            except (OSError, websockets.exceptions.WebSocketException):
                if time.monotonic() > deadline:
                    raise
                await asyncio.sleep(0.05)
        for connection in websocket:
            await connection.close()
        for _, writer in streams:
            writer.close()
            await writer.wait_closed()

    async def reloader(self):
        while True:
            await asyncio.sleep(self.options.reload)
            self.server.send_signal(signal.SIGHUP)

    async def sampler(self, phase, until):
        while time.monotonic() < until:
            entry = sample(self.server.pid)
            entry.update(t=round(time.monotonic() - self.started, 1), phase=phase)
            self.samples.append(entry)
            if self.options.verbose:
                print(json.dumps(entry), flush=True)
            await asyncio.sleep(self.options.interval)

    async def load(self):
        clients = [asyncio.create_task(self.stream_client(t))
                   for t in ("unix", "tcp") for _ in range(self.options.clients)]
        clients += [asyncio.create_task(self.ws_client()) for _ in range(self.options.clients)]
        clients += [asyncio.create_task(self.stalled_client()) for _ in range(self.options.stalled)]
        if self.options.reload > 0:
            clients.append(asyncio.create_task(self.reloader()))
        await self.sampler("load", time.monotonic() + self.options.duration)
        # Every client leaves at once, closing its connection.
        self.stop_clients = True
        for client in clients:
            client.cancel()
        done, hung = await asyncio.wait(clients, timeout=15)
        if hung:
            self.streams.gaps.append(f"{len(hung)} clients did not stop")
        for client in done:
            if not client.cancelled() and client.exception() is not None:
                self.streams.gaps.append(f"client failed: {client.exception()!r}")

    # ------------------------------------------------------------ run
    def run(self):
        self.start_server()
        self.started = time.monotonic()
        # The baseline is taken idle, once every kind of client has been
        # served: the WebSocket server's event loops open their descriptors
        # when their first client comes, which is no growth.
        asyncio.run(self.warm_up())
        time.sleep(1.0)
        self.baseline = sample(self.server.pid)
        stop = threading.Event()
        feeding = threading.Thread(target=self.producer, args=(stop,))
        feeding.start()
        asyncio.run(self.load())
        stop.set()
        feeding.join()
        # Everyone is gone: memory must come back.
        asyncio.run(self.sampler("after", time.monotonic() + self.options.settle))
        self.server.send_signal(signal.SIGTERM)
        try:
            self.exit_status = self.server.wait(60)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.exit_status = "hung on SIGTERM"
        self.stderr.seek(0)
        self.log = self.stderr.read()

    def verdict(self):
        failures = []
        load = [s for s in self.samples if s["phase"] == "load"]
        after = [s for s in self.samples if s["phase"] == "after"]
        if self.streams.gaps:
            failures.append(f"{len(self.streams.gaps)} stream gaps, first: {self.streams.gaps[:5]}")
        for transport, count in self.streams.received.items():
            if count == 0:
                failures.append(f"no payload reached a {transport} client")
        # Growth without bound: the last third of the load may not rise above
        # the middle third by more than a margin (the stalled client's queue
        # comes and goes; clients reconnect).
        third = len(load) // 3
        if third >= 2:
            middle, last = load[third:2 * third], load[2 * third:]
            margins = {"rss_kib": lambda v: v * 1.25 + 8192, "fds": lambda v: v + 8,
                       "threads": lambda v: v + 4}
            for field in SAMPLE_FIELDS:
                if max(s[field] for s in last) > margins[field](max(s[field] for s in middle)):
                    failures.append(f"{field} grew: middle max {max(s[field] for s in middle)}, "
                                    f"last max {max(s[field] for s in last)}")
        else:
            failures.append("too few samples to judge growth; run longer")
        if after:
            final = after[-1]
            if self.options.check_memory:
                limit = self.baseline["rss_kib"] * 1.5 + self.options.rss_slack * 1024
                if final["rss_kib"] > limit:
                    failures.append(f"RSS stayed at {final['rss_kib']} KiB once the clients "
                                    f"were gone (start {self.baseline['rss_kib']} KiB)")
            if final["fds"] > self.baseline["fds"] + 2:
                failures.append(f"descriptors stayed at {final['fds']} (start {self.baseline['fds']})")
            if final["threads"] > self.baseline["threads"]:
                failures.append(f"threads stayed at {final['threads']} (start {self.baseline['threads']})")
        if self.options.stalled > 0 and "send queue over client_queue_limit" not in self.log:
            failures.append("no stalled client was dropped at its queue limit")
        if self.exit_status != 0:
            failures.append(f"bsk-run exit status {self.exit_status}")
        if "LeakSanitizer" in self.log or "ERROR: AddressSanitizer" in self.log:
            failures.append("sanitizer report:\n" + self.log[-4000:])
        return failures

    def report(self):
        peak = {f: max(s[f] for s in self.samples) for f in SAMPLE_FIELDS}
        after = [s for s in self.samples if s["phase"] == "after"]
        final = after[-1] if after else self.samples[-1]
        dropped = self.log.count("send queue over client_queue_limit")
        print(f"soak: {self.options.duration:.0f} s, {self.sequence} payloads of "
              f"{self.options.size} B at {self.options.rate}/s")
        print(f"soak: received unix {self.streams.received['unix']}, tcp "
              f"{self.streams.received['tcp']}, ws {self.streams.received['ws']}; connections "
              f"unix {self.streams.connections['unix']}, tcp {self.streams.connections['tcp']}, "
              f"ws {self.streams.connections['ws']}; clients dropped at the queue limit {dropped}")
        for field in SAMPLE_FIELDS:
            print(f"soak: {field}: start {self.baseline[field]}, peak {peak[field]}, "
                  f"after the clients left {final[field]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build/release", help="folder with bsk-run and the plugin")
    parser.add_argument("--seconds", type=float, help="length of the load phase")
    parser.add_argument("--minutes", type=float, help="length of the load phase")
    parser.add_argument("--rate", type=int, default=2000, help="payloads per second")
    parser.add_argument("--size", type=int, default=256, help="payload bytes, line end included")
    parser.add_argument("--clients", type=int, default=3, help="readers per channel")
    parser.add_argument("--stalled", type=int, default=1, help="tcp clients that never read")
    parser.add_argument("--queue-limit", type=int, default=1 << 20, help="client_queue_limit")
    parser.add_argument("--reload", type=float, default=15.0,
                        help="seconds between reloads; 0: none")
    # Long enough for a stalled client to fill its kernel buffers and then its
    # queue before a reload disconnects it.
    parser.add_argument("--stall", type=float, default=20.0, help="life of a stalled client, s")
    parser.add_argument("--interval", type=float, default=2.0, help="seconds between samples")
    parser.add_argument("--settle", type=float, default=8.0, help="seconds watched after the load")
    parser.add_argument("--rss-slack", type=int, default=8, help="MiB over 1.5 x start RSS allowed")
    parser.add_argument("--no-memory-check", dest="check_memory", action="store_false",
                        help="skip the RSS check after the load (sanitizer builds)")
    parser.add_argument("--verbose", action="store_true", help="print every sample")
    options = parser.parse_args()
    options.duration = options.minutes * 60 if options.minutes else (options.seconds or 45)
    options.lifetime = (2.0, 6.0)
    if "asan" in options.build:
        options.check_memory = False

    soak = Soak(options)
    try:
        soak.run()
    finally:
        if soak.server.poll() is None:
            soak.server.kill()
    soak.report()
    failures = soak.verdict()
    for failure in failures:
        print(f"soak: FAIL: {failure}")
    print("soak: " + ("FAILED" if failures else "passed"))
    subprocess.run(["rm", "-rf", soak.dir])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
