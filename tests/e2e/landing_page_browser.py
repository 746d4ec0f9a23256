#!/usr/bin/env python3
"""Browser checks of mailgauge's landing page, used by landing_page_test.sh.

  landing_page_browser.py CHROMIUM BASE_URL METRICS_PATH VERSION SCREENSHOT WORKDIR

Three headless Chromium runs:
  1. --dump-dom: the rendered DOM has the title, heading, the two links in
     order and the version paragraph;
  2. --screenshot: a picture of the page, kept as SCREENSHOT;
  3. the DevTools protocol over --remote-debugging-pipe (no websocket needed):
     the page loads without console errors or failed requests, /favicon.ico is
     requested and the browser decodes it as a 32x32 image, and the built-in
     style is in effect.
The icon bytes are also fetched and their ICO header parsed here.

Prints nothing on success; on failure prints one reason on stdout and exits 1.
"""

import fcntl
import html.parser
import json
import os
import select
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

CHROMIUM_FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--hide-scrollbars",
    "--window-size=1280,900",
]


class Failure(Exception):
    pass


def check(cond, why):
    if not cond:
        raise Failure(why)


def chromium_args(chromium, workdir, *extra):
    profile = tempfile.mkdtemp(prefix="profile.", dir=workdir)
    return [chromium, *CHROMIUM_FLAGS, f"--user-data-dir={profile}", *extra]


class PageParser(html.parser.HTMLParser):
    """Collects title, h1 text, links inside list items and the version paragraph."""

    def __init__(self):
        super().__init__()
        self.stack = []
        self.title = ""
        self.h1 = ""
        self.links = []  # [href, text]
        self.version = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.stack.append((tag, attrs))
        if tag == "a" and any(t == "li" for t, _ in self.stack[:-1]):
            self.links.append([attrs.get("href"), ""])
        if tag == "p":
            if "version" in (attrs.get("class") or "").split():
                self.version = ""

    def handle_endtag(self, tag):
        while self.stack:
            t, _ = self.stack.pop()
            if t == tag:
                break

    def handle_data(self, data):
        tags = [t for t, _ in self.stack]
        if "title" in tags:
            self.title += data
        if "h1" in tags:
            self.h1 += data
        if "a" in tags and "li" in tags and self.links:
            self.links[-1][1] += data
        if "p" in tags and self.version is not None:
            _, attrs = next((s for s in reversed(self.stack) if s[0] == "p"))
            if "version" in (attrs.get("class") or "").split():
                self.version += data


def check_dom(chromium, url, metrics_path, version, workdir):
    out = subprocess.run(
        chromium_args(chromium, workdir, "--dump-dom", url),
        capture_output=True,
        text=True,
        timeout=90,
    )
    check(out.returncode == 0 and "<html" in out.stdout, f"--dump-dom failed: {out.stderr.strip()[-300:]}")
    page = PageParser()
    page.feed(out.stdout)
    check(page.title.strip() == "mailgauge", f"title is {page.title.strip()!r}")
    check(page.h1.strip() == "mailgauge", f"heading is {page.h1.strip()!r}")
    want = [[metrics_path, "Metrics"], ["/healthz", "Health Check"]]
    got = [[h, t.strip()] for h, t in page.links]
    check(got == want, f"links are {got}, want {want}")
    check(page.version is not None, "no version paragraph")
    check(page.version.strip() == f"Version: {version}", f"version paragraph is {page.version.strip()!r}")


def check_screenshot(chromium, url, screenshot, workdir):
    if os.path.exists(screenshot):
        os.remove(screenshot)
    # Chromium writes the file relative to its working folder when given a bare name.
    out = subprocess.run(
        chromium_args(chromium, workdir, f"--screenshot={os.path.abspath(screenshot)}", url),
        capture_output=True,
        text=True,
        timeout=90,
    )
    check(os.path.exists(screenshot), f"--screenshot wrote nothing: {out.stderr.strip()[-300:]}")
    with open(screenshot, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", "screenshot is not a PNG")
    width, height = struct.unpack(">II", head[16:24])
    check(width > 0 and height > 0, "screenshot is empty")


class DevTools:
    """The DevTools protocol over Chromium's pipe: NUL-terminated JSON messages on
    descriptors 3 (to the browser) and 4 (from it)."""

    def __init__(self, chromium, workdir):
        to_r, self.to_w = os.pipe()
        self.from_r, from_w = os.pipe()

        def wire():
            # Move both ends out of the way first: either may already sit on 3 or 4.
            high_r = fcntl.fcntl(to_r, fcntl.F_DUPFD, 10)
            high_w = fcntl.fcntl(from_w, fcntl.F_DUPFD, 10)
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)
            os.set_inheritable(3, True)
            os.set_inheritable(4, True)

        self.proc = subprocess.Popen(
            chromium_args(chromium, workdir, "--remote-debugging-pipe", "about:blank"),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            preexec_fn=wire,
            close_fds=False,
        )
        os.close(to_r)
        os.close(from_w)
        self.buf = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def close(self):
        try:
            self.send("Browser.close", session=False)
        except (Failure, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.to_w)
        os.close(self.from_r)

    def send(self, method, params=None, session=True):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self.to_w, json.dumps(msg).encode() + b"\0")
        return self.next_id

    def read(self, deadline):
        """The next message, or None when the deadline passes."""
        while b"\0" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.from_r], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.from_r, 1 << 16)
            check(chunk, "the browser closed the DevTools pipe")
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\0", 1)
        return json.loads(raw)

    def call(self, method, params=None, session=True, timeout=30):
        want = self.send(method, params, session)
        deadline = time.monotonic() + timeout
        while True:
            msg = self.read(deadline)
            check(msg is not None, f"no answer to {method}")
            if msg.get("id") == want:
                check("error" not in msg, f"{method}: {msg.get('error')}")
                return msg.get("result", {})
            if "method" in msg:
                self.events.append(msg)

    def wait_for(self, done, timeout):
        """Collects events until done(events) holds or the time is up."""
        deadline = time.monotonic() + timeout
        while not done(self.events):
            msg = self.read(deadline)
            if msg is None:
                return False
            if "method" in msg:
                self.events.append(msg)
        return True


PAGE_PROBE = """
(async () => {
  const css = (sel, prop) => { const e = document.querySelector(sel); return e ? getComputedStyle(e)[prop] : null; };
  const icon = document.querySelector('link[rel~="icon"]');
  const decoded = await new Promise(resolve => {
    if (!icon) return resolve('no icon link');
    const img = new Image();
    img.onload = () => resolve(img.naturalWidth + 'x' + img.naturalHeight);
    img.onerror = () => resolve('error');
    img.src = icon.href;
  });
  return {
    title: document.title,
    iconType: icon ? icon.type : null,
    decoded,
    bodyBackground: css('body', 'backgroundImage'),
    bodyAnimation: css('body', 'animationName'),
    h1Animation: css('h1', 'animationName'),
    liBlur: css('li', 'backdropFilter'),
    liAnimation: css('li', 'animationName'),
    aAnimation: css('a', 'animationName'),
    versionColor: css('p.version', 'color'),
  };
})()
"""


def is_icon_response(event):
    if event["method"] != "Network.responseReceived":
        return False
    return urllib.parse.urlsplit(event["params"]["response"]["url"]).path == "/favicon.ico"


def check_devtools(chromium, url, workdir):
    dt = DevTools(chromium, workdir)
    try:
        target = dt.call("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        dt.session = dt.call("Target.attachToTarget", {"targetId": target, "flatten": True}, session=False)[
            "sessionId"
        ]
        for domain in ("Runtime", "Log", "Network", "Page"):
            dt.call(f"{domain}.enable")
        dt.call("Page.navigate", {"url": url})
        check(
            dt.wait_for(lambda ev: any(e["method"] == "Page.loadEventFired" for e in ev), 30),
            "the page did not finish loading",
        )
        # The browser fetches the tab icon by itself, after the page has loaded.
        check(
            dt.wait_for(lambda ev: any(is_icon_response(e) for e in ev), 15),
            "the browser never requested /favicon.ico",
        )
        probe = dt.call("Runtime.evaluate", {"expression": PAGE_PROBE, "awaitPromise": True, "returnByValue": True})
        check("exceptionDetails" not in probe, f"page probe failed: {probe.get('exceptionDetails')}")
        page = probe["result"]["value"]
        # Let late requests and messages arrive.
        dt.wait_for(lambda ev: False, 1.5)
    finally:
        dt.close()

    errors = []
    for e in dt.events:
        p = e.get("params", {})
        if e["method"] == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
            errors.append("console: " + " ".join(str(a.get("value", a.get("description"))) for a in p.get("args", [])))
        elif e["method"] == "Runtime.exceptionThrown":
            errors.append("exception: " + p.get("exceptionDetails", {}).get("text", ""))
        elif e["method"] == "Log.entryAdded" and p.get("entry", {}).get("level") == "error":
            errors.append("log: " + p["entry"].get("text", ""))
        elif e["method"] == "Network.loadingFailed" and not p.get("canceled"):
            errors.append("request failed: " + p.get("errorText", ""))
    check(not errors, "; ".join(errors))

    icon = next(e["params"]["response"] for e in dt.events if is_icon_response(e))
    check(icon["status"] == 200, f"/favicon.ico answered {icon['status']}")
    check(icon.get("mimeType") == "image/x-icon", f"/favicon.ico came as {icon.get('mimeType')}")
    check(page["decoded"] == "32x32", f"the browser decoded the icon as {page['decoded']}")
    check(page["iconType"] == "image/x-icon", f"icon link type is {page['iconType']}")

    check("linear-gradient" in (page["bodyBackground"] or ""), f"body background is {page['bodyBackground']}")
    for key, want in (
        ("bodyAnimation", "gradientShift"),
        ("h1Animation", "bounce"),
        ("liAnimation", "float"),
        ("aAnimation", "pulse"),
        ("liBlur", "blur(10px)"),
        ("versionColor", "rgb(240, 240, 240)"),
    ):
        check(page[key] == want, f"{key} is {page[key]!r}, want {want!r}")


def check_icon_bytes(base):
    with urllib.request.urlopen(base + "/favicon.ico", timeout=10) as r:
        body = r.read()
    check(len(body) == 4286, f"icon has {len(body)} bytes")
    reserved, kind, count = struct.unpack_from("<HHH", body, 0)
    width, height, _, _, planes, bits, size, offset = struct.unpack_from("<BBBBHHII", body, 6)
    check((reserved, kind, count) == (0, 1, 1), "not an ICO header with one image")
    check((width, height, planes, bits, size, offset) == (32, 32, 1, 32, 4264, 22), "unexpected icon entry")
    info = struct.unpack_from("<IiiHHI", body, 22)
    check(info == (40, 32, 64, 1, 32, 0), f"unexpected bitmap header {info}")


def main():
    chromium, base, metrics_path, version, screenshot, workdir = sys.argv[1:7]
    url = base + "/"
    try:
        check_icon_bytes(base)
        check_dom(chromium, url, metrics_path, version, workdir)
        check_screenshot(chromium, url, screenshot, workdir)
        check_devtools(chromium, url, workdir)
    except Failure as e:
        print(e)
        return 1
    except (OSError, subprocess.SubprocessError, ValueError, KeyError) as e:
        print(f"{type(e).__name__}: {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
