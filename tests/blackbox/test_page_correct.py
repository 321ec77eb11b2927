"""Edit, Delete and Undo on the page, in headless Chromium, the data file
checked after each step. The same steps run on two layouts: as scripts/serve
lays them out (the service on one port told of the correction server on
another by Corrections_URL, which answers CORS for the page's origin), and
through the nginx front (https, its password, the front's /corrections
passed to the correction server). Chromium takes the loopback for a secure
context, so on the first layout the page is also opened under a LAN name
that it resolves to the loopback, over plain http, where the browser has no
crypto.subtle."""

import json
import unittest

import harness
import test_dashboard_browser as dashboard
import test_page_form as page_form
import webdriver
from test_correct import CORRECT, Pair, correction
from test_dashboard_browser import SKIP_REASON, TOOLS, entry, load_page, stored
from test_nginx import LOGIN, NGINX, OPENSSL, VIOLATIONS_JS, Front, PinnedBrowser, spki_hash
from test_nginx import SKIP_REASON as FRONT_SKIP_REASON

# The page's own helpers, the same on either layout.
PAGE_HELPERS = ("rows", "text_of", "open_form", "fill_form", "submit_and_wait_for_message")
# Those of one browser for every test, in a new tab for each.
ONE_BROWSER_HELPERS = ("tearDownClass", "new_tab", "run_axe", "assert_axe_clean_everywhere",
                       "_try_cdp")

MATH = entry(date="2026-12-14", subject="Math", theme="Limits", duration=450, level=4, challenge="epsilon")
PHYSICS = entry(date="2026-12-15", subject="Physics", theme="Optics", duration=30, level=2)
ART = entry(date="2026-12-16", subject="Art", theme="Colour", duration=20, level=1)
CHANGED = "This entry changed meanwhile, in another tab or on another device"
LOOPBACK = "127.0.0.1"
LAN_NAME = "studylog.test"  # the browser's resolver maps it to the loopback


def label(e):
    return f"{e['date']}, {e['subject']} \u2014 {e['theme']}, {e['duration']} minutes"


class Served(Pair):
    """The service and, unless `corrections` is off, the correction server
    in one folder, each on its own port, as scripts/serve starts them; both
    answer the name `host`, under which the page is opened."""

    def __init__(self, entries, corrections=True, host=LOOPBACK):
        self.cor = None
        cport = harness.free_port()
        names = {} if host == LOOPBACK else {"Allowed_Hosts": host}
        env = dict(names, Corrections_URL=f"http://{host}:{cport}/corrections") if corrections else names
        self.svc = harness.Service(data=json.dumps([stored(e) for e in entries]), env=env)
        page_origin = f"http://{host}:{self.svc.port}"
        try:
            self.svc.wait_listening()
            if corrections:
                self.cor = harness.Service(shared_dir=self.svc.dir, binary=CORRECT, env=names, args=[
                    "-addr", f"127.0.0.1:{cport}", "-origins", page_origin])
                self.cor.port = cport
                self.cor.wait_listening()
        except BaseException:
            self.close()
            raise
        self.page_url = page_origin + "/dashboard"
        self.corrections_url = env.get("Corrections_URL")

    def diary(self):
        return json.loads(self.svc.read_data())


class Fronted:
    """The service and the correction server behind the nginx front, which
    the page is opened through."""

    def __init__(self, entries):
        self.front = Front(entries=[stored(e) for e in entries])
        self.page_url = self.front.url("/dashboard")
        self.corrections_url = self.front.url("/corrections")

    def correct(self, body):
        """A correction sent through the front, as another device's page sends it."""
        return self.front.request("POST", "/corrections", body=body, token=harness.TOKEN, headers={
            "Content-Type": "application/json", "Origin": self.front.origin})

    def diary(self):
        return json.loads(self.front.svc.read_data())

    def close(self):
        self.front.close()


class EditDeleteUndo:
    """The steps of Edit, Delete and Undo, on the layout a subclass's
    `lay_out(entries, **how)` starts: it returns what it started (its
    page_url, the corrections_url the page should send to, correct(body)
    sent behind the page's back, diary()) with self.browser ready to open
    the page."""

    def start(self, entries, width, **how):
        served = self.lay_out(entries, **how)
        self.addCleanup(served.close)
        b = self.browser
        b.viewport(width, 900, mobile=width < 600)
        b.get(served.page_url)
        b.execute("localStorage.clear(); sessionStorage.clear();"
                  " localStorage.setItem('studylog.token', arguments[0])", harness.TOKEN)
        load_page(b, served.page_url)
        return served

    def assert_corrections_went_to(self, url):
        """The page sent its corrections to `url` alone, and its policy
        blocked nothing on the way."""
        self.assertEqual(self.browser.execute("""return Array.from(new Set(performance.getEntriesByType('resource')
            .map(r => r.name).filter(name => name.includes('/corrections'))));"""), [url])
        self.assertEqual(self.browser.execute("return window.__violations"), [])

    def press(self, what, e):
        """Clicks the Edit or Delete of the entry `e`, found by its name."""
        self.browser.click(f'button[aria-label="{what} {label(e)}"]')

    def wait_message(self, css, start):
        return self.browser.wait_for("""const m = document.querySelector(arguments[0]);
            return m.textContent.startsWith(arguments[1]) && m.textContent;""", css, start)

    def focused(self):
        return self.browser.execute("return document.activeElement.id || document.activeElement.getAttribute('aria-label')")

    def test_edit_delete_and_undo_each_then_undo_an_add(self):
        for width in (390, 1280):
            with self.subTest(width=width):
                self.edit_delete_and_undo(width)

    def edit_delete_and_undo(self, width, **how):
        s = self.start([MATH, PHYSICS, ART], width, **how)
        b = self.browser
        original = [stored(MATH), stored(PHYSICS), stored(ART)]

        # Edit: the form, filled in (with the entry picked last); the minutes put right.
        self.press("Edit", ART)
        self.press("Edit", MATH)
        self.assertEqual(b.execute("""const v = id => document.getElementById(id).value;
            return [v('f-date'), v('f-subject'), v('f-theme'), v('f-duration'), v('f-challenge'),
                    document.querySelector('input[name=challenge_level]:checked').value,
                    document.getElementById('f-submit').textContent, document.activeElement.id];"""),
                         ["2026-12-14", "Math", "Limits", "450", "epsilon", "4", "Save the change", "f-date"])
        # Its plain checks hold: no minutes is said so beside the field.
        b.type("#f-duration", "0")
        b.click("#f-submit")
        self.assertIn("whole number", self.text_of("#f-duration-rule"))
        self.assertEqual(s.diary(), original)
        b.type("#f-duration", "45")
        b.click("#f-submit")
        fixed = dict(stored(MATH), duration=45)
        self.wait_message("#correct-message", "Saved the change")
        self.assertEqual(s.diary(), [fixed, original[1], original[2]])
        self.assertIn(["2026-12-14", "Math", "Limits", "45", "4", "epsilon", "EditDelete"], self.rows())
        self.assertEqual(self.focused(), "correct-undo")
        self.assertEqual(b.execute("return document.getElementById('f-submit').textContent"), "Add entry")
        # Undo: as it was.
        b.click("#correct-undo")
        self.wait_message("#correct-message", "Undone")
        self.assertEqual(s.diary(), original)
        self.assertFalse(b.displayed("#correct-undo"))

        # Delete, at once; Undo puts it back at its place.
        self.press("Delete", PHYSICS)
        self.wait_message("#correct-message", "Deleted")
        self.assertEqual(s.diary(), [original[0], original[2]])
        self.assertEqual(len(self.rows()), 2)
        self.assertEqual(self.focused(), "correct-undo")
        b.click("#correct-undo")
        self.wait_message("#correct-message", "Undone")
        self.assertEqual(s.diary(), original)
        self.assertEqual(len(self.rows()), 3)

        # Right after an add, Undo removes that entry.
        self.fill_form(subject="Chemistry", theme="Moles", minutes="40", level=3, challenge="")
        self.assertIn("Saved", self.submit_and_wait_for_message())
        added = stored(entry(date=b.execute("return document.getElementById('f-date').value"),
                             subject="Chemistry", theme="Moles", duration=40, level=3))
        self.assertEqual(s.diary(), original + [added])
        self.assertTrue(b.displayed("#add-undo"))
        self.assertEqual(b.execute("return document.getElementById('add-undo').getAttribute('aria-label')"),
                         "Undo adding " + label(added))
        b.click("#add-undo")
        self.wait_message("#form-message", "Undone")
        self.assertEqual(s.diary(), original)
        self.assertEqual(len(self.rows()), 3)
        self.assertFalse(b.displayed("#add-undo"))
        self.assert_corrections_went_to(s.corrections_url)

    def test_an_entry_changed_meanwhile_is_shown_as_it_is_and_the_edit_stays(self):
        for width in (390, 1280):
            with self.subTest(width=width):
                s = self.start([MATH, PHYSICS, ART], width)
                b = self.browser
                seen = [stored(MATH), stored(PHYSICS), stored(ART)]
                # Behind the page's back, another device puts the first entry right.
                reply = s.correct(correction("replace", 0, seen, dict(stored(MATH), duration=50)))
                self.assertEqual(reply.status, 200, reply)
                now = [dict(stored(MATH), duration=50), seen[1], seen[2]]
                self.press("Edit", MATH)
                b.type("#f-duration", "45")
                b.click("#f-submit")
                message = self.wait_message("#form-message", CHANGED)
                self.assertIn("not saved", message)
                self.assertEqual(s.diary(), now)
                # The table shows the entry as it is now; the edit is still in the form.
                self.assertIn(["2026-12-14", "Math", "Limits", "50", "4", "epsilon", "EditDelete"], self.rows())
                self.assertEqual(b.execute("return document.getElementById('f-duration').value"), "45")
                self.assertIn(CHANGED, self.text_of("#correct-message"))

                # The entry edited is gone as it was: the form adds again, its
                # fields kept.
                self.assertIn("no longer in the diary", message)
                self.assertEqual(b.execute("return document.getElementById('f-submit').textContent"), "Add entry")
                self.assertFalse(b.displayed("#f-cancel-edit"))

                # Another entry changed meanwhile: the edit is kept, and saved
                # on the entry it named once the person saves again.
                reply = s.correct(correction("remove", 2, now))
                self.assertEqual(reply.status, 200, reply)
                self.press("Edit", now[1])
                b.type("#f-duration", "35")
                b.click("#f-submit")
                self.wait_message("#form-message", CHANGED)
                self.assertEqual(s.diary(), now[:2])
                self.assertEqual(b.execute("return document.getElementById('f-duration').value"), "35")
                b.click("#f-submit")
                self.wait_message("#correct-message", "Saved the change")
                self.assertEqual(s.diary(), [now[0], dict(now[1], duration=35)])
                self.assert_corrections_went_to(s.corrections_url)


@unittest.skipUnless(TOOLS, SKIP_REASON)
class CorrectOnThePageTest(EditDeleteUndo, unittest.TestCase):
    """On scripts/serve's layout, in one browser, a new tab for each test."""

    @classmethod
    def setUpClass(cls):
        cls.browser = webdriver.Browser(extra_args=[f"--host-resolver-rules=MAP {LAN_NAME} {LOOPBACK}"])

    def setUp(self):
        b = self.browser
        self.new_tab(close_old=True)
        b.cdp("Page.addScriptToEvaluateOnNewDocument", source=VIOLATIONS_JS)
        b.cdp("Emulation.clearDeviceMetricsOverride")
        b.color_scheme("light")

    def lay_out(self, entries, corrections=True, host=LOOPBACK):
        return Served(entries, corrections, host)

    def test_on_a_plain_http_lan_name_the_page_hashes_by_itself(self):
        # Which hash the page takes: the browser's on the loopback, its own
        # under the LAN name, where it is no secure context.
        for host, secure in ((LOOPBACK, True), (LAN_NAME, False)):
            with self.subTest(host=host):
                self.start([MATH], 390, host=host)
                self.assertEqual(self.browser.execute(
                    "return [window.isSecureContext, Boolean(window.crypto && crypto.subtle)]"), [secure, secure])
        self.edit_delete_and_undo(390, host=LAN_NAME)

    def test_offline_they_say_they_need_a_connection_and_without_a_server_they_are_hidden(self):
        b = self.browser
        s = self.start([MATH, PHYSICS], 1280)
        page_form.AddFormTest.go_offline(self, True)
        self.addCleanup(page_form.AddFormTest.go_offline, self, False)
        self.press("Delete", PHYSICS)
        self.assertIn("need a connection", self.text_of("#correct-message"))
        self.press("Edit", MATH)
        self.assertIn("need a connection", self.text_of("#correct-message"))
        self.assertEqual(s.diary(), [stored(MATH), stored(PHYSICS)])
        # An entry added offline waits; Undo discards it from the outbox.
        self.fill_form(subject="Chemistry", theme="Moles", minutes="40", level=3, challenge="")
        self.assertIn("Not sent yet", self.submit_and_wait_for_message())
        self.assertEqual(len(json.loads(b.execute("return localStorage.getItem('studylog.outbox')"))), 1)
        b.click("#add-undo")
        self.wait_message("#form-message", "Undone")
        self.assertIsNone(b.execute("return localStorage.getItem('studylog.outbox')"))
        page_form.AddFormTest.go_offline(self, False)
        b.execute("window.dispatchEvent(new Event('online'))")
        self.assertEqual(s.diary(), [stored(MATH), stored(PHYSICS)])

        self.start([MATH, PHYSICS], 1280, corrections=False)
        self.assertEqual(b.execute("return document.querySelectorAll('#entries button[data-correct]').length"), 0)
        self.assertEqual(len(self.rows()[0]), 6)

    def test_axe_and_the_phones_width_with_the_controls_shown(self):
        b = self.browser
        s = self.start([MATH, PHYSICS, dict(ART, theme="A rather long theme " * 6)], 320)
        self.press("Delete", PHYSICS)
        self.wait_message("#correct-message", "Deleted")
        self.press("Edit", MATH)
        faults = b.execute(dashboard.DashboardBrowserTest.LAYOUT_FAULTS_JS, 320)
        self.assertEqual(faults, {"wide": [], "scrolling": [], "broken": [], "small": []})
        self.assertTrue(b.displayed("#f-cancel-edit"))
        self.assert_axe_clean_everywhere(widths=(320, 390, 1280))
        self.assertEqual(len(s.diary()), 2)


@unittest.skipUnless(TOOLS, SKIP_REASON)
@unittest.skipUnless(NGINX and OPENSSL, FRONT_SKIP_REASON)
class CorrectThroughTheFrontTest(EditDeleteUndo, unittest.TestCase):
    """Through the nginx front: a browser for each front, which trusts
    exactly its certificate."""

    def lay_out(self, entries):
        served = Fronted(entries)
        try:
            self.browser = PinnedBrowser(spki_hash(served.front.cert))
        except BaseException:
            served.close()
            raise
        self.addCleanup(self.browser.quit)
        self.browser.cdp("Page.addScriptToEvaluateOnNewDocument", source=VIOLATIONS_JS)
        # As a person who typed the name and password into the browser's
        # prompt: the browser keeps them for the site.
        self.browser.get(served.front.url("/dashboard", login=LOGIN))
        return served


for _name in PAGE_HELPERS:
    setattr(EditDeleteUndo, _name, vars(dashboard.DashboardBrowserTest)[_name])
for _name in ONE_BROWSER_HELPERS:
    setattr(CorrectOnThePageTest, _name, vars(dashboard.DashboardBrowserTest)[_name])


if __name__ == "__main__":
    unittest.main()
