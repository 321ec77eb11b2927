"""A small W3C WebDriver client for headless Chromium through chromedriver,
built on the standard library alone (urllib + json)."""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

CHROMIUM_NAMES = ("chromium", "chromium-browser", "google-chrome")
# The W3C key under which a found element's id comes back.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
# How long a wait for something the page does lasts at most. Only a page
# that never gets there waits it out: a page loaded by a sanitizer build on a
# busy two-core machine is slow, not wrong, so no test may pass or fail by
# how close to this an event comes.
PATIENCE = 180
# WebDriver key codes.
TAB = "\ue004"
ENTER = "\ue007"
SPACE = "\ue00d"


def find_tools():
    """(chromium, chromedriver) paths, or None when either is missing."""
    browser = next((p for p in map(shutil.which, CHROMIUM_NAMES) if p), None)
    driver = shutil.which("chromedriver")
    return (browser, driver) if browser and driver else None


class WebDriverError(RuntimeError):
    pass


class Browser:
    """One headless Chromium session with a fresh profile."""

    def __init__(self, width=1200, height=900, trace_categories=None, extra_args=()):
        """trace_categories: a comma-separated list of Chromium trace
        categories to record into the "performance" log (see trace_events).
        extra_args: more command-line switches for Chromium."""
        tools = find_tools()
        if tools is None:
            raise WebDriverError("chromium or chromedriver not found")
        browser, driver = tools
        self.profile = tempfile.mkdtemp(prefix="studylog-chromium-")
        self.downloads = os.path.join(self.profile, "downloads")
        os.mkdir(self.downloads)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.driver_log = open(os.path.join(self.profile, "chromedriver.log"), "wb")
        self.proc = subprocess.Popen(
            [driver, f"--port={self.port}"], stdout=self.driver_log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        try:
            self._wait_ready()
            args = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-dev-shm-usage",
                    f"--user-data-dir={os.path.join(self.profile, 'user-data')}",
                    f"--window-size={width},{height}", *extra_args]
            options = {"binary": browser, "args": args}
            match = {"browserName": "chrome", "goog:chromeOptions": options}
            if trace_categories:
                options["perfLoggingPrefs"] = {"enableNetwork": False, "enablePage": False,
                                               "traceCategories": trace_categories}
                match["goog:loggingPrefs"] = {"performance": "ALL"}
            caps = {"capabilities": {"alwaysMatch": match}}
            reply = self._call("POST", "/session", caps)
            self.session = reply["sessionId"]
            self.cdp("Page.setDownloadBehavior", behavior="allow", downloadPath=self.downloads)
        except BaseException:
            self.quit()
            raise

    # ---- plumbing ----
    def _wait_ready(self, timeout=PATIENCE):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise WebDriverError("chromedriver exited early")
            try:
                if self._call("GET", "/status").get("ready"):
                    return
            except (OSError, WebDriverError):
                pass
            time.sleep(0.05)
        raise WebDriverError("chromedriver did not become ready")

    def _call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            value = payload.get("value", {})
            raise WebDriverError(f"{method} {path}: {value.get('error')}: {value.get('message')}")
        return payload.get("value")

    def _session_call(self, method, path, body=None):
        return self._call(method, f"/session/{self.session}{path}", body)

    # ---- browsing ----
    def get(self, url):
        self._session_call("POST", "/url", {"url": url})

    def execute(self, script, *args):
        """Runs `script` as a function body in the page and returns its result."""
        return self._session_call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """Like execute; the script calls arguments[arguments.length-1](result)."""
        return self._session_call("POST", "/execute/async", {"script": script, "args": list(args)})

    def wait_for(self, script, *args, timeout=PATIENCE):
        """Waits until `script` returns a truthy value, and returns it. Errors
        while waiting (a page in the middle of loading) count as not yet."""
        deadline = time.time() + timeout
        last_error = None
        while True:
            try:
                value = self.execute(script, *args)
                if value:
                    return value
            except WebDriverError as e:  # e.g. the page is being reloaded
                last_error = e
            if time.time() > deadline:
                raise WebDriverError(f"timed out waiting for: {script} (last error: {last_error})")
            time.sleep(0.05)

    def find(self, css):
        ref = self._session_call("POST", "/element", {"using": "css selector", "value": css})
        return ref[ELEMENT_KEY]

    def click(self, css):
        """Clicks the element where a pointer would. It is brought into view
        first and two frames are let pass: rows that are laid out only once
        they come into view (content-visibility) could otherwise move it
        between the moment the driver finds its place and the click. A tab
        that draws no frames goes on after half a second."""
        self.execute_async("""const [css, done] = arguments;
            let finished = false;
            const finish = () => { if (!finished) { finished = true; done(); } };
            document.querySelector(css).scrollIntoView({block: 'center'});
            requestAnimationFrame(() => requestAnimationFrame(finish));
            setTimeout(finish, 500);""", css)
        self._session_call("POST", f"/element/{self.find(css)}/click", {})

    def type(self, css, text):
        element = self.find(css)
        self._session_call("POST", f"/element/{element}/clear", {})
        self._session_call("POST", f"/element/{element}/value", {"text": text})

    def press(self, *keys):
        """Presses and releases each key in turn, on whatever has the focus
        (a character, or a WebDriver key code such as TAB)."""
        actions = []
        for key in keys:
            actions += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        self._session_call("POST", "/actions", {"actions": [
            {"type": "key", "id": "keyboard", "actions": actions}]})

    def displayed(self, css):
        return self._session_call("GET", f"/element/{self.find(css)}/displayed")

    def cdp(self, command, **params):
        """Sends a DevTools Protocol command through chromedriver."""
        return self._session_call("POST", "/goog/cdp/execute", {"cmd": command, "params": params})

    def color_scheme(self, scheme):
        """Emulates prefers-color-scheme: "light" or "dark"."""
        self.cdp("Emulation.setEmulatedMedia",
                 features=[{"name": "prefers-color-scheme", "value": scheme}])

    def viewport(self, width, height, mobile=False):
        self.cdp("Emulation.setDeviceMetricsOverride", width=width, height=height,
                 deviceScaleFactor=1, mobile=mobile)

    def screenshot(self):
        """The visible page as PNG bytes."""
        return base64.b64decode(self._session_call("GET", "/screenshot"))

    def full_page_screenshot(self):
        """The whole page, below the fold too, as PNG bytes."""
        shot = self.cdp("Page.captureScreenshot", format="png", captureBeyondViewport=True)
        return base64.b64decode(shot["data"])

    def trace_events(self):
        """The trace events recorded since the last call (needs
        trace_categories); reading them ends the current trace buffer."""
        entries = self._session_call("POST", "/se/log", {"type": "performance"})
        events = []
        for e in entries:
            message = json.loads(e["message"])["message"]
            if message.get("method") == "Tracing.dataCollected":
                events.append(message["params"])
        return events

    def quit(self):
        try:
            if self.session is not None:
                self._session_call("DELETE", "")
        except (OSError, WebDriverError):
            pass
        self.session = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.driver_log.close()
        shutil.rmtree(self.profile, ignore_errors=True)
