#!/usr/bin/python3
"""Reloads and stops of bsk-run while WebSocket clients never answer a close.

bsk-run serves one ws channel and one unix channel from its standard input.
A mute client completes the WebSocket upgrade and then neither reads nor
answers anything (a raw TCP socket with a small receive buffer), so the
server's close of it can only end by its timeout. Each case below connects
that many mute clients and one unix client, sends SIGHUP, and measures from
the signal, polling every millisecond:

  old closed  the unix client connected before the reload sees its end
  accept      a new unix client connects and stays connected
  payload     that new client receives the next payload written to stdin
  ws again    a new WebSocket upgrade on the ws port is answered with 101
  mute closed the last mute client's connection ends (read only now; the
              server finishes those closes in the background)

Cases alternate within every round, so case "0 mute" is the reference of the
same run. Then bsk-run is started afresh per stop, with the same clients, and
the time from SIGTERM until the process has exited is measured.

    bench/reload-mute.py [--build build/release] [--reloads 10] [--stops 5]
                         [--cases 0,1,50] [--bsk-arg=--no-check]
"""

import argparse
import json
import math
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

POLL = 0.001
DEADLINE = 10.0
UPGRADE = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def upgrade(port, receive_buffer=None, timeout=DEADLINE):
    """A TCP socket whose WebSocket upgrade was answered with 101, or None."""
    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(timeout)
    try:
        sock.connect(("127.0.0.1", port))
        sock.sendall(UPGRADE.format(port=port).encode())
        response = b""
        while b"\r\n\r\n" not in response:
            data = sock.recv(4096)
            if not data:
                raise ConnectionError("closed during the upgrade")
            response += data
        if not response.startswith(b"HTTP/1.1 101"):
            raise ConnectionError(response.split(b"\r\n", 1)[0].decode(errors="replace"))
    except OSError:
        sock.close()
        return None
    sock.settimeout(None)
    return sock


def wait_until(condition, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        result = condition()
        if result:
            return result
        time.sleep(POLL)
    raise RuntimeError(f"timed out waiting for {what}")


def receive_any(server, sock, deadline):
    """Writes a payload every poll interval until `sock` receives one (True),
    ends (False) or the deadline passes (None). A payload written just after
    a connect may be dispatched before the connection is accepted, so one is
    not enough."""
    while time.monotonic() < deadline:
        server.write()
        ready, _, _ = select.select([sock], [], [], POLL)
        if not ready:
            continue
        try:
            return bool(sock.recv(65536))
        except ConnectionError:
            return False
    return None


def at_end(sock):
    """True when the peer has ended the stream (pending data is discarded)."""
    while True:
        ready, _, _ = select.select([sock], [], [], 0)
        if not ready:
            return False
        try:
            if not sock.recv(65536):
                return True
        except ConnectionError:
            return True


class Server:
    def __init__(self, build, directory, arguments=()):
        self.dir = directory
        self.ws_port = free_port()
        self.unix_path = os.path.join(directory, "feed.sock")
        self.config = os.path.join(directory, "sink.json")
        with open(self.config, "w") as out:
            json.dump({"channels": {
                "ws": {"bind_address": f"ws://127.0.0.1:{self.ws_port}"},
                "sock": {"bind_address": f"unix://{self.unix_path}"},
            }}, out)
        self.log = open(os.path.join(directory, "bsk-run.err"), "a")
        self.process = subprocess.Popen(
            [os.path.join(build, "bsk-run"), "-c", self.config, "-t", "reload-bench",
             *arguments],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=self.log)
        self.sequence = 0
        wait_until(self.unix_client, "the unix channel").close()
        probe = wait_until(lambda: upgrade(self.ws_port, timeout=1), "the ws channel")
        probe.close()

    def write(self):
        """Writes the next payload to bsk-run's standard input."""
        self.sequence += 1
        self.process.stdin.write(f"payload-{self.sequence:08d}\n".encode())
        self.process.stdin.flush()

    def unix_client(self):
        sock = socket.socket(socket.AF_UNIX)
        try:
            sock.connect(self.unix_path)
        except OSError:
            sock.close()
            return None
        return sock

    def served_client(self):
        """A unix client that has received a payload: connected and counted."""
        def attempt():
            sock = self.unix_client()
            if sock is not None and receive_any(self, sock, time.monotonic() + 1):
                return sock
            if sock is not None:
                sock.close()
            return None
        return wait_until(attempt, "a served unix client")

    def mute_clients(self, count):
        clients = []
        for _ in range(count):
            sock = upgrade(self.ws_port, receive_buffer=2048)
            if sock is None:
                raise RuntimeError("a mute client's upgrade failed")
            clients.append(sock)
        return clients

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.stdin.close()
        code = self.process.wait(timeout=DEADLINE)
        self.log.close()
        return code


def reload_once(server, mute_count):
    mute = server.mute_clients(mute_count)
    old = server.served_client()  # also proves the loop has taken the mute clients in
    times = {}
    start = time.monotonic()
    server.process.send_signal(signal.SIGHUP)
    deadline = start + DEADLINE

    # New clients are tried once the old client's end shows the old channel
    # gone; one that the old listener still took ends too, and the next is
    # tried. Only a client that receives a payload is served again.
    old_ended = False
    while "payload" not in times:
        now = time.monotonic()
        if now > deadline:
            raise RuntimeError("the unix channel did not serve again")
        if not old_ended and at_end(old):
            old_ended = True
            times["old closed"] = now - start
        sock = server.unix_client() if old_ended else None
        if sock is None:
            time.sleep(POLL)
            continue
        connected = time.monotonic()
        if receive_any(server, sock, deadline):
            times["accept"] = connected - start
            times["payload"] = time.monotonic() - start
        sock.close()
    old.close()

    ws = wait_until(lambda: upgrade(server.ws_port, timeout=1), "the ws channel")
    times["ws again"] = time.monotonic() - start
    ws.close()

    for sock in mute:
        while not at_end(sock):
            if time.monotonic() > deadline:
                raise RuntimeError("a mute client was never closed")
            select.select([sock], [], [], POLL)
        sock.close()
    if mute:
        times["mute closed"] = time.monotonic() - start
    return times


def stop_once(build, mute_count, arguments):
    directory = tempfile.mkdtemp(prefix="bsk-reload-bench-")
    try:
        server = Server(build, directory, arguments)
        mute = server.mute_clients(mute_count)
        unix = server.served_client()
        start = time.monotonic()
        server.process.send_signal(signal.SIGTERM)
        server.process.wait(timeout=DEADLINE)
        elapsed = time.monotonic() - start
        code = server.stop()
        for sock in mute + [unix]:
            sock.close()
        if code != 0:
            raise RuntimeError(f"bsk-run exited with {code} on SIGTERM")
        return elapsed
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def summary(values):
    """median, p90 and max in ms (nearest rank)."""
    ordered = sorted(values)
    median = (ordered[(len(ordered) - 1) // 2] + ordered[len(ordered) // 2]) / 2
    p90 = ordered[max(0, math.ceil(0.9 * len(ordered)) - 1)]
    return f"{median * 1000:.1f} / {p90 * 1000:.1f} / {ordered[-1] * 1000:.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--reloads", type=int, default=10, help="reloads per case")
    parser.add_argument("--stops", type=int, default=5, help="stops per case")
    parser.add_argument("--cases", default="0,1,50", help="mute clients per case")
    parser.add_argument("--bsk-arg", action="append", default=[],
                        help="one more argument for bsk-run (e.g. --bsk-arg=--no-check); repeatable")
    options = parser.parse_args()
    cases = [int(case) for case in options.cases.split(",")]

    results = {case: [] for case in cases}
    directory = tempfile.mkdtemp(prefix="bsk-reload-bench-")
    server = Server(options.build, directory, options.bsk_arg)
    try:
        for round_index in range(options.reloads):
            shift = round_index % len(cases)
            for case in cases[shift:] + cases[:shift]:
                times = reload_once(server, case)
                results[case].append(times)
                if times["payload"] > 0.1:
                    print(f"reload {round_index + 1}, {case} mute: over 100 ms: " +
                          ", ".join(f"{key} {value * 1000:.1f} ms" for key, value in times.items()),
                          file=sys.stderr, flush=True)
    finally:
        code = server.stop()
        shutil.rmtree(directory, ignore_errors=True)
    if code != 0:
        raise RuntimeError(f"bsk-run exited with {code}")

    stops = {case: [] for case in cases}
    for round_index in range(options.stops):
        shift = round_index % len(cases)
        for case in cases[shift:] + cases[:shift]:
            stops[case].append(stop_once(options.build, case, options.bsk_arg))

    columns = ["old closed", "accept", "payload", "ws again", "mute closed"]
    print(f"{options.reloads} reloads and {options.stops} stops per case, "
          "ms from the signal, median / p90 / max")
    print("| mute ws clients | " + " | ".join(columns) + " | SIGTERM to exit |")
    print("|---:|" + "---:|" * (len(columns) + 1))
    for case in cases:
        cells = [summary([run[column] for run in results[case]])
                 if column in results[case][0] else "-" for column in columns]
        print(f"| {case} | " + " | ".join(cells) + f" | {summary(stops[case])} |")


if __name__ == "__main__":
    sys.exit(main())
