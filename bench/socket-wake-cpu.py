#!/usr/bin/env python3
"""CPU of bsk-run while a modest stream flows, and while idle.

Starts BUILD/bsk-run with a unix channel and a tcp channel (no client), connects
CLIENTS readers to the unix channel (one process, one epoll loop), feeds
--rate lines of --size bytes a second into its standard input for --seconds,
one write per line, and prints bsk-run's CPU (utime + stime from
/proc/PID/stat, 10 ms ticks) as a percentage of one core: idle with the
clients connected before the stream, during the stream, and in the idle
--idle seconds after it. Pin it as a whole (taskset -c 8-11 ...).

    bench/socket-wake-cpu.py --build build/release [--runs 3]
"""
import argparse
import os
import select
import socket
import subprocess
import sys
import tempfile
import time


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def reader(path, clients, stop_r):
    """Child: connect, drain until the pipe from the parent closes."""
    socks = []
    for _ in range(clients):
        for _ in range(200):
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                break
            except OSError:
                s.close()
                time.sleep(0.01)
        socks.append(s)
    os.write(1, b"connected\n")
    ep = select.epoll()
    for s in socks:
        ep.register(s.fileno(), select.EPOLLIN)
    ep.register(stop_r, select.EPOLLIN)
    while True:
        for fd, _ in ep.poll():
            if fd == stop_r:
                return
            os.read(fd, 1 << 20)


def run(args):
    tmp = tempfile.mkdtemp(prefix="bsk-wake-cpu-")
    path = os.path.join(tmp, "u.sock")
    conf = os.path.join(tmp, "c.json")
    with open(conf, "w") as f:
        f.write('{"channels": {"u": {"bind_address": "unix://%s"}, '
                '"t": {"bind_address": "tcp://127.0.0.1:0"}}}' % path)
    bsk = os.path.join(args.build, "bsk-run")
    plugin = [p for p in os.listdir(args.build) if p.startswith("libbrellin-sink-socket.so")]
    server = subprocess.Popen([bsk, "-p", os.path.join(args.build, sorted(plugin, key=len)[0]),
                               "-c", conf, "-i", "-"], stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
    for _ in range(500):
        if os.path.exists(path):
            break
        time.sleep(0.01)
    stop_r, stop_w = os.pipe()
    ready_r, ready_w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(stop_w)
        os.dup2(ready_w, 1)
        reader(path, args.clients, stop_r)
        os._exit(0)
    os.close(stop_r)
    os.read(ready_r, 100)
    time.sleep(0.5)
    hz = os.sysconf("SC_CLK_TCK")
    out = server.stdin.fileno()

    def idle(seconds):
        c0, t0 = cpu_ticks(server.pid), time.monotonic()
        time.sleep(seconds)
        return (cpu_ticks(server.pid) - c0) / hz / (time.monotonic() - t0) * 100

    before = idle(args.idle)
    line = b"x" * (args.size - 1) + b"\n"
    c0, t0 = cpu_ticks(server.pid), time.monotonic()
    sent, n = 0, int(args.rate * args.seconds)
    while sent < n:
        now = time.monotonic()
        due = min(n, int((now - t0) * args.rate) + 1)
        while sent < due:
            os.write(out, line)
            sent += 1
        time.sleep(max(0.0, t0 + sent / args.rate - time.monotonic()))
    stream = (cpu_ticks(server.pid) - c0) / hz / (time.monotonic() - t0) * 100
    time.sleep(0.2)
    after = idle(args.idle)
    os.close(stop_w)
    os.waitpid(child, 0)
    server.terminate()
    server.wait()
    subprocess.run(["rm", "-rf", tmp])
    return before, stream, after


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--rate", type=float, default=10000)
    ap.add_argument("--size", type=int, default=512)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--idle", type=float, default=2)
    ap.add_argument("--runs", type=int, default=1)
    args = ap.parse_args()
    for _ in range(args.runs):
        before, stream, after = run(args)
        print("%s: idle before %.1f%%, stream %.1f%%, idle after %.1f%%" % (args.build, before, stream, after))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
