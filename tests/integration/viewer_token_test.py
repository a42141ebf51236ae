"""The served viewer page on a channel that asks for a token, in a real browser.

Starts bsk-run with the demo generator on a ws channel whose auth_tokens holds one token, given
as users give it, through a host variable (-D VIEWER_TOKEN=...), opens the page the channel
serves at its own address in headless Chromium and, through the DevTools protocol, types into
its Token field as a person would:
- nothing: the page shows no records, says it is reconnecting and gives its hint, which names
  the token; bsk-run logs the refusal as "no token";
- a wrong token: the same, and bsk-run says "wrong token";
- the right token: records arrive as rows.
Then the token is nowhere in the page (its text, markup, address, title, cookies and storage),
in no line bsk-run logged, and in no DevTools network event but as the query of the WebSocket
URL that the browser reports it created.

Helpers are those of viewer_browser_test.py, beside this file.

Usage: viewer_token_test.py BSK_RUN
Exit status 0: passed; 77: skipped (no Chromium); anything else: failed.
"""

import json
import os
import re
import secrets
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from viewer_browser_test import (COUNT, HINT, ROWS, STATE, Browser, Failure, Relay,  # noqa: E402
                                 check_rows, drive, find_chromium, free_ports, open_served,
                                 wait_until)

# Everything of the page that could hold a text, besides the Token field that it was typed into.
PAGE_TEXTS = """(() => {
  const storage = (store) => Object.keys(store).map((key) => key + "=" + store.getItem(key));
  return {text: document.body.innerText, markup: document.documentElement.outerHTML,
          location: location.href, title: document.title, cookie: document.cookie,
          url_field: document.getElementById('url').value,
          local_storage: storage(localStorage).join(" "),
          session_storage: storage(sessionStorage).join(" ")};
})()"""


def log_has(log_path, pattern):
    with open(log_path, errors="replace") as f:
        return re.search(pattern, f.read())


async def type_token(browser, text):
    """Replaces the Token field's text with `text` as typed, then clicks Connect."""
    await browser.evaluate("(() => { const f = document.getElementById('token'); f.focus(); "
                           "f.select(); })()")
    await browser.call("Input.insertText", text=text)
    if await browser.evaluate("document.getElementById('token').value") != text:
        raise Failure("the Token field does not hold what was typed, %r" % text)
    # Connect is disabled while an attempt is under way: test and click in one go.
    await browser.wait_for("""(() => { const b = document.getElementById('connect');
                              return !b.disabled && (b.click(), true); })()""", "Connect")


async def check_refused(browser, port, log_path, why):
    """The page was refused for `why`: it shows no records, and says so with its hint."""
    wait_until(lambda: log_has(log_path, r"(?m)guarded: refused WebSocket client \S+: %s$"
                               % re.escape(why)), "bsk-run's line for %s" % why)
    await browser.wait_for(STATE + " === 'waiting'", "the page to say it was refused")
    found = await browser.evaluate("[%s, %s, %s]" % (ROWS, COUNT, HINT))
    lead = "Could not connect to ws://127.0.0.1:%d/." % port
    if found[:2] != [0, 0] or not found[2]["shown"] or lead not in found[2]["text"] \
            or "token" not in found[2]["text"]:
        raise Failure("the page refused for %s shows [rows, records, hint] %s" % (why, found))


def check_network(browser, port, token):
    """The token went into the WebSocket URL's query, and appears in no other place."""
    events = [e for e in browser.events if e.get("method", "").startswith("Network.")]
    created = [e["params"]["url"] for e in events if e["method"] == "Network.webSocketCreated"]
    with_token = [url for url in created if token in url]
    if not with_token:
        raise Failure("no WebSocket was created with the token: %s" % created)
    for url in with_token:
        parts = urllib.parse.urlsplit(url)
        if url != "ws://127.0.0.1:%d/?token=%s" % (port, token) or \
                urllib.parse.parse_qs(parts.query) != {"token": [token]}:
            raise Failure("the WebSocket URL holds the token otherwise than as its query: %s"
                          % url)
    # The handshake's request line repeats the query; nothing else may hold the token.
    for event in events:
        if token in json.dumps(event).replace("?token=" + token, ""):
            raise Failure("the token is in the network event %s" % json.dumps(event)[:400])


async def check_hidden(browser, log_path, tokens):
    texts = await browser.evaluate(PAGE_TEXTS)
    with open(log_path, errors="replace") as f:
        log = f.read()
    for token in tokens:
        found = {place: re.findall(r".{0,60}%s" % token, text) for place, text in texts.items()
                 if token in text}
        if found:
            raise Failure("the page shows a token: %s" % found)
        if token in log:
            raise Failure("bsk-run logged a token: %s" %
                          [line for line in log.splitlines() if token in line])


async def run(bsk_run, work):
    port, = free_ports(1)
    token, wrong = "vt" + secrets.token_hex(12), "vt" + secrets.token_hex(12)
    config = os.path.join(work, "token.json")
    with open(config, "w") as f:
        json.dump({"channels": {"guarded": {"bind_address": "ws://127.0.0.1:%d" % port,
                                            "auth_tokens": ["${VIEWER_TOKEN}"]}}}, f)
    log_path = os.path.join(work, "bsk-run.log")
    relay = Relay(bsk_run, config, log_path, options=["-D", "VIEWER_TOKEN=" + token])
    relay.start(port)
    browser = Browser(find_chromium(), os.path.join(work, "profile"))
    try:
        await browser.attach()
        await browser.call("Page.enable")
        await browser.call("Network.enable")
        page = "http://127.0.0.1:%d/" % port
        await open_served(browser, page)
        await check_refused(browser, port, log_path, "no token")
        await type_token(browser, wrong)
        await check_refused(browser, port, log_path, "wrong token")
        # The hint and the state name the failing channel: by the URL typed, not the one opened.
        await check_hidden(browser, log_path, (wrong,))
        await type_token(browser, token)
        await browser.wait_for(STATE + " === 'open'", "the page to connect with the token")
        await check_rows(browser)
        await check_hidden(browser, log_path, (token, wrong))
        # Events that came after the last call are drained by one more.
        await browser.evaluate("1")
        check_network(browser, port, token)
        check_network(browser, port, wrong)
        await browser.close()
    finally:
        browser.kill()
        relay.stop()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    status = drive(lambda work: run(sys.argv[1], work))
    if status == 0:
        print("PASS")
    return status


if __name__ == "__main__":
    sys.exit(main())
