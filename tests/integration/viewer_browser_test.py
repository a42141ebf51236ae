"""The viewer page in a real browser.

Starts bsk-run with the demo generator on a ws and a wss channel that admit
only pages opened from disk (Origin "null"), opens examples/viewer.html from
disk in headless Chromium, and checks through the DevTools protocol, from the
page's DOM, that records arrive as rows with their nested flow spread into
columns and their epoch milliseconds shown as times, that the count rises,
that pause holds rows back while the count goes on, that the filter hides what
does not match, that a click on a column sorts the rows, that the page
reconnects when bsk-run comes back on the same port, that it shows the wss
channel as well, and that a channel for another origin, or no channel at all,
gets a hint naming the usual causes. The wss channel's certificate is a
throw-away one that the browser is told to accept.

A second bsk-run reads records from this script (-i -) and sends them the
hostile ones: thousands of new keys (columns and cells stay bounded), a record
nested 100,000 deep and one over the size bound (both shown as text, the
records after them as rows), markup in keys and values (shown as text), and
epoch seconds under names that are and are not times.

The page as a channel serves it at its own address (http://127.0.0.1:PORT/ and
https:// for wss): it connects to that channel by itself, under the policy the
channel sends, without a word from the browser about that policy, though
allowed_origins does not list its origin; a token typed in goes into the
WebSocket URL's query and nowhere else. A page of another origin (Python's
http.server on another port) and a sandboxed frame in it (origin "null") try
the same channel and are refused, while each gets into a channel that lists it.

Last, Chromium runs once as a user would, with --screenshot and then with
--dump-dom and no DevTools, and the page it captured must show records.

Usage: viewer_browser_test.py BSK_RUN VIEWER_HTML SCREENSHOT_PNG
Exit status 0: passed; 77: skipped (no Chromium); anything else: failed.
"""

import asyncio
import base64
import datetime
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import websockets

SKIP = 77
DEADLINE = 20.0  # seconds; generous for a loaded machine
DEMO_RATE = 40
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--remote-debugging-port=0", "--window-size=1280,760", "--hide-scrollbars",
    "--ignore-certificate-errors",
]
# The demo's flow record, its nested "flow" spread into columns.
COLUMNS = ["type", "sequence", "timestamp"] + ["flow." + key for key in (
    "ip_version", "ip_protocol", "local_ip", "local_port", "other_ip", "other_port",
    "detected_protocol", "detected_application", "local_packets", "other_packets",
    "local_bytes", "other_bytes", "duration_ms")]
PROTOCOLS = {"TLS", "HTTP", "DNS", "QUIC", "SSH", "NTP", "IMAPS"}
MAX_COLUMNS = 40  # the page's bound; one "more" column follows
KEEP = 500        # the page's default number of rows kept


class Failure(Exception):
    pass


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def free_ports(count):
    """Distinct ports that nothing listens on now: all probes stay bound until all are chosen."""
    probes = [socket.socket() for _ in range(count)]
    try:
        for probe in probes:
            probe.bind(("127.0.0.1", 0))
        return [probe.getsockname()[1] for probe in probes]
    finally:
        for probe in probes:
            probe.close()


def wait_until(condition, what, deadline=DEADLINE):
    until = time.monotonic() + deadline
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > until:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


def make_certificate(work):
    cert, key = os.path.join(work, "server.pem"), os.path.join(work, "server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Relay:
    """bsk-run publishing demo records, or with feed=True the lines given to send()."""

    def __init__(self, bsk_run, config, log_path, feed=False, options=()):
        self.bsk_run, self.config, self.log_path, self.feed = bsk_run, config, log_path, feed
        self.options = list(options)  # more of bsk-run's options, such as -D NAME=VALUE
        self.process = None

    def start(self, *ports):
        log = open(self.log_path, "ab")
        source = ["-i", "-"] if self.feed else ["--demo=%d" % DEMO_RATE]
        self.process = subprocess.Popen(
            [self.bsk_run, "-c", self.config, "-d"] + self.options + source,
            stdin=subprocess.PIPE if self.feed else subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        wait_until(lambda: all(listening(p) for p in ports) or self.process.poll() is not None,
                   "bsk-run to listen on ports %s" % (ports,))
        if self.process.poll() is not None:
            raise Failure("bsk-run exited with %d" % self.process.returncode)

    def send(self, lines):
        self.process.stdin.write("".join(line + "\n" for line in lines).encode())
        self.process.stdin.flush()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process and self.process.stdin:
            self.process.stdin.close()
        self.process = None


class Browser:
    """Headless Chromium with a fresh profile, driven over DevTools."""

    def __init__(self, chromium, profile):
        self.process = subprocess.Popen(
            [chromium] + CHROMIUM_FLAGS + ["--user-data-dir=" + profile, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(profile, "DevToolsActivePort")

        def port():
            if self.process.poll() is not None:
                raise Failure("Chromium exited with %d" % self.process.returncode)
            try:
                with open(port_file) as f:
                    return int(f.readline().strip() or 0)
            except (OSError, ValueError):
                return 0

        self.port = wait_until(port, "Chromium's DevToolsActivePort")
        self.socket = None
        self.next_id = 0
        self.events = []  # DevTools events, in order of arrival

    async def attach(self):
        def page_url():
            try:
                with urllib.request.urlopen(
                        "http://127.0.0.1:%d/json/list" % self.port, timeout=5) as response:
                    targets = json.load(response)
            except OSError:
                return None
            pages = [t for t in targets if t.get("type") == "page"]
            return pages[0]["webSocketDebuggerUrl"] if pages else None

        url = wait_until(page_url, "Chromium's page target")
        self.socket = await websockets.connect(url, max_size=None, ping_interval=None)

    async def call(self, method, **params):
        self.next_id += 1
        ident = self.next_id
        await self.socket.send(json.dumps({"id": ident, "method": method, "params": params}))
        while True:
            reply = json.loads(await asyncio.wait_for(self.socket.recv(), DEADLINE))
            if reply.get("id") != ident:
                self.events.append(reply)
                continue
            if "error" in reply:
                raise Failure("%s: %s" % (method, reply["error"]))
            return reply["result"]

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise Failure("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    async def wait_for(self, expression, what, deadline=DEADLINE):
        until = time.monotonic() + deadline
        while True:
            value = await self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > until:
                state = await self.evaluate("document.getElementById('state').textContent")
                raise Failure("timed out waiting for %s (page state: %s)" % (what, state))
            await asyncio.sleep(0.05)

    async def close(self):
        if self.socket:
            try:
                await self.call("Browser.close")
            except Exception:
                pass
            await self.socket.close()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


# Page expressions.
COUNT = "Number(document.getElementById('count').textContent)"
ROWS = "document.querySelectorAll('#rows tr').length"
STATE = "document.getElementById('state').dataset.state"
# The connection hint as a person sees it: the text of the parts not hidden.
HINT = """(() => {
  const hint = document.getElementById('hint');
  return {shown: !hint.hidden, text: hint.innerText.replace(/\\s+/g, ' ')};
})()"""
# The sequence number of the newest row shown; -1 when there is none.
NEWEST = """(() => {
  const header = [...document.querySelectorAll('#columns th')];
  const i = header.findIndex(th => th.textContent === 'sequence');
  const row = document.querySelector('#rows tr');
  return row && i >= 0 ? Number(row.cells[i].textContent) : -1;
})()"""
FIRST_ROW = """(() => {
  const header = [...document.querySelectorAll('#columns th')].map(th => th.textContent);
  const row = document.querySelector('#rows tr');
  return {header, cells: row ? [...row.cells].map(td => [td.textContent, td.title]) : []};
})()"""
# The cells of one column, top row first, as [text, title]; null where a row has no such cell.
COLUMN = """((key) => {
  const i = [...document.querySelectorAll('#columns th')].findIndex(th => th.textContent === key);
  return i < 0 ? null : [...document.querySelectorAll('#rows tr')].map(
      tr => tr.cells[i] ? [tr.cells[i].textContent, tr.cells[i].title] : null);
})(%s)"""


def column(key):
    return COLUMN % json.dumps(key)


def local_time(raw, unit):
    """What the page should show for an epoch value: local time, milliseconds when present."""
    seconds = raw / 1000 if unit == "ms" else raw
    text = datetime.datetime.fromtimestamp(seconds).strftime("%Y-%m-%d %H:%M:%S")
    if unit == "ms" or seconds != int(seconds):
        text += ".%03d" % (round(seconds * 1000) % 1000)
    return text


def check_time_cell(cell, raw, unit):
    text, title = cell
    if text != local_time(raw, unit) or title.split(" ")[:2] != [str(raw), unit]:
        raise Failure("the time %s %s shows as %r, title %r; expected %r" %
                      (raw, unit, text, title, local_time(raw, unit)))


async def check_rows(browser):
    await browser.wait_for(ROWS + " >= 3", "three rows")
    first = await browser.evaluate(FIRST_ROW)
    if first["header"] != COLUMNS:
        raise Failure("columns are %s, expected %s" % (first["header"], COLUMNS))
    cells = dict(zip(COLUMNS, first["cells"]))
    if len(first["cells"]) != len(COLUMNS) or cells["type"][0] != "flow" \
            or not cells["sequence"][0].isdigit() \
            or cells["flow.detected_protocol"][0] not in PROTOCOLS \
            or not cells["flow.detected_application"][0].endswith(
                (".example.com", ".example.net", ".example.org")):
        raise Failure("unexpected row: %s" % first["cells"])
    # The demo's timestamp is epoch milliseconds; the raw value is the cell's title.
    raw = int(cells["timestamp"][1].split(" ")[0])
    if abs(raw / 1000 - time.time()) > 3600:
        raise Failure("the timestamp's title %r is not the record's time" % cells["timestamp"][1])
    check_time_cell(cells["timestamp"], raw, "ms")


async def check_count_rises(browser):
    before = await browser.evaluate(COUNT)
    await browser.wait_for("%s >= %d" % (COUNT, before + 10), "the count to rise")
    rate = await browser.wait_for("Number(document.getElementById('rate').textContent)",
                                  "a rate above zero")
    if rate > DEMO_RATE * 4:
        raise Failure("rate %s per second, the demo sends %d" % (rate, DEMO_RATE))


async def check_pause(browser):
    await browser.evaluate("document.getElementById('pause').click()")
    pressed = await browser.evaluate(
        "document.getElementById('pause').getAttribute('aria-pressed')")
    if pressed != "true":
        raise Failure("the pause button is not pressed after a click")
    rows, newest, count = await browser.evaluate("[%s, %s, %s]" % (ROWS, NEWEST, COUNT))
    # Well past the page's batching delay, so that a row added now would show.
    await browser.wait_for("%s >= %d" % (COUNT, count + 15), "records while paused")
    after = await browser.evaluate("[%s, %s]" % (ROWS, NEWEST))
    if after != [rows, newest]:
        raise Failure("rows changed while paused: %s -> %s" % ([rows, newest], after))
    held = await browser.evaluate("document.getElementById('held').textContent")
    if not held.startswith("Paused"):
        raise Failure("the page does not say it is paused: %r" % held)

    await browser.evaluate("document.getElementById('pause').click()")
    await browser.wait_for("%s > %d" % (NEWEST, newest), "rows after resuming")


async def check_filter(browser):
    await browser.evaluate("""(() => {
      const filter = document.getElementById('filter');
      filter.value = 'DNS';
      filter.dispatchEvent(new Event('input'));
    })()""")
    shown = await browser.evaluate(
        "[...document.querySelectorAll('#rows tr:not([hidden])')].map(tr => tr.textContent)")
    hidden = await browser.evaluate("document.querySelectorAll('#rows tr[hidden]').length")
    if hidden == 0 or any("DNS" not in text for text in shown):
        raise Failure("the filter kept %d rows without DNS, hid %d" %
                      (sum("DNS" not in t for t in shown), hidden))
    await browser.evaluate("""(() => {
      const filter = document.getElementById('filter');
      filter.value = '';
      filter.dispatchEvent(new Event('input'));
    })()""")


async def click_column(browser, key):
    await browser.evaluate("""((key) => [...document.querySelectorAll('#columns th')]
        .find(th => th.textContent === key).querySelector('button').click())(%s)"""
                           % json.dumps(key))
    return await browser.evaluate("""((key) => [[...document.querySelectorAll('#columns th')]
        .find(th => th.textContent === key).getAttribute('aria-sort'),
        document.getElementById('caption').textContent])(%s)""" % json.dumps(key))


async def numbers(browser, key):
    return [int(cell[0]) for cell in await browser.evaluate(column(key))]


async def check_sort(browser):
    """Clicks sort ascending, descending, then newest first again; rows that arrive while
    sorted go to their places."""
    key = "flow.other_packets"  # 1 to 400: a sort by text rather than by number would show
    state = await click_column(browser, key)
    values = await numbers(browser, key)
    if state != ["ascending", "Records by %s, ascending" % key] or values != sorted(values):
        raise Failure("sorting by %s ascending gave %s, %s" % (key, state, values))
    count, rows = await browser.evaluate("[%s, %s]" % (COUNT, ROWS))
    await browser.wait_for("%s >= %d && %s > %d" % (COUNT, count + 10, ROWS, rows),
                           "rows while sorted")
    values = await numbers(browser, key)
    if values != sorted(values):
        raise Failure("rows that came while sorted are out of order: %s" % values)

    state = await click_column(browser, key)
    values = await numbers(browser, key)
    if state[0] != "descending" or values != sorted(values, reverse=True):
        raise Failure("sorting by %s descending gave %s, %s" % (key, state, values))

    state = await click_column(browser, key)
    await browser.evaluate("document.getElementById('pause').click()")
    sequence = await numbers(browser, "sequence")
    await browser.evaluate("document.getElementById('pause').click()")
    if state != [None, "Records, newest first"] or sequence != sorted(sequence, reverse=True):
        raise Failure("a third click did not restore newest first: %s, %s" % (state, sequence))


async def open_feed(browser, viewer, feed, port):
    """A fresh page on the feed channel; returns once a line sent reaches it, so that every
    line sent after reaches it too. The probes are text lines: they make no columns."""
    await open_page(browser, viewer, "ws://127.0.0.1:%d" % port, loaded=False)
    await browser.wait_for(STATE + " === 'open'", "the page to connect to the feed")
    until = time.monotonic() + DEADLINE
    while await browser.evaluate(COUNT) == 0:
        if time.monotonic() > until:
            raise Failure("no probe line reached the page")
        feed.send(["probe"])
        await asyncio.sleep(0.1)


# What the table costs: columns, rows, cells, the widest row, the newest row's last cell.
SIZE = """(() => {
  const rows = [...document.querySelectorAll('#rows tr')];
  const header = [...document.querySelectorAll('#columns th')].map(th => th.textContent);
  return {columns: header.length, last: header[header.length - 1], rows: rows.length,
          cells: document.querySelectorAll('#rows td').length,
          widest: Math.max(0, ...rows.map(tr => tr.cells.length)),
          newest: rows.length ? rows[0].cells[rows[0].cells.length - 1].textContent : '',
          count: Number(document.getElementById('count').textContent)};
})()"""
NEWEST_FIRST_CELL = "document.querySelector('#rows tr')?.cells[0]?.textContent"


async def check_many_keys(browser, viewer, feed, port):
    """Thousands of records with new keys each: the table keeps MAX_COLUMNS columns and a
    "more" cell per row that holds the rest."""
    await open_feed(browser, viewer, feed, port)
    total = 3000
    feed.send(json.dumps({"id": i, "k%d_a" % i: i, "k%d_b" % i: "v%d" % i})
              for i in range(total))
    await browser.wait_for("%s === '%d'" % (NEWEST_FIRST_CELL, total - 1), "the last record")
    size = await browser.evaluate(SIZE)
    if size["columns"] != MAX_COLUMNS + 1 or size["last"] != "more" or size["rows"] > KEEP \
            or size["widest"] > MAX_COLUMNS + 1 or size["cells"] > KEEP * (MAX_COLUMNS + 1) \
            or size["count"] < total:
        raise Failure("the table is not bounded: %s" % size)
    last = total - 1
    for part in ("2 more", "k%d_a: %d" % (last, last), "k%d_b: v%d" % (last, last)):
        if part not in size["newest"]:
            raise Failure("the newest row's more cell %r lacks %r" % (size["newest"], part))
    # Still working: the filter finds the one record among them.
    await browser.evaluate("""(() => {
      const filter = document.getElementById('filter');
      filter.value = 'v%d"';
      filter.dispatchEvent(new Event('input'));
    })()""" % last)
    shown = await browser.evaluate("document.querySelectorAll('#rows tr:not([hidden])').length")
    if shown != 1:
        raise Failure("the filter for one record of the many shows %d rows" % shown)


def nested(depth):
    return '{"a":' * depth + "1" + "}" * depth


DEEP = nested(100000)     # over the size bound before its depth is looked at
DEEPER = nested(1000)     # within the size bound, over the depth bound
DEEPEST_ROW = nested(64)  # at the depth bound: still a row
BIG = json.dumps({"big": "x" * 100000})
MARKUP = json.dumps({"<img src=x onerror=alert(1)>": "<b>bold</b>", "__proto__": {"polluted": 1}})
# Key, value, and the unit it is shown as a time in (None: shown as it is).
EPOCH_CASES = [
    ("first_seen", 1700000000, "s"),
    ("last_seen", 1700000000.25, "s"),
    ("end_time", 1700000000123, "ms"),
    ("created_at", 1700000000, "s"),
    ("ts", 1700000000123, "ms"),
    ("uptime", 1234567, None),                # a time's name, not a time's value
    ("start_time", 99, None),
    ("count", 1700000000, None),              # a time's value, not a time's name
    ("event_time", "1700000000", None),       # a string is not taken for a number
]
LINES = "[...document.querySelectorAll('#lines li')].map(li => li.textContent)"


async def check_hostile(browser, viewer, feed, port):
    """Records too deep or too large are text lines, markup is text, and none of them keeps
    the records after them from being shown as rows."""
    await open_feed(browser, viewer, feed, port)
    feed.send([DEEP, DEEPER, BIG, MARKUP, DEEPEST_ROW] +
              [json.dumps({"n": n}) for n in range(1, 6)])
    await browser.wait_for("(%s || []).some(c => c && c[0] === '5')" % column("n"), "n 5")
    feed.send([DEEP, json.dumps({"n": 6}), json.dumps({k: v for k, v, _ in EPOCH_CASES})])
    await browser.wait_for("(%s || []).some(c => c && c[0] === '6')" % column("n"), "n 6")
    shown = sorted(int(c[0]) for c in await browser.evaluate(column("n")) if c and c[0])
    if shown != [1, 2, 3, 4, 5, 6]:
        raise Failure("rows after the deep record: %s" % shown)
    lines = await browser.evaluate(LINES)
    deep = [l for l in lines if l.endswith("(not shown as a row: nested deeper than 64 levels)")]
    big = [l for l in lines if l.endswith("(not shown as a row: longer than 65536 characters)")]
    if len(deep) != 1 or len(big) != 3 or max(len(l) for l in lines) > 2100:
        raise Failure("the deep and large records are not cut text lines: %s" %
                      [l[:60] + "..." + l[-60:] for l in lines])
    deepest = [c for c in await browser.evaluate(column("a.a")) or [] if c and c[0]]
    if len(deepest) != 1 or not deepest[0][0].startswith("{a:{a:"):
        raise Failure("a record at the depth bound is not a row: %s" % deepest)

    found = await browser.evaluate("""[
      document.querySelectorAll('main img, main b').length, ({}).polluted === undefined,
      %s, %s]""" % (column("<img src=x onerror=alert(1)>"), column("__proto__.polluted")))
    if found[0] != 0 or not found[1] or [c[0] for c in found[2] if c and c[0]] != ["<b>bold</b>"] \
            or [c[0] for c in found[3] if c and c[0]] != ["1"]:
        raise Failure("markup or __proto__ in a record was not kept as text: %s" % found)

    for key, value, unit in EPOCH_CASES:
        cell = [c for c in await browser.evaluate(column(key)) if c and c[0]]
        if unit:
            check_time_cell(cell[0], value, unit)
        elif cell != [[str(value), ""]]:
            raise Failure("%s %r shows as %s, expected as it is" % (key, value, cell))


async def check_reconnect(browser, relay, ports):
    relay.stop()
    await browser.wait_for(STATE + " === 'waiting'", "the page to notice the lost connection")
    hint = await browser.evaluate(HINT)
    if not hint["shown"] or "was lost" not in hint["text"] \
            or "client_queue_limit" not in hint["text"]:
        raise Failure("the page gives no hint on a lost connection: %s" % hint)
    count = await browser.evaluate(COUNT)
    relay.start(*ports)
    await browser.wait_for(STATE + " === 'open'", "the page to reconnect")
    if (await browser.evaluate(HINT))["shown"]:
        raise Failure("the hint stays after reconnecting")
    # The restarted demo numbers its records from the start again.
    await browser.wait_for("%s >= %d" % (COUNT, count + 5), "records after reconnecting")


async def open_page(browser, viewer, url, loaded=True):
    """Opens the page on a channel; loaded=False does not wait for the load event, which the
    page holds until its first records (or a few seconds)."""
    await browser.call("Page.navigate", url="file://%s?url=%s" % (viewer, url))
    await browser.wait_for(
        "location.search === %s && document.readyState !== 'loading'%s"
        % (json.dumps("?url=" + url), " && document.readyState === 'complete'" if loaded else ""),
        "the page to load")


async def check_wss(browser, viewer, port):
    await open_page(browser, viewer, "wss://127.0.0.1:%d" % port)
    await browser.wait_for(STATE + " === 'open'", "the page to connect over wss")
    await check_rows(browser)


async def check_refused(browser, viewer, port, log_path):
    await open_page(browser, viewer, "ws://127.0.0.1:%d" % port)
    await browser.wait_for(STATE + " === 'waiting'", "the page to be refused")

    def refused():
        with open(log_path, errors="replace") as f:
            return "origin null is not in allowed_origins" in f.read()

    wait_until(refused, "bsk-run's line about the refused origin")
    if await browser.evaluate(ROWS) != 0:
        raise Failure("a refused page shows rows")
    hint = await browser.evaluate(HINT)
    for part in ("Could not connect to ws://127.0.0.1:%d." % port, "allowed_origins",
                 "origin, null", "token"):
        if not hint["shown"] or part not in hint["text"]:
            raise Failure("the hint for a refused page lacks %r: %s" % (part, hint))
    if "certificate" in hint["text"] or "client_queue_limit" in hint["text"]:
        raise Failure("the hint for a refused ws page names wss or drop causes: %s" % hint)


async def check_unreachable_wss(browser, viewer, port):
    """Nothing listens: the hint says so, and for wss names the certificate and where to
    accept it."""
    await open_page(browser, viewer, "wss://127.0.0.1:%d" % port)
    await browser.wait_for(STATE + " === 'waiting'", "the page to find nothing listening")
    hint = await browser.evaluate(HINT)
    for part in ("nothing listens", "certificate", "https://127.0.0.1:%d/" % port):
        if not hint["shown"] or part not in hint["text"]:
            raise Failure("the hint for an unreachable wss channel lacks %r: %s" % (part, hint))


def policy_complaints(browser):
    """What the browser said against a Content-Security-Policy since the last call."""
    said = [e["params"]["entry"].get("text", "") for e in browser.events
            if e.get("method") == "Log.entryAdded"]
    said += [json.dumps(e["params"]) for e in browser.events
             if e.get("method") == "Runtime.consoleAPICalled"]
    browser.events.clear()
    return [text for text in said if "Content Security Policy" in text or "CSP" in text]


async def open_served(browser, url):
    browser.events.clear()
    await browser.call("Page.navigate", url=url)
    await browser.wait_for("location.href === %s && document.readyState === 'complete'"
                           % json.dumps(url), "the served page %s to load" % url)


async def check_served(browser, port, secure_port):
    for page, channel in (("http://127.0.0.1:%d/" % port, "ws://127.0.0.1:%d/" % port),
                          ("https://127.0.0.1:%d/" % secure_port,
                           "wss://127.0.0.1:%d/" % secure_port)):
        await open_served(browser, page)
        await browser.wait_for(STATE + " === 'open'", "the page served at %s to connect" % page)
        await check_rows(browser)
        found = await browser.evaluate("""[document.getElementById('url').value,
            getComputedStyle(document.body).margin, !document.getElementById('token').hidden]""")
        if found != [channel, "0px", True]:
            raise Failure("the page served at %s shows %s, expected %s styled, with a token field"
                          % (page, found, channel))
        complaints = policy_complaints(browser)
        if complaints:
            raise Failure("the browser refused parts of the served page: %s" % complaints)

    await open_served(browser, "http://127.0.0.1:%d/" % port)
    await browser.wait_for(STATE + " === 'open'", "the served page to connect")
    await browser.evaluate("""(() => {
      window.opened = [];
      const Native = WebSocket;
      window.WebSocket = function (url, protocols) {
        opened.push([url, protocols]);
        return new Native(url, protocols);
      };
      document.getElementById('token').value = 's3cret';
      document.getElementById('connect-form').requestSubmit();
    })()""")
    await browser.wait_for(STATE + " === 'open'", "the page to connect with a token")
    found = await browser.evaluate("""[window.opened, location.href,
        document.getElementById('state').textContent, document.getElementById('url').value]""")
    # The page resumes where the connection without the token left off.
    opened = [urllib.parse.urlsplit(url) for url, _ in found[0]]
    if len(opened) != 1 or found[0][0][1] != ["bsk.v1"] or \
            opened[0][:3] != ("ws", "127.0.0.1:%d" % port, "/") or \
            sorted(urllib.parse.parse_qs(opened[0].query)) != ["epoch", "since", "token"] or \
            not opened[0].query.startswith("token=s3cret&") or \
            any("s3cret" in text for text in found[1:]):
        raise Failure("the token went elsewhere than the WebSocket URL's query: %s" % found)


# A page of another origin: it opens a WebSocket to TARGET and to LISTED (a channel that lists
# its origin), and so does a sandboxed frame in it, whose origin is "null", to TARGET and to
# LISTED_NULL. Each result is "open" or "refused".
FOREIGN_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>another origin</title></head><body>
<script>
window.results = {};
function attempt(name, url, report) {
  const ws = new WebSocket(url);
  let opened = false;
  ws.onopen = () => { opened = true; report(name, "open"); ws.close(); };
  ws.onclose = () => { if (!opened) report(name, "refused"); };
}
const keep = (name, result) => { results[name] = result; };
attempt("page", %(target)s, keep);
attempt("page_listed", %(listed)s, keep);
window.addEventListener("message", (event) => keep(event.data[0], event.data[1]));
</script>
<iframe sandbox="allow-scripts" srcdoc="%(frame)s"></iframe>
</body></html>
"""
FOREIGN_FRAME = """<script>
const report = (name, result) => parent.postMessage([name, result], '*');
%(attempt)s
attempt('frame', %(target)s, report);
attempt('frame_listed', %(listed_null)s, report);
</script>"""


def serve_foreign(work, port, targets):
    """Python's http.server on 127.0.0.1:port, serving FOREIGN_PAGE as /foreign.html."""
    folder = os.path.join(work, "foreign")
    os.makedirs(folder)
    attempt = FOREIGN_PAGE.split("<script>")[1].split("const keep")[0]
    frame = FOREIGN_FRAME % dict(attempt=attempt, **{k: json.dumps(v) for k, v in targets.items()})
    with open(os.path.join(folder, "foreign.html"), "w") as f:
        f.write(FOREIGN_PAGE % dict(frame=html_attribute(frame),
                                    **{k: json.dumps(v) for k, v in targets.items()}))
    server = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind",
                               "127.0.0.1", "--directory", folder],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: listening(port) or server.poll() is not None, "http.server to listen")
    return server


def html_attribute(text):
    return text.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;")


async def check_foreign(browser, port, log_path):
    await browser.call("Page.navigate", url="http://127.0.0.1:%d/foreign.html" % port)
    results = await browser.wait_for(
        "Object.keys(window.results || {}).length === 4 && window.results",
        "the other origin's attempts")
    expected = {"page": "refused", "page_listed": "open", "frame": "refused",
                "frame_listed": "open"}
    if results != expected:
        raise Failure("from another origin: %s, expected %s" % (results, expected))

    def refused(origin):
        with open(log_path, errors="replace") as f:
            return re.search(r"served: refused WebSocket client \S+: origin %s is not in "
                             r"allowed_origins" % re.escape(origin), f.read())

    for origin in ("http://127.0.0.1:%d" % port, "null"):
        wait_until(lambda: refused(origin), "the served channel's line refusing " + origin)


def one_shot(chromium, viewer, url, screenshot, work):
    """Chromium run once as a user would, no DevTools: the screenshot must be a PNG and the
    DOM it dumps, captured at the same moment (the load event), must show records."""
    page = "file://%s?url=%s" % (viewer, url)
    flags = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--window-size=1280,760", "--hide-scrollbars"]

    def chromium_once(*extra):
        profile = tempfile.mkdtemp(prefix="profile-", dir=work)
        try:
            return subprocess.run([chromium] + flags + ["--user-data-dir=" + profile] +
                                  list(extra) + [page], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, timeout=DEADLINE * 2).stdout
        except subprocess.TimeoutExpired:
            raise Failure("chromium %s did not finish" % " ".join(extra))

    chromium_once("--screenshot=" + screenshot)
    with open(screenshot, "rb") as f:
        if f.read(8) != b"\x89PNG\r\n\x1a\n":
            raise Failure("chromium --screenshot wrote no PNG")
    dom = chromium_once("--dump-dom").decode(errors="replace")
    count = re.search(r'<span id="count" class="figure">(\d+)</span>', dom)
    rows = re.search(r'<tbody id="rows">(.*?)</tbody>', dom, re.S)
    shown = rows.group(1).count("<tr") if rows else 0
    if not count or int(count.group(1)) == 0 or shown == 0 or 'data-state="open"' not in dom:
        raise Failure("chromium --dump-dom shows %s records, %d rows" %
                      (count.group(1) if count else "no", shown))


async def run(bsk_run, viewer, screenshot, work):
    viewer = os.path.abspath(viewer)
    port, secure_port, other_port, feed_port, closed_port, served_port, foreign_port = \
        free_ports(7)
    foreign = "http://127.0.0.1:%d" % foreign_port
    cert, key = make_certificate(work)
    config = os.path.join(work, "viewer.json")
    with open(config, "w") as f:
        # Pages opened from disk send the origin "null"; the page must get in.
        json.dump({"channels": {
            "viewer": {"bind_address": "ws://127.0.0.1:%d" % port, "allowed_origins": ["null"]},
            "secure": {"bind_address": "wss://127.0.0.1:%d" % secure_port,
                       "tls_cert": cert, "tls_key": key, "tls_ca": "NONE",
                       "allowed_origins": ["null"]},
            "other": {"bind_address": "ws://127.0.0.1:%d" % other_port,
                      "allowed_origins": ["https://dash.example.org", foreign]},
            # Neither "null" nor the page's own origin is listed.
            "served": {"bind_address": "ws://127.0.0.1:%d" % served_port,
                       "allowed_origins": ["https://dash.example.org"]}}}, f)
    feed_config = os.path.join(work, "feed.json")
    with open(feed_config, "w") as f:
        json.dump({"channels": {"feed": {"bind_address": "ws://127.0.0.1:%d" % feed_port,
                                         "allowed_origins": ["null"]}}}, f)
    log_path = os.path.join(work, "bsk-run.log")
    relay = Relay(bsk_run, config, log_path)
    relay.start(port, secure_port, other_port, served_port)
    feed = Relay(bsk_run, feed_config, os.path.join(work, "feed.log"), feed=True)
    feed.start(feed_port)
    http_server = serve_foreign(work, foreign_port, {
        "target": "ws://127.0.0.1:%d/" % served_port, "listed": "ws://127.0.0.1:%d/" % other_port,
        "listed_null": "ws://127.0.0.1:%d/" % feed_port})
    browser = Browser(find_chromium(), os.path.join(work, "profile"))
    try:
        await browser.attach()
        await browser.call("Page.enable")
        await browser.call("Log.enable")
        await browser.call("Runtime.enable")
        await check_served(browser, served_port, secure_port)
        await check_foreign(browser, foreign_port, log_path)
        await open_page(browser, viewer, "ws://127.0.0.1:%d" % port)
        await browser.wait_for(STATE + " === 'open'", "the page to connect")
        await check_rows(browser)
        await check_count_rises(browser)
        await check_pause(browser)
        await check_filter(browser)
        await check_sort(browser)

        # A few seconds of flow make a fuller picture.
        await browser.wait_for("%s >= 40" % ROWS, "forty rows")
        shot = await browser.call("Page.captureScreenshot", format="png")
        os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

        await check_reconnect(browser, relay, (port, secure_port, other_port, served_port))
        await check_wss(browser, viewer, secure_port)
        await check_refused(browser, viewer, other_port, log_path)
        await check_unreachable_wss(browser, viewer, closed_port)
        await check_many_keys(browser, viewer, feed, feed_port)
        await check_hostile(browser, viewer, feed, feed_port)
        await browser.close()
        one_shot(find_chromium(), viewer, "ws://127.0.0.1:%d" % port,
                 os.path.join(os.path.dirname(os.path.abspath(screenshot)), "viewer-one-shot.png"),
                 work)
    finally:
        browser.kill()
        http_server.terminate()
        http_server.wait()
        relay.stop()
        feed.stop()


def drive(scenario):
    """Runs the coroutine scenario(work) in a fresh folder, bounded at 150 seconds, and returns
    the exit status; on a failure bsk-run's log (work/bsk-run.log) is shown."""
    if not find_chromium():
        print("SKIP: Chromium is not installed (scripts/install-deps installs it)")
        return SKIP
    work = tempfile.mkdtemp(prefix="bsk-viewer-")
    try:
        asyncio.run(asyncio.wait_for(scenario(work), 150))
    except (Failure, asyncio.TimeoutError) as error:
        print("FAIL: %s" % (error or "the test took too long"))
        log = os.path.join(work, "bsk-run.log")
        if os.path.exists(log):
            with open(log, errors="replace") as f:
                print("bsk-run's log (last lines):\n" + "".join(f.readlines()[-20:]))
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    bsk_run, viewer, screenshot = sys.argv[1:]
    status = drive(lambda work: run(bsk_run, viewer, screenshot, work))
    if status == 0:
        print("PASS; screenshot: %s" % screenshot)
    return status


if __name__ == "__main__":
    sys.exit(main())
