"""The viewer page's history and resume (subprotocol bsk.v1), in a real browser.

Starts bsk-run reading records {"n": N} from this script (-i -) on a ws channel with a
history, so that record N is the channel's payload N, and opens the page the channel serves in
headless Chromium. Through the DevTools protocol it checks that:
- the records published before the page opened are shown at once, each once;
- after the page's WebSocket is closed under it (found with Runtime.queryObjects, no hook in
  the page) while records stream and more are published while it is away, the page reconnects
  with the channel's epoch and its last number in the URL (Network.webSocketCreated) and then
  holds every record exactly once;
- after bsk-run restarts (a new epoch), the page says the channel restarted and goes on with
  the new records.
Then against Python websockets servers on loopback: one that does not take the subprotocol is
read as plain payloads, as before, and no resume is asked of it; one that speaks bsk.v1 and
reports lost payloads ("g 10 12") gets a note naming them, is resumed after the last number
received, and a message of no known shape from it is shown as text.

Helpers are those of viewer_browser_test.py, beside this file.

Usage: viewer_resume_test.py BSK_RUN VIEWER_HTML
Exit status 0: passed; 77: skipped (no Chromium); anything else: failed.
"""

import asyncio
import json
import os
import sys
import time
import urllib.parse

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from viewer_browser_test import (COUNT, DEADLINE, LINES, ROWS, STATE, Browser,  # noqa: E402
                                 Failure, Relay, column, drive, find_chromium, free_ports,
                                 open_page, open_served)

GAP = "document.getElementById('gap').hidden ? '' : document.getElementById('gap').textContent"
# The numbers of the rows shown, in the order shown (newest first).
NUMBERS = "(%s || []).filter(c => c && c[0]).map(c => Number(c[0]))" % column("n")


def records(first, last):
    return [json.dumps({"n": n, "text": "record %d" % n}) for n in range(first, last + 1)]


async def channel_start(port):
    """The channel's epoch and the number of its next payload, from the first message it sends
    a bsk.v1 client."""
    async with websockets.connect("ws://127.0.0.1:%d/?history=0" % port,
                                  subprotocols=["bsk.v1"]) as client:
        kind, epoch, next_seq = (await asyncio.wait_for(client.recv(), DEADLINE)).split(" ")
        if kind != "e" or client.subprotocol != "bsk.v1":
            raise Failure("the channel's first bsk.v1 message is %s %s" % (kind, epoch))
        return epoch, int(next_seq)


async def wait_published(port, last):
    """Waits until the channel has published payload `last`; returns its epoch."""
    until = time.monotonic() + DEADLINE
    while True:
        epoch, next_seq = await channel_start(port)
        if next_seq > last:
            return epoch
        if time.monotonic() > until:
            raise Failure("the channel published %d of %d records" % (next_seq - 1, last))
        await asyncio.sleep(0.05)


async def check_numbers(browser, expected, what, lines=0):
    """Waits for the rows to hold every number of `expected`, then requires each exactly once,
    and the record count (rows and `lines` text lines) to match: a duplicate or a stray record
    shows either way."""
    expected = sorted(expected)
    await browser.wait_for("(() => { const shown = new Set(%s); return %s.every(n => "
                           "shown.has(n)); })()" % (NUMBERS, json.dumps(expected)), what)
    shown, count = await browser.evaluate("[%s, %s]" % (NUMBERS, COUNT))
    if sorted(shown) != expected or count != len(expected) + lines:
        missing = sorted(set(expected) - set(shown))
        doubled = sorted({n for n in shown if shown.count(n) > 1})
        raise Failure("%s: %d records counted, %d rows; missing %s, doubled %s, stray %s" % (
            what, count, len(shown), missing[:20], doubled[:20],
            sorted(set(shown) - set(expected))[:20]))


async def close_page_sockets(browser):
    """Closes every open WebSocket of the page as a lost connection would, without the page's
    help; returns how many there were."""
    prototype = await browser.call("Runtime.evaluate", expression="WebSocket.prototype")
    found = await browser.call("Runtime.queryObjects",
                               prototypeObjectId=prototype["result"]["objectId"])
    closed = await browser.call(
        "Runtime.callFunctionOn", objectId=found["objects"]["objectId"], returnByValue=True,
        functionDeclaration="function () { const open = this.filter("
                            "(ws) => ws.readyState === WebSocket.OPEN); "
                            "open.forEach((ws) => ws.close()); return open.length; }")
    return closed["result"]["value"]


def created(browser):
    """The URLs of the WebSockets the page created, in order, from the DevTools events."""
    return [e["params"]["url"] for e in browser.events
            if e.get("method") == "Network.webSocketCreated"]


async def wait_created(browser, count):
    until = time.monotonic() + DEADLINE
    while len(created(browser)) < count:
        if time.monotonic() > until:
            raise Failure("the page created %s, expected %d WebSockets"
                          % (created(browser), count))
        await browser.evaluate("1")  # drains the events that came meanwhile
        await asyncio.sleep(0.05)
    return created(browser)[count - 1]


def check_resumed(url, port, epoch, low, high):
    """The WebSocket URL resumes `epoch` after a number from `low` to `high`."""
    parts = urllib.parse.urlsplit(url)
    query = urllib.parse.parse_qs(parts.query)
    since = query.get("since", ["-1"])[0]
    if parts.netloc != "127.0.0.1:%d" % port or sorted(query) != ["epoch", "since"] or \
            query["epoch"] != [epoch] or not since.isdigit() or not low <= int(since) <= high:
        raise Failure("the reconnect %s does not resume epoch %s after %d to %d"
                      % (url, epoch, low, high))


async def stream(feed, first, last):
    """Sends the records one by one, so that they are still coming when the page is cut off."""
    for line in records(first, last):
        feed.send([line])
        await asyncio.sleep(0.005)


async def check_channel(browser, feed, port):
    feed.send(records(1, 50))
    epoch = await wait_published(port, 50)
    await open_served(browser, "http://127.0.0.1:%d/" % port)
    await check_numbers(browser, range(1, 51), "the history when the page opened")
    if len(created(browser)) != 1 or "?" in created(browser)[0]:
        raise Failure("the page opened with %s, expected the channel's URL alone"
                      % created(browser))

    sender = asyncio.ensure_future(stream(feed, 51, 150))
    await browser.wait_for("Math.max(0, ...%s) >= 100" % NUMBERS, "rows up to 100")
    if await close_page_sockets(browser) != 1:
        raise Failure("the page had no one open WebSocket to close")
    await sender
    feed.send(records(151, 250))  # most likely while the page waits to reconnect
    check_resumed(await wait_created(browser, 2), port, epoch, 100, 150)
    await browser.wait_for(STATE + " === 'open'", "the page to reconnect")
    feed.send(records(251, 300))
    await check_numbers(browser, range(1, 301), "records across the reconnect")
    if await browser.evaluate(GAP):
        raise Failure("a resume that lost nothing shows %r" % await browser.evaluate(GAP))

    feed.stop()
    feed.start(port)
    feed.send(records(1001, 1020))
    await browser.wait_for(GAP, "the note on the restarted channel")
    note = await browser.evaluate(GAP)
    if "the channel restarted: earlier payloads are lost" not in note:
        raise Failure("the note on a restarted channel is %r" % note)
    await check_numbers(browser, list(range(1, 301)) + list(range(1001, 1021)),
                        "records after the restart")
    check_resumed(created(browser)[-1], port, epoch, 300, 300)


class FakeServer:
    """A websockets server on loopback that runs `script(client, number)` for its number-th
    client (from 0) and keeps the paths the clients asked for."""

    def __init__(self, script, subprotocols=None):
        self.script, self.subprotocols, self.paths = script, subprotocols, []

    async def __aenter__(self):
        async def handler(client, path=None):
            self.paths.append(client.path)
            try:
                await self.script(client, len(self.paths) - 1)
            except websockets.ConnectionClosed:
                pass  # a page that only tried whether the server speaks bsk.v1

        self.server = await websockets.serve(handler, "127.0.0.1", 0,
                                             subprotocols=self.subprotocols)
        self.url = "ws://127.0.0.1:%d" % self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *error):
        self.server.close()
        await self.server.wait_closed()

    async def wait_clients(self, count):
        until = time.monotonic() + DEADLINE
        while len(self.paths) < count:
            if time.monotonic() > until:
                raise Failure("%d clients came to the fake server, not %d"
                              % (len(self.paths), count))
            await asyncio.sleep(0.05)


async def check_plain_server(browser, viewer):
    """A server that does not take bsk.v1: its messages are payloads, even those shaped like
    numbered ones, and a reconnect asks for no resume."""
    async def script(client, number):
        for message in ('p 1 {"n": 1}', json.dumps({"n": 2}), "e abc 5", "g 0 0"):
            await client.send(message)
        await client.close()

    async with FakeServer(script) as server:
        await open_page(browser, viewer, server.url, loaded=False)
        await server.wait_clients(2)
        await browser.wait_for("%s.includes('g 0 0')" % LINES, "the plain messages")
        lines, numbers, note = await browser.evaluate("[%s, %s, %s]" % (LINES, NUMBERS, GAP))
        if lines[-3:] != ["g 0 0", "e abc 5", 'p 1 {"n": 1}'] or 2 not in numbers or note:
            raise Failure("a plain server's messages show as lines %s, rows %s, note %r"
                          % (lines, numbers, note))
        if server.paths[:2] != ["/", "/"]:
            raise Failure("the page asked a plain server for %s" % server.paths)


async def check_framed_server(browser, viewer):
    """A bsk.v1 server that reports a gap: the note names it, and the page resumes after the
    last number it received."""
    async def script(client, number):
        if number == 0:
            messages = ["e E1 9", 'p 8 {"n": 8}', 'p 9 {"n": 9}', "g 10 12", 'p 13 {"n": 13}']
        else:
            messages = ["e E1 14", 'p 14 {"n": 14}', "p 1e3 <b>bold</b>"]
        for message in messages:
            await client.send(message)
        if number == 0:
            await client.close()
        else:
            await client.wait_closed()

    async with FakeServer(script, subprotocols=["bsk.v1"]) as server:
        await open_page(browser, viewer, server.url, loaded=False)
        await browser.wait_for("%s.length === 1" % LINES, "the odd message")
        await check_numbers(browser, [8, 9, 13, 14], "the fake server's records", lines=1)
        note = await browser.evaluate(GAP)
        if "payloads 10\u201312 could not be recovered" not in note:
            raise Failure("the note on payloads 10 to 12 is %r" % note)
        found = await browser.evaluate("[%s, document.querySelectorAll('main b').length]" % LINES)
        if found != [["p 1e3 <b>bold</b>"], 0] or server.paths[:2] != ["/", "/?epoch=E1&since=13"]:
            raise Failure("from a bsk.v1 server: lines and markup %s, paths %s"
                          % (found, server.paths))


async def run(bsk_run, viewer, work):
    viewer = os.path.abspath(viewer)
    port, = free_ports(1)
    config = os.path.join(work, "resume.json")
    with open(config, "w") as f:
        json.dump({"channels": {"resumed": {"bind_address": "ws://127.0.0.1:%d" % port,
                                            "history": 1000}}}, f)
    feed = Relay(bsk_run, config, os.path.join(work, "bsk-run.log"), feed=True)
    feed.start(port)
    browser = Browser(find_chromium(), os.path.join(work, "profile"))
    try:
        await browser.attach()
        await browser.call("Page.enable")
        await browser.call("Network.enable")
        await check_channel(browser, feed, port)
        await check_plain_server(browser, viewer)
        await check_framed_server(browser, viewer)
        if await browser.evaluate(ROWS) > 500:
            raise Failure("the page keeps more rows than its bound")
        await browser.close()
    finally:
        browser.kill()
        feed.stop()


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    status = drive(lambda work: run(sys.argv[1], sys.argv[2], work))
    if status == 0:
        print("PASS")
    return status


if __name__ == "__main__":
    sys.exit(main())
