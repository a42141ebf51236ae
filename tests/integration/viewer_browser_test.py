"""The viewer page in a real browser.

Starts bsk-run with the demo generator on a ws and a wss channel that admit
only pages opened from disk (Origin "null"), opens examples/viewer.html from
disk in headless Chromium, and checks through the DevTools protocol, from the
page's DOM, that records arrive as rows, that the count rises, that pause
holds rows back while the count goes on, that the filter hides what does not
match, that the page reconnects when bsk-run comes back on the same port, and
that it shows the wss channel as well, and that a channel for another
origin refuses it. The wss channel's certificate is a
throw-away one that the browser is told to accept.

Usage: viewer_browser_test.py BSK_RUN VIEWER_HTML SCREENSHOT_PNG
Exit status 0: passed; 77: skipped (no Chromium); anything else: failed.
"""

import asyncio
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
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
COLUMNS = ["type", "sequence", "timestamp", "flow"]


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
    """bsk-run publishing demo records on one ws channel."""

    def __init__(self, bsk_run, config, log_path):
        self.bsk_run, self.config, self.log_path = bsk_run, config, log_path
        self.process = None

    def start(self, *ports):
        log = open(self.log_path, "ab")
        self.process = subprocess.Popen(
            [self.bsk_run, "-c", self.config, "-d", "--demo=%d" % DEMO_RATE],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        wait_until(lambda: all(listening(p) for p in ports) or self.process.poll() is not None,
                   "bsk-run to listen on ports %s" % (ports,))
        if self.process.poll() is not None:
            raise Failure("bsk-run exited with %d" % self.process.returncode)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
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
                continue  # an event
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
  return {header, cells: row ? [...row.cells].map(td => td.textContent) : []};
})()"""


async def check_rows(browser):
    await browser.wait_for(ROWS + " >= 3", "three rows")
    first = await browser.evaluate(FIRST_ROW)
    if first["header"] != COLUMNS:
        raise Failure("columns are %s, expected %s" % (first["header"], COLUMNS))
    cells = first["cells"]
    if len(cells) != len(COLUMNS) or cells[0] != "flow" or not cells[1].isdigit() \
            or not cells[2].isdigit() or not cells[3].startswith("{ip_version:4 "):
        raise Failure("unexpected row: %s" % cells)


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


async def check_reconnect(browser, relay, ports):
    relay.stop()
    await browser.wait_for(STATE + " === 'waiting'", "the page to notice the lost connection")
    count = await browser.evaluate(COUNT)
    relay.start(*ports)
    await browser.wait_for(STATE + " === 'open'", "the page to reconnect")
    # The restarted demo numbers its records from the start again.
    await browser.wait_for("%s >= %d" % (COUNT, count + 5), "records after reconnecting")


async def open_page(browser, viewer, url):
    await browser.call("Page.navigate", url="file://%s?url=%s" % (viewer, url))
    await browser.wait_for(
        "location.search === %s && document.readyState === 'complete'"
        % json.dumps("?url=" + url), "the page to load")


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


async def run(bsk_run, viewer, screenshot, work):
    viewer = os.path.abspath(viewer)
    port, secure_port, other_port = free_ports(3)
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
                      "allowed_origins": ["https://dash.example.org"]}}}, f)
    log_path = os.path.join(work, "bsk-run.log")
    relay = Relay(bsk_run, config, log_path)
    relay.start(port, secure_port, other_port)
    browser = Browser(find_chromium(), os.path.join(work, "profile"))
    try:
        await browser.attach()
        await browser.call("Page.enable")
        await open_page(browser, viewer, "ws://127.0.0.1:%d" % port)
        await browser.wait_for(STATE + " === 'open'", "the page to connect")
        await check_rows(browser)
        await check_count_rises(browser)
        await check_pause(browser)
        await check_filter(browser)

        # A few seconds of flow make a fuller picture.
        await browser.wait_for("%s >= 40" % ROWS, "forty rows")
        shot = await browser.call("Page.captureScreenshot", format="png")
        os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

        await check_reconnect(browser, relay, (port, secure_port, other_port))
        await check_wss(browser, viewer, secure_port)
        await check_refused(browser, viewer, other_port, log_path)
        await browser.close()
    finally:
        browser.kill()
        relay.stop()


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    bsk_run, viewer, screenshot = sys.argv[1:]
    if not find_chromium():
        print("SKIP: Chromium is not installed (scripts/install-deps installs it)")
        return SKIP
    work = tempfile.mkdtemp(prefix="bsk-viewer-")
    try:
        asyncio.run(asyncio.wait_for(run(bsk_run, viewer, screenshot, work), 90))
    except (Failure, asyncio.TimeoutError) as error:
        print("FAIL: %s" % (error or "the test took too long"))
        log = os.path.join(work, "bsk-run.log")
        if os.path.exists(log):
            with open(log, errors="replace") as f:
                print("bsk-run's log (last lines):\n" + "".join(f.readlines()[-20:]))
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("PASS; screenshot: %s" % screenshot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
