#!/usr/bin/python3
"""Pushing records to one collector: bsk-run connecting out, listening, and socat.

A receiver in this process reads one tcp connection as fast as it can (1 MiB
reads) and counts bytes. The same RECORDS records of SIZE bytes (line end
included) go to it three ways, one after the other within each round so that
every way sees the same spells of load:

- connect: bsk-run with one tcp channel set to "connect": true, the receiver
  listening on 127.0.0.1 as its collector;
- listen: bsk-run with one listening tcp channel, the receiver its one client;
- socat: `socat -u -b BUFFER - TCP:127.0.0.1:PORT` relaying the same input
  (BUFFER: --socat-buffer, default socat's own 8192 B);
- direct: no relay, this process writes the records straight into a tcp
  connection to the receiver: the ceiling of the producer and the receiver
  themselves, which share the machine with the relay.

Each is fed through a pipe on its standard input in 64 KiB writes. Warm-up
records go in every 50 ms until the receiver has one (a listening channel
serves a client from its accept on); once the count has stood still for
0.2 s, the clock starts and the records follow as fast as the pipe takes
them. Time runs until the receiver holds every byte. Payloads/s is records
over that time; CPU ms per MB is the relay's process, every thread
(/proc/PID/task/*/schedstat, as the C++ benchmarks count it), per MB (10^6 B)
delivered; peak RSS is its VmHWM. A connect channel does not hold its input
back for a collector that falls behind: past client_queue_limit it drops
(one log line). Such a run is counted apart ("whole runs", "payloads
dropped") and left out of the figures.

Then the outage buffer: a connect channel whose collector is down (nothing
listens on its port), fed 2 x LIMIT bytes of records with client_queue_limit
LIMIT (each of --queue-limit); bsk-run's VmRSS before and its peak (VmHWM)
once it has settled, against LIMIT, and the bytes the collector gets once it
is started: the queue, oldest first.

    bench/push-collector.py [--build build/release] [--records 1000000] [--size 512]
        [--rounds 5] [--ways connect,listen,socat,direct] [--socat-buffer 8192]
        [--connect-limit BYTES]
        [--queue-limit 16777216,67108864,268435456] [--no-outage]

Pin it and what it starts to two cores, as the figures in bench/README.md
were: taskset -c 2,3 bench/push-collector.py ...
"""

import argparse
import glob
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

DEADLINE = 30.0
CHUNK = 64 << 10


def process_cpu_seconds(pid):
    total = 0
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as file:
                total += int(file.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass  # a thread that ended between the listing and the read
    return total / 1e9


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as file:
        for line in file:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def wait_until(condition, what, deadline=DEADLINE, detail=lambda: ""):
    """Ends the program, saying `detail()`, when `condition` is not met in time."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.002)
    sys.exit("push-collector: %s did not happen within %.0f s%s" % (what, deadline, detail()))


class Receiver:
    """One tcp connection read as fast as it comes, on a thread of its own."""

    def __init__(self, listener=None, connect_to=None):
        self.received = 0
        self.closed = False
        self.listener = listener
        self.connect_to = connect_to
        self.connection = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        if self.listener is not None:
            self.connection, _ = self.listener.accept()
        else:
            self.connection = socket.create_connection(self.connect_to)
        buffer = bytearray(1 << 20)
        view = memoryview(buffer)
        while True:
            try:
                n = self.connection.recv_into(view)
            except OSError:
                n = 0
            if n == 0:
                break
            self.received += n
        self.closed = True

    def settle(self, quiet=0.2):
        """The byte count once it has not moved for `quiet` seconds."""
        last, since = -1, time.monotonic()
        while time.monotonic() - since < quiet:
            if self.received != last:
                last, since = self.received, time.monotonic()
            time.sleep(0.01)
        return last

    def close(self):
        if self.connection is not None:
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.thread.join(5)
        if self.connection is not None:
            self.connection.close()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listener():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    return sock, sock.getsockname()[1]


def record_block(size):
    record = b"r" * (size - 1) + b"\n"
    return record * max(1, CHUNK // size)


class Relay:
    """bsk-run or socat with a pipe on its standard input, ended by its pid."""

    def __init__(self, argv, directory):
        self.log_path = os.path.join(directory, "relay.log")
        self.log = open(self.log_path, "w+")
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=self.log, bufsize=0)
        self.input = self.process.stdin.fileno()

    def text(self):
        self.log.seek(0)
        return self.log.read()

    def log_size(self):
        return os.fstat(self.log.fileno()).st_size

    def write(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.input, view):]

    def stop(self):
        self.process.stdin.close()
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.log.close()


class Direct:
    """No relay: the records go straight into a connection to the receiver."""

    def __init__(self, port):
        self.process = None
        self.sock = socket.create_connection(("127.0.0.1", port))

    def text(self):
        return ""

    def log_size(self):
        return 0

    def write(self, data):
        self.sock.sendall(data)

    def stop(self):
        self.sock.close()


def bsk_run(build, directory, channel, extra=()):
    config = os.path.join(directory, "push.json")
    with open(config, "w") as file:
        file.write('{"channels": {"out": %s}}\n' % channel)
    return Relay([os.path.join(build, "bsk-run"), "-c", config, "-i", "-", *extra], directory)


def start(way, args, directory):
    """The relay for `way` and its receiver, connected."""
    build = args.build
    if way == "connect":
        sock, port = listener()
        receiver = Receiver(listener=sock)
        limit = "" if args.connect_limit is None else \
            ', "client_queue_limit": %d' % args.connect_limit
        relay = bsk_run(build, directory, '{"bind_address": "tcp://127.0.0.1:%d", '
                        '"connect": true%s}' % (port, limit))
        return relay, receiver, sock
    if way == "socat":
        sock, port = listener()
        receiver = Receiver(listener=sock)
        relay = Relay(["socat", "-u", "-b", str(args.socat_buffer), "-", "TCP:127.0.0.1:%d" % port],
                      directory)
        return relay, receiver, sock
    if way == "direct":
        sock, port = listener()
        receiver = Receiver(listener=sock)
        return Direct(port), receiver, sock
    port = free_port()
    relay = bsk_run(build, directory, '{"bind_address": "tcp://127.0.0.1:%d"}' % port)
    wait_until(lambda: "listening on tcp://127.0.0.1:%d" % port in relay.text()
               or relay.process.poll() is not None, "bsk-run listening")
    return relay, Receiver(connect_to=("127.0.0.1", port)), None


def wait_delivered(way, relay, receiver, base, total, log_at):
    """Waits for `total` bytes past `base`; the payloads the relay said it dropped.

    A connect channel whose collector falls more than client_queue_limit
    behind drops the rest and says so in one line: the run then ends once
    the received and the dropped bytes make up the whole. Anything else the
    relay logs, or bytes that never come, ends the program.
    """
    def detail():
        return ": %d of %d bytes received, connection %s; the relay's log:\n%s" % (
            receiver.received - base, total, "closed" if receiver.closed else "open",
            relay.text()[-3000:])

    wait_until(lambda: receiver.received >= base + total or receiver.closed
               or relay.log_size() != log_at, "%s: every byte" % way, 120, detail)
    if receiver.received == base + total:
        return 0
    line = re.compile(r"dropped (\d+) payloads \((\d+) bytes\) while the collector was slow")
    wait_until(lambda: line.search(relay.text()[log_at:]), "%s: the dropped line" % way, 10,
               detail)
    found = line.search(relay.text()[log_at:])
    wait_until(lambda: receiver.received - base + int(found.group(2)) >= total,
               "%s: every byte not dropped" % way, 30, detail)
    if receiver.settle() - base + int(found.group(2)) != total:
        sys.exit("push-collector: %s: received and dropped bytes do not add up%s" %
                 (way, detail()))
    return int(found.group(1))


def measure(way, args, directory):
    records, size = args.records, args.size
    relay, receiver, sock = start(way, args, directory)
    pid = relay.process.pid if relay.process is not None else None
    try:
        warm = b"w" * (size - 1) + b"\n"
        end = time.monotonic() + DEADLINE
        while receiver.received == 0:
            if time.monotonic() > end or (pid and relay.process.poll() is not None):
                sys.exit("push-collector: %s: nothing arrived:\n%s" % (way, relay.text()))
            relay.write(warm)
            time.sleep(0.05)
        base = receiver.settle()
        block = record_block(size)
        per_block = len(block) // size
        expected = base + records * size
        cpu_before = process_cpu_seconds(pid) if pid else 0
        log_at = relay.log_size()
        began = time.monotonic()
        for _ in range(records // per_block):
            relay.write(block)
        relay.write(block[:(records % per_block) * size])
        dropped = wait_delivered(way, relay, receiver, base, records * size, log_at)
        seconds = time.monotonic() - began
        cpu = process_cpu_seconds(pid) - cpu_before if pid else None
        peak_kib = status_kib(pid, "VmHWM") if pid else None
        megabytes = records * size / 1e6
        return {"rate": records / seconds, "mbps": megabytes / seconds, "dropped": dropped,
                "cpu": cpu * 1e3 / megabytes if pid else None,
                "rss": peak_kib / 1024 if pid else None}
    finally:
        relay.stop()
        receiver.close()
        if sock is not None:
            sock.close()


def outage(build, directory, size, limit):
    """Peak memory of a connect channel holding `limit` bytes for a collector that is down."""
    port = free_port()
    relay = bsk_run(build, directory, '{"bind_address": "tcp://127.0.0.1:%d", "connect": true, '
                    '"client_queue_limit": %d}' % (port, limit))
    try:
        wait_until(lambda: "cannot connect to tcp://127.0.0.1:%d" % port in relay.text(),
                   "the first failed connect")
        before = status_kib(relay.process.pid, "VmRSS")
        block = record_block(size)
        offered = 0
        began = time.monotonic()
        while offered < 2 * limit:
            relay.write(block)
            offered += len(block)
        fill_seconds = time.monotonic() - began
        # The pipe taken is not yet the queue filled: wait for the memory to settle.
        last, since = -1, time.monotonic()
        while time.monotonic() - since < 1.0:
            peak = status_kib(relay.process.pid, "VmHWM")
            if peak != last:
                last, since = peak, time.monotonic()
            time.sleep(0.05)
        rss = status_kib(relay.process.pid, "VmRSS")
        # The collector comes back: what the queue held arrives.
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", port))
            sock.listen(1)
            receiver = Receiver(listener=sock)
            wait_until(lambda: receiver.received > 0, "the reconnect", 20)
            delivered = receiver.settle(1.0)
            receiver.close()
        dropped = re.search(r"dropped (\d+) payloads \((\d+) bytes\)", relay.text())
        return {"before": before / 1024, "peak": last / 1024, "after": rss / 1024,
                "offered": offered, "delivered": delivered, "fill": fill_seconds,
                "dropped": dropped.group(0) if dropped else "no dropped line"}
    finally:
        relay.stop()


def load():
    with open("/proc/loadavg") as file:
        return " ".join(file.read().split()[:3])


def spread(values, digits=0):
    if None in values:
        return "-"
    return "%.*f (%.*f-%.*f)" % (digits, statistics.median(values), digits, min(values), digits,
                                 max(values))


def table(ways, results):
    """Figures over the runs that delivered every payload; drops counted apart."""
    print("| way | payloads/s | MB/s | x socat | CPU ms/MB | peak RSS MiB | whole runs "
          "| payloads dropped |")
    print("|---|---|---|---|---|---|---|---|")
    whole = {way: [r for r in results[way] if r["dropped"] == 0] for way in ways}
    socat = statistics.median(r["rate"] for r in whole["socat"]) if whole.get("socat") else 0
    for way in ways:
        runs = whole[way]
        rss = [r["rss"] for r in results[way] if r["rss"] is not None]
        counts = "%d of %d | %d" % (len(runs), len(results[way]),
                                    sum(r["dropped"] for r in results[way]))
        if not runs:
            print("| %s | - | - | - | - | %s | %s |" % (way, "%.1f" % max(rss) if rss else "-",
                                                       counts))
            continue
        rate = statistics.median(r["rate"] for r in runs)
        print("| %s | %s | %.0f | %s | %s | %s | %s |" % (
            way, spread([r["rate"] for r in runs]), statistics.median(r["mbps"] for r in runs),
            "%.2f" % (rate / socat) if socat else "-", spread([r["cpu"] for r in runs], 3),
            "%.1f" % max(rss) if rss else "-", counts))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--records", type=int, default=1000000)
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--ways", default="connect,listen,socat,direct")
    parser.add_argument("--socat-buffer", type=int, default=8192)
    parser.add_argument("--connect-limit", type=int,
                        help="client_queue_limit of the connect way (default: the channel's)")
    parser.add_argument("--queue-limit", default="16777216,67108864,268435456",
                        help="client_queue_limit of the outage runs, a list")
    parser.add_argument("--no-outage", action="store_true", help="skip the outage buffer")
    args = parser.parse_args()
    ways = args.ways.split(",")
    if "socat" in ways and shutil.which("socat") is None:
        sys.exit("push-collector: no socat (scripts/install-deps --bench)")
    directory = tempfile.mkdtemp(prefix="bsk-push-")
    print("Load average at the start: %s" % load())
    print("%d records of %d B per run, %d rounds, ways interleaved in each round; median "
          "(min-max); socat -b %d.\n" % (args.records, args.size, args.rounds, args.socat_buffer))
    results = {way: [] for way in ways}
    try:
        for round_number in range(args.rounds):
            for way in ways:
                results[way].append(measure(way, args, directory))
            print("round %d, load %s: %s" % (round_number + 1, load(), ", ".join(
                "%s %.0f/s" % (way, results[way][-1]["rate"]) for way in ways)), file=sys.stderr)
        table(ways, results)
        if not args.no_outage:
            print("\nOutage buffer: connect channel, collector down, twice the limit offered "
                  "(taken: until the pipe took it); then the collector is started.\n")
            print("| client_queue_limit MiB | taken in s | RSS before MiB | peak RSS MiB "
                  "| peak - before | x limit | delivered on reconnect | log |")
            print("|---|---|---|---|---|---|---|---|")
            for limit in map(int, args.queue_limit.split(",")):
                o = outage(args.build, directory, args.size, limit)
                limit_mib = limit / 1048576
                print("| %.0f | %.1f | %.1f | %.1f | %.1f | %.2f | %d B | %s |" % (
                    limit_mib, o["fill"], o["before"], o["peak"], o["peak"] - o["before"],
                    (o["peak"] - o["before"]) / limit_mib, o["delivered"], o["dropped"]))
        print("\nLoad average at the end: %s" % load())
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
