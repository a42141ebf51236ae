#!/usr/bin/python3
"""Connect/close cycles against a tcp and a unix channel of bsk-run.

bsk-run serves one tcp channel (127.0.0.1, port 0) and one unix channel (a
socket in a fresh private directory) with no payloads. For each channel the
script opens a blocking connection and closes it at once, CYCLES times in a
row, and takes the wall time of the whole series and of the slowest cycle.
The plugin's loop accepts about every 10 ms, so a client that connects faster
than that fills the listener's accept queue: on tcp a connection that finds
it full has its SYN dropped and retried a second later, on unix the client
waits for the next accept.

The kernel's TcpExt counters ListenOverflows, ListenDrops and TCPSynRetrans
are read before and after each series and their differences printed. They
are system-wide: other programs on the machine add to them too.

    bench/accept-cycles.py [--build build/release] [--cycles 5000] [--rounds 3]
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

COUNTERS = ("ListenOverflows", "ListenDrops", "TCPSynRetrans")


def tcp_ext():
    with open("/proc/net/netstat") as netstat:
        lines = netstat.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return dict(zip(names.split()[1:], map(int, values.split()[1:])))
    return {}


def cycles(family, address, count):
    """Wall time of `count` connect/close cycles and of the slowest one."""
    slowest = 0.0
    start = time.monotonic()
    for _ in range(count):
        began = time.monotonic()
        with socket.socket(family, socket.SOCK_STREAM) as client:
            client.connect(address)
        slowest = max(slowest, time.monotonic() - began)
    return time.monotonic() - start, slowest


def start(build, directory):
    config = os.path.join(directory, "cycles.json")
    path = os.path.join(directory, "cycles.sock")
    with open(config, "w") as file:
        file.write('{"channels": {"tcp": {"bind_address": "tcp://127.0.0.1:0"}, '
                   '"unix": {"bind_address": "unix://%s"}}}' % path)
    log = open(os.path.join(directory, "bsk-run.log"), "w+")
    run = subprocess.Popen([os.path.join(build, "bsk-run"), "-c", config],
                           stdin=subprocess.PIPE, stderr=log, stdout=subprocess.DEVNULL)
    end = time.monotonic() + 10
    while time.monotonic() < end:
        log.seek(0)
        text = log.read()
        port = re.search(r"tcp: listening on tcp://[0-9.]+:([0-9]+)\n", text)
        if port and "configuration loaded: " in text:
            return run, int(port.group(1)), path
        if run.poll() is not None:
            break
        time.sleep(0.01)
    run.kill()
    sys.exit("accept-cycles: bsk-run did not start:\n" + text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--cycles", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if args.cycles < 1 or args.rounds < 1:
        parser.error("--cycles and --rounds must be at least 1")

    directory = tempfile.mkdtemp(prefix="bsk-accept-cycles-")
    run, port, path = start(args.build, directory)
    try:
        print("somaxconn %s, tcp_max_syn_backlog %s; %d cycles per series" % (
            open("/proc/sys/net/core/somaxconn").read().strip(),
            open("/proc/sys/net/ipv4/tcp_max_syn_backlog").read().strip(), args.cycles))
        print("| round | channel | total s | slowest cycle ms | " + " | ".join(COUNTERS) + " |")
        print("|---|---|---:|---:|" + "---:|" * len(COUNTERS))
        for round_number in range(1, args.rounds + 1):
            for name, family, address in (("tcp", socket.AF_INET, ("127.0.0.1", port)),
                                          ("unix", socket.AF_UNIX, path)):
                before = tcp_ext()
                total, slowest = cycles(family, address, args.cycles)
                after = tcp_ext()
                deltas = [str(after.get(c, 0) - before.get(c, 0)) for c in COUNTERS]
                print("| %d | %s | %.2f | %.1f | %s |" % (
                    round_number, name, total, slowest * 1000, " | ".join(deltas)), flush=True)
    finally:
        run.send_signal(signal.SIGTERM)
        run.wait(timeout=10)
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
