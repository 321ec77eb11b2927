"""The add form in headless Chromium: what it checks before sending, how it
confirms an entry, entries kept in the browser while the server cannot be
reached, and "Study now" from the review list."""

import json
import socket
import threading
import unittest

import harness
import test_dashboard_browser as dashboard
from test_dashboard_browser import SKIP_REASON, TOOLS, entry, stored

# The suite's browser for the class and its helpers for serving a diary,
# opening the page and filling the form, taken as they are.
HELPERS = ("setUpClass", "tearDownClass", "serve", "open", "rows", "text_of", "show", "today_in_browser", "open_form", "fill_form",
           "submit_and_wait_for_message", "stored_token", "new_tab", "review_items", "day_in_browser",
           "use_test_clock", "_try_cdp", "set_clock", "CLOCK_HOOK", "run_axe", "assert_axe_clean_everywhere",
           "write_file", "check_import")

# What the page says where it would ask for the token, when the service has none.
NO_TOKEN = ('The server has no API token set up, so it cannot take entries. Whoever runs the service sets '
            'one in Secret_Token_Key and starts it again (see "The API token" in the README); then reload '
            'this page.')
REFUSED = "The server refused the API token. Enter the right token and try again."

# Every request the page makes, by method, in window.__calls.
COUNT_CALLS_JS = """
    const realFetch = window.fetch;
    window.__calls = [];
    window.fetch = function (url, options) {
      window.__calls.push((options && options.method) || 'GET');
      return realFetch.apply(this, arguments);
    };"""

# Where an element is on the screen: whether all of it is in the viewport.
IN_VIEW_JS = """const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;"""


class CuttingProxy:
    """Passes HTTP requests to the service, one per connection; the first
    POST reaches the service (so the entry is stored), but its reply breaks
    off after the head, before the body."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.requests = []
        self.cut = 0
        self.server = socket.create_server(("127.0.0.1", 0))
        self.addr = f"127.0.0.1:{self.server.getsockname()[1]}"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._connection, args=(conn,), daemon=True).start()

    @staticmethod
    def _read_request(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        length = 0
        kept = [lines[0]]
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
            if name.strip().lower() not in (b"connection", b"keep-alive"):
                kept.append(line)
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            body += chunk
        kept.append(b"Connection: close")
        return lines[0].decode(), b"\r\n".join(kept) + b"\r\n\r\n" + body

    def _connection(self, conn):
        with conn:
            request = self._read_request(conn)
            if request is None:
                return
            line, raw = request
            self.requests.append(line.split(" ")[0])
            with socket.create_connection(("127.0.0.1", self.upstream_port), timeout=10) as up:
                up.sendall(raw)
                reply = b""
                while True:
                    chunk = up.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
            if line.startswith("POST ") and self.cut == 0:
                # The service stored it; the browser gets the reply's head
                # and then nothing. (A connection closed before any byte of
                # the reply makes Chromium itself send the POST again.)
                self.cut += 1
                conn.sendall(reply.partition(b"\r\n\r\n")[0] + b"\r\n\r\n")
                return
            conn.sendall(reply)

    def close(self):
        self.server.close()


@unittest.skipUnless(TOOLS, SKIP_REASON)
class AddFormTest(unittest.TestCase):
    def setUp(self):
        b = self.browser
        # Each test starts in a tab of its own (with the network), nothing kept.
        self.new_tab(close_old=True)
        b.cdp("Emulation.clearDeviceMetricsOverride")
        b.get("about:blank")

    def fresh_page(self, svc):
        b = self.browser
        b.get(f"http://{svc.addr}/dashboard")
        b.execute("localStorage.clear(); sessionStorage.clear()")
        self.open(svc)

    def rules(self):
        """Each field's rule as shown, and whether it is marked as failing."""
        return self.browser.execute("""return Object.fromEntries(
            ['f-date', 'f-subject', 'f-duration', 'f-level', 'token'].map(id => {
              const rule = document.getElementById(id + '-rule');
              return [id, [rule.textContent, rule.classList.contains('error')]];
            }));""")

    def outbox(self):
        """The waiting list: its title and each line's text."""
        return self.browser.execute("""const box = document.getElementById('outbox');
            return box.hidden ? null : [document.getElementById('outbox-title').textContent,
              Array.from(box.querySelectorAll('li'), li => li.firstChild.textContent)];""")

    # ---- checks before sending ----

    def test_the_form_checks_every_field_before_asking_for_the_token_or_sending(self):
        b = self.browser
        svc = self.serve([entry()])
        before = svc.read_data()
        self.fresh_page(svc)
        self.open_form()
        b.execute(COUNT_CALLS_JS)
        # Nothing in the form looks filled in, and the levels say what they mean.
        self.assertEqual(b.execute("""return Array.from(document.querySelectorAll('#add-form [placeholder]'),
            n => n.id)"""), [])
        level_rule = self.rules()["f-level"][0]
        self.assertRegex(level_rule, r"1 is easy")
        self.assertRegex(level_rule, r"5 is very hard")

        # A blank form: every missing field says so beside itself, in plain
        # words; the token is not asked for and nothing is sent.
        b.execute("document.getElementById('f-date').value = ''")
        b.click("#f-submit")
        rules = self.rules()
        self.assertEqual({k: v[1] for k, v in rules.items()},
                         {"f-date": True, "f-subject": True, "f-duration": True, "f-level": True, "token": False})
        for field, (text, _) in rules.items():
            with self.subTest(field=field):
                self.assertNotRegex(text, r"nil|isn't right|Lavel")
        self.assertEqual(b.execute("return document.activeElement.id"), "f-date")
        self.assertTrue(b.execute(IN_VIEW_JS, "#f-date-rule"))
        self.assertEqual(b.execute("return window.__calls"), [])

        # Filled but for a level, with 0 minutes: those two only.
        b.execute("document.getElementById('f-date').value = '2026-03-01'")
        b.type("#f-subject", "Physics")
        b.type("#f-duration", "0")
        b.click("#f-submit")
        self.assertEqual([k for k, v in self.rules().items() if v[1]], ["f-duration", "f-level"])
        self.assertEqual(b.execute("return document.activeElement.id"), "f-duration")
        # A field put right loses its mark as it is typed in.
        b.type("#f-duration", "25")
        self.assertFalse(self.rules()["f-duration"][1])

        # Everything else ready: now the token is asked for, where the person looks.
        b.click(".levels label:nth-child(2) span")
        b.click("#f-submit")
        self.assertTrue(self.rules()["token"][1])
        self.assertEqual(b.execute("return document.activeElement.id"), "f-token")
        self.assertTrue(b.execute(IN_VIEW_JS, "#token-rule"))
        self.assertEqual(b.execute("return window.__calls"), [])
        self.assertEqual(svc.read_data(), before)

        b.type("#f-token", harness.TOKEN)
        self.assertIn("Saved", self.submit_and_wait_for_message())
        self.assertEqual(json.loads(svc.read_data())[-1],
                         stored(entry(date="2026-03-01", subject="Physics", duration=25, level=2)))
        self.assertEqual(self.outbox(), None)

    def test_a_refusal_the_page_cannot_foresee_shows_the_servers_words_and_keeps_the_form(self):
        b = self.browser
        svc = self.serve([entry()])
        before = svc.read_data()
        self.fresh_page(svc)
        # Beyond the 64-bit range: a whole number to the page, unreadable to the server.
        self.fill_form(minutes="99999999999999999999", token=harness.TOKEN)
        self.assertEqual(self.submit_and_wait_for_message(), "The newlog can't decoder")
        self.assertEqual(svc.read_data(), before)
        self.assertEqual(b.execute("return document.getElementById('f-duration').value"), "99999999999999999999")
        self.assertEqual(self.outbox(), None)
        self.assertEqual(b.execute("return localStorage.getItem('studylog.outbox')"), None)

    # ---- a service without a token ----

    def test_a_service_without_a_token_is_named_wherever_the_page_would_ask_for_one(self):
        b = self.browser
        svc = harness.Service(data=json.dumps([entry()]), token=None)
        self.addCleanup(svc.close)
        svc.wait_listening()
        before = svc.read_data()
        self.fresh_page(svc)
        # An entry left waiting from before, and a token kept from before.
        waiting = entry(date="2026-02-01", subject="Physics", theme="Optics", duration=10, level=2)
        b.execute("""localStorage.setItem('studylog.outbox', JSON.stringify([{id: 'a', entry: arguments[0],
            state: 'waiting', before: 0, message: ''}])); localStorage.setItem('studylog.token', 'old');""",
                  waiting)
        # Every request from the first moment of the page on is counted.
        added = b.cdp("Page.addScriptToEvaluateOnNewDocument", source=COUNT_CALLS_JS)
        self.addCleanup(lambda: self._try_cdp("Page.removeScriptToEvaluateOnNewDocument",
                                              identifier=added["identifier"]))
        self.open(svc)
        self.open_form()
        # Said at once, in the form and by the waiting list; no token is asked for.
        self.assertEqual(self.text_of("#form-message"), NO_TOKEN)
        self.assertFalse(b.displayed("#f-token"))
        self.assertFalse(b.displayed("#token-state"))
        self.assertEqual(self.outbox(), ["1 entry waiting to be sent. " + NO_TOKEN,
                                         ["2026-02-01, Physics \u2014 Optics, 10 minutes"]])
        b.click("#outbox-retry")
        self.assertEqual(self.outbox()[0], "1 entry waiting to be sent. " + NO_TOKEN)

        # A ready entry is not sent, and stays in the form.
        self.fill_form(subject="Biology", theme="Cells", minutes="30", level=2, challenge="")
        b.execute("document.getElementById('f-date').value = '2026-03-01'")
        self.assertEqual(self.submit_and_wait_for_message(), NO_TOKEN)
        self.assertEqual(b.execute("return document.getElementById('f-duration').value"), "30")
        self.assertFalse(self.rules()["token"][1])

        # The import says the same before it reads anything.
        b.click("#import summary")
        self.assertFalse(b.displayed("#import-token"))
        self.assertEqual(self.check_import(self.write_file("rows.csv", dashboard.HEADER_LINE +
                                                           "2026-03-01,Math,t,30,,3\n")), NO_TOKEN)

        self.assertEqual(b.execute("return window.__calls"), [])
        self.assertEqual(svc.read_data(), before)
        self.assertEqual(len(json.loads(b.execute("return localStorage.getItem('studylog.outbox')"))), 1)
        self.assertEqual(b.execute("return localStorage.getItem('studylog.token')"), "old")
        self.assertNotIn("refused", b.execute("return document.body.innerText"))

    def test_with_a_token_set_a_wrong_one_is_still_blamed(self):
        b = self.browser
        svc = self.serve([entry()])
        self.fresh_page(svc)
        self.assertIsNone(b.execute("return document.getElementById('no-api-token')"))
        self.fill_form(token="not-the-token")
        self.assertEqual(self.submit_and_wait_for_message(), REFUSED)
        self.assertTrue(b.displayed("#f-token"))

    # ---- the first entry ----

    def test_the_first_entry_is_confirmed_with_the_form_where_it_was(self):
        b = self.browser
        svc = self.serve("[]\n")
        b.viewport(390, 700, mobile=True)
        self.addCleanup(b.cdp, "Emulation.clearDeviceMetricsOverride")
        self.fresh_page(svc)
        # A remembered token: the form keeps its height when Add is pressed.
        b.execute("localStorage.setItem('studylog.token', arguments[0])", harness.TOKEN)
        self.open(svc)
        self.fill_form(subject="Biology", theme="Cells", minutes="30", level=2, challenge="")
        b.execute("document.getElementById('f-submit').scrollIntoView({block: 'center'})")
        top = b.execute("return document.getElementById('add').getBoundingClientRect().top")
        b.execute("window.__samePage = true")
        b.click("#f-submit")
        b.wait_for("return !window.__samePage && document.readyState === 'complete'"
                   " && document.getElementById('page-rows') !== null")
        self.assertEqual(self.rows(), [[self.today_in_browser(), "Biology", "Cells", "30", "2", ""]])
        self.assertEqual(b.execute("""const v = id => document.getElementById(id).value;
            return [document.getElementById('add').open, document.getElementById('form-message').textContent,
                    v('f-subject'), v('f-theme'), v('f-duration')];"""),
                         [True, "Saved. It is the first entry in the table below.", "Biology", "", ""])
        self.assertAlmostEqual(b.execute("return document.getElementById('add').getBoundingClientRect().top"),
                               top, delta=2)
        self.assertTrue(b.execute(IN_VIEW_JS, "#form-message"))
        # The confirmation is shown once: a reload does not bring it back.
        self.open(svc)
        self.assertEqual(self.text_of("#form-message"), "")

    # ---- entries kept while the server cannot be reached ----

    def go_offline(self, offline):
        """Takes this tab's network away (every request fails), or gives it back."""
        self.browser.cdp("Network.enable")
        self.browser.cdp("Network.emulateNetworkConditions", offline=offline, latency=0,
                         downloadThroughput=-1, uploadThroughput=-1)

    def test_entries_added_offline_are_sent_once_in_order_after_the_tab_is_reopened(self):
        b = self.browser
        old = entry(date="2026-01-05", subject="Math", theme="Series", duration=40, level=3)
        svc = self.serve([old])
        self.fresh_page(svc)
        added = [entry(date=f"2026-02-0{i}", subject=s, theme=t, duration=10 * i, level=i)
                 for i, (s, t) in enumerate([("Physics", "Optics"), ("Math", "Series"),
                                             ("Chemistry", "Moles"), ("Art", "Hands")], 1)]
        # The second is the same as an entry already in the diary, but for
        # its date, which the page keeps apart.
        self.go_offline(True)
        self.assertEqual(b.execute_async("""const done = arguments[0];
            fetch('/dashboard').then(() => done('reached'), () => done(navigator.onLine))"""), False)
        for i, e in enumerate(added):
            self.fill_form(subject=e["subject"], theme=e["theme"], minutes=str(e["duration"]),
                           level=e["challenge_level"], challenge="",
                           token=harness.TOKEN if i == 0 else None)
            b.execute("document.getElementById('f-date').value = arguments[0]", e["date"])
            message = self.submit_and_wait_for_message()
            self.assertIn("kept in this browser", message)
        self.assertEqual(b.execute("return document.getElementById('f-duration').value"), "")
        title, lines = self.outbox()
        self.assertTrue(title.startswith("4 entries waiting to be sent."), title)
        self.assertEqual(lines, ["2026-02-01, Physics \u2014 Optics, 10 minutes",
                                 "2026-02-02, Math \u2014 Series, 20 minutes",
                                 "2026-02-03, Chemistry \u2014 Moles, 30 minutes",
                                 "2026-02-04, Art \u2014 Hands, 40 minutes"])
        self.assertIn("other devices do not see it", self.text_of("#outbox-hint"))
        # One is discarded (after a question).
        b.execute("window.confirm = () => true")
        b.click("#outbox-items li:nth-child(3) button")
        self.assertEqual(self.outbox()[0].split(".")[0], "3 entries waiting to be sent")
        self.assertEqual(len(json.loads(svc.read_data())), 1)

        # The tab is closed; the network comes back; the page is opened again.
        # The token was kept for that tab only, so it is asked for.
        self.new_tab(close_old=True)
        b.get(f"http://{svc.addr}/dashboard")
        self.open(svc)
        self.assertTrue(b.execute("return document.getElementById('add').open"))
        self.assertIn("3 entries waiting to be sent. Enter the API token", self.outbox()[0])
        self.assertEqual(len(json.loads(svc.read_data())), 1)
        b.type("#f-token", harness.TOKEN)
        b.click("#outbox-retry")
        b.wait_for("return document.getElementById('outbox').hidden")
        kept = [added[0], added[1], added[3]]
        self.assertEqual(json.loads(svc.read_data()), [stored(old)] + [stored(e) for e in kept])
        # The form says that they went.
        self.assertEqual(b.execute("""const m = document.getElementById('form-message');
            return [m.textContent, m.className];"""),
            ["Sent: 3 waiting entries are in the diary now.", "message ok"])
        # They join the table at once (newest first).
        self.assertEqual([r[1] for r in self.rows()], ["Art", "Math", "Physics", "Math"])
        self.assertEqual(b.execute("return localStorage.getItem('studylog.outbox')"), None)

    def test_entries_waiting_go_when_the_connection_returns_or_the_service_is_back(self):
        b = self.browser
        svc = self.serve([])
        self.fresh_page(svc)
        b.execute("localStorage.setItem('studylog.token', arguments[0])", harness.TOKEN)
        self.open(svc)
        # Offline: kept; back online: sent without a click.
        self.go_offline(True)
        self.fill_form(subject="Physics", theme="Optics", minutes="15", level=2, challenge="")
        self.assertIn("kept in this browser", self.submit_and_wait_for_message())
        self.assertEqual(self.outbox()[0], "1 entry waiting to be sent. This device is offline: "
                                           "it is sent when the connection returns.")
        # Nothing failed: the notice is information, not an error.
        self.assertEqual(b.execute("return document.getElementById('form-message').className"), "message info")
        self.go_offline(False)
        b.wait_for("return document.getElementById('outbox').hidden")
        self.assertEqual([e["subject"] for e in json.loads(svc.read_data())], ["Physics"])
        # The service stopped while the browser is online: the page cannot
        # know whether the POST got there, so it looks at the list first once
        # the service is back, and sends it then.
        port = svc.port
        svc.stop()
        b.execute(COUNT_CALLS_JS)
        self.fill_form(subject="Math", theme="Limits", minutes="20", level=4, challenge="")
        self.assertIn("could not be reached", self.submit_and_wait_for_message())
        self.assertEqual(b.execute("return document.getElementById('form-message').className"), "message error")
        back = harness.Service(shared_dir=svc.dir, args=["-addr", f"127.0.0.1:{port}"])
        self.addCleanup(back.close)
        back.port = port  # the page's own address
        back.wait_listening()
        # "Send now", unless a retry of the page's own got there first.
        b.execute("if (!document.getElementById('outbox').hidden) document.getElementById('outbox-retry').click()")
        b.wait_for("return document.getElementById('outbox').hidden")
        self.assertEqual([e["subject"] for e in json.loads(back.read_data())], ["Physics", "Math"])
        # The form's "not sent yet" is replaced once the entry is in.
        self.assertRegex(b.execute("return document.getElementById('form-message').textContent"),
                         r"^Sent: \d{4}-\d\d-\d\d, Math \u2014 Limits, 20 minutes is in the diary now, "
                         r"marked in the table below\.$")
        # The POST that failed, the looks at the list while the service was
        # down, then the list that did not hold it, and the POST again.
        calls = b.execute("return window.__calls")
        self.assertEqual((calls[0], calls[-2:], calls.count("POST")), ("POST", ["GET", "POST"], 2))

    def test_a_post_stored_whose_reply_is_cut_is_stored_once(self):
        b = self.browser
        svc = self.serve([entry()])
        proxy = CuttingProxy(svc.port)
        self.addCleanup(proxy.close)
        b.get(f"http://{proxy.addr}/dashboard")
        b.execute("localStorage.clear(); sessionStorage.clear()")
        self.open(proxy)
        self.fill_form(subject="Physics", theme="Optics", minutes="15", level=2, challenge="",
                       token=harness.TOKEN)
        b.click("#f-submit")
        # The retry after the lost reply looks at the list and finds it there.
        b.wait_for("return document.getElementById('outbox').hidden"
                   " && document.querySelectorAll('#page-rows tr').length === 2")
        self.assertEqual(proxy.cut, 1)
        self.assertEqual([e["subject"] for e in json.loads(svc.read_data())], ["Math", "Physics"])
        # The POST, then the list that found it; never a second POST.
        self.assertEqual(proxy.requests[-2:], ["POST", "GET"])
        self.assertEqual(proxy.requests.count("POST"), 1)

    def test_axe_finds_nothing_in_the_marked_fields_and_the_waiting_list(self):
        b = self.browser
        svc = self.serve([entry()])
        self.fresh_page(svc)
        self.go_offline(True)
        self.fill_form(token=harness.TOKEN)
        self.assertIn("kept in this browser", self.submit_and_wait_for_message())
        b.execute("document.getElementById('f-date').value = ''")
        b.click("#f-submit")
        self.assertEqual([k for k, v in self.rules().items() if v[1]], ["f-date", "f-duration", "f-level"])
        self.assertIsNotNone(self.outbox())
        self.assert_axe_clean_everywhere(widths=(320, 390, 1280))

    # ---- "Study now" ----

    def test_study_now_dates_the_form_asks_before_touching_a_running_timer_and_shows_what_it_filled(self):
        b = self.browser
        d = self.day_in_browser
        svc = self.serve([entry(date=d(-20), subject="Japanese", theme="Kanji N3", level=5),
                          entry(date=d(-2), subject="Physics", theme="Optics", level=1)])
        b.viewport(390, 800, mobile=True)
        self.addCleanup(b.cdp, "Emulation.clearDeviceMetricsOverride")
        self.fresh_page(svc)
        self.use_test_clock(1_800_000_000_000)
        self.open(svc)
        self.show("#review-list")
        b.click("#review-list li:first-child button.study-now")
        values = b.execute("""const v = id => document.getElementById(id).value;
            return [v('f-date'), v('f-subject'), v('f-theme'), v('t-subject'), v('t-theme')];""")
        self.assertEqual(values, [self.today_in_browser(), "Japanese", "Kanji N3", "Japanese", "Kanji N3"])
        # On a phone the person is taken to what was filled, not past it.
        for css in ("#t-subject", "#t-theme", "#timer-start"):
            with self.subTest(css):
                self.assertTrue(b.execute(IN_VIEW_JS, css))
        self.assertEqual(b.execute("return document.activeElement.id"), "timer-start")

        # A running session of Physics is not renamed without asking.
        b.type("#t-subject", "Physics")
        b.type("#t-theme", "Optics")
        b.click("#timer-start")
        self.set_clock(1_800_000_000_000 + 20 * 60_000)
        b.execute("window.__confirmAnswer = false; window.__asked = [];"
                  " const c = window.confirm; window.confirm = m => { window.__asked.push(m); return c(m); };")
        self.show("#review-list")
        b.click("#review-list li:first-child button.study-now")
        self.assertEqual(len(b.execute("return window.__asked")), 1)
        self.assertIn("Physics \u2014 Optics, 20 minutes", b.execute("return window.__asked[0]"))
        self.assertEqual(json.loads(b.execute("return localStorage.getItem('studylog.timer')"))["subject"],
                         "Physics")
        # Said yes: the Physics session goes into the form to be added, and
        # the timer is ready for the review.
        b.execute("window.__confirmAnswer = true")
        b.click("#review-list li:first-child button.study-now")
        self.assertIsNone(b.execute("return localStorage.getItem('studylog.timer')"))
        self.assertEqual(b.execute("""const v = id => document.getElementById(id).value;
            return [v('f-subject'), v('f-theme'), v('f-duration'), v('t-subject'), v('t-theme'),
                    document.getElementById('timer-start').hidden];"""),
                         ["Physics", "Optics", "20", "Japanese", "Kanji N3", False])
        self.assertIn("Japanese \u2014 Kanji N3", self.text_of("#form-message"))


for _name in HELPERS:
    setattr(AddFormTest, _name, vars(dashboard.DashboardBrowserTest)[_name])


if __name__ == "__main__":
    unittest.main()
