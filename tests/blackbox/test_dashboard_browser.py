"""The dashboard as a person sees it: the real binary serves the shipped
template, and headless Chromium loads, reads, clicks and types.

Set STUDYLOG_SCREENSHOT_DIR to keep light, dark and phone screenshots."""

import glob
import json
import os
import time
import unittest

import harness
import webdriver

TOOLS = webdriver.find_tools()
SKIP_REASON = "chromium and chromedriver are needed: apt-get install chromium chromium-driver"

# Rows come back as the cells' text: date, subject, theme, minutes, level,
# challenge.
ROWS_JS = """
return Array.from(document.querySelectorAll('#entries tbody tr'),
                  row => Array.from(row.cells, cell => cell.textContent));
"""

FEW = [
    {"date": "2025-03-03", "subject": "Math", "theme": "Limits", "duration": 60,
     "challenge": "epsilon-delta", "challenge_level": 3},
    {"date": "2025-03-05", "subject": "Japanese", "theme": "Kanji", "duration": 30,
     "challenge_level": 2},
    {"date": "2025-03-05", "subject": "Math", "theme": "Series", "duration": 45,
     "challenge_level": 4},
    {"date": "last Tuesday", "subject": "Art", "theme": "Sketching", "duration": 20,
     "challenge_level": 1},
    {"date": "2025-02-30", "subject": "Art", "theme": "Colour", "duration": 10,
     "challenge_level": 5},
    {"date": "2025-03-10", "subject": "Japanese", "theme": "Listening", "duration": 15,
     "challenge_level": 1},
]


def entry(date="2025-03-03", subject="Math", theme="", duration=30, challenge="", level=3):
    return {"date": date, "subject": subject, "theme": theme, "duration": duration,
            "challenge": challenge, "challenge_level": level}


def row_of(e):
    return [e["date"], e["subject"], e["theme"], str(e["duration"]),
            str(e["challenge_level"]), e.get("challenge", "")]


@unittest.skipUnless(TOOLS, SKIP_REASON)
class DashboardBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = webdriver.Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()

    def setUp(self):
        b = self.browser
        b.cdp("Emulation.clearDeviceMetricsOverride")
        b.cdp("Emulation.setScriptExecutionDisabled", value=False)
        b.color_scheme("light")

    def serve(self, data):
        """A running service whose data file holds `data` (a list, or text)."""
        text = data if isinstance(data, str) else json.dumps(data)
        svc = harness.Service(data=text)
        self.addCleanup(svc.close)  # also when it never starts listening
        return svc.wait_listening()

    def open(self, svc):
        self.browser.get(f"http://{svc.addr}/dashboard")

    def rows(self):
        return self.browser.execute(ROWS_JS)

    def text_of(self, css):
        return self.browser.execute("return document.querySelector(arguments[0]).textContent", css)

    # ---- what the page shows ----

    def test_table_stats_and_charts_come_from_the_entries(self):
        self.open(self.serve(FEW))
        b = self.browser
        self.assertEqual(self.rows(), [row_of(e) for e in FEW])
        self.assertEqual(self.text_of("#stat-count"), "6")
        self.assertEqual(self.text_of("#stat-hours"), "3.0")
        self.assertEqual(self.text_of("#stat-subjects"), "3")

        bars = b.execute("""return Array.from(document.querySelectorAll('#subject-chart rect.bar'),
            r => [r.getAttribute('data-subject'), Number(r.getAttribute('data-minutes')),
                  r.getBBox().width]);""")
        self.assertEqual([bar[:2] for bar in bars], [["Math", 105], ["Japanese", 45], ["Art", 30]])
        widths = [bar[2] for bar in bars]
        self.assertEqual(widths, sorted(widths, reverse=True))
        self.assertGreater(widths[0], widths[2] * 3)

        # 2025-03-03 is a Monday: the calendar runs from it to 2025-03-10.
        # "last Tuesday" and the non-existent 2025-02-30 stay off it.
        cells = b.execute("""return Array.from(document.querySelectorAll('#heatmap rect'),
            r => [r.getAttribute('data-date'), r.getAttribute('data-minutes'),
                  r.getAttribute('class')]);""")
        self.assertEqual([c[0] for c in cells],
                         [f"2025-03-{d:02d}" for d in range(3, 11)])
        active = {c[0]: (c[1], c[2]) for c in cells if c[1] is not None}
        self.assertEqual(active, {"2025-03-03": ("60", "h4"), "2025-03-05": ("75", "h4"),
                                  "2025-03-10": ("15", "h1")})
        self.assertTrue(all(c[2] == "h0" for c in cells if c[1] is None))
        self.assertIn("2 entries have dates not in the form YYYY-MM-DD", self.text_of("#heatmap-note"))

        options = b.execute(
            "return Array.from(document.querySelectorAll('#subject-list option'), o => o.value)")
        self.assertEqual(options, ["Art", "Japanese", "Math"])

    def test_calendar_range(self):
        cases = [
            # (what, dates, cells drawn, days with entries, note)
            ("a Sunday alone fills its week from Monday", ["2025-03-09"], 7, 1, None),
            ("more than a year keeps the last 53 weeks", ["2020-01-01", "2025-03-10"],
             52 * 7 + 1, 1, "1 earlier day"),
            ("one entry off the calendar", ["2025-03-10", "someday"], 1, 1,
             "1 entry has a date not in the form"),
            ("no day in YYYY-MM-DD form", ["yesterday", "2025-13-01", "2025-3-1", " 2025-03-01"],
             0, 0, "No entry has a date"),
        ]
        for what, dates, cells, active, note in cases:
            with self.subTest(what):
                self.open(self.serve([entry(date=d) for d in dates]))
                counts = self.browser.execute("""return [
                    document.querySelectorAll('#heatmap rect').length,
                    document.querySelectorAll('#heatmap rect[data-minutes]').length];""")
                self.assertEqual(counts, [cells, active])
                if note is None:
                    self.assertFalse(self.browser.displayed("#heatmap-note"))
                else:
                    self.assertIn(note, self.text_of("#heatmap-note"))
                # The other chart does not depend on the dates.
                self.assertEqual(self.browser.execute(
                    "return document.querySelectorAll('#subject-chart rect.bar').length"), 1)

    def test_markup_in_entries_shows_as_text_and_never_runs(self):
        hostile = [
            entry(subject='<img src=x onerror="window.__pwned=1;document.title=\'pwned\'">',
                  theme="<script>window.__pwned=2</script>",
                  challenge="</script><script>window.__pwned=3</script>"),
            entry(date="javascript:window.__pwned=4",
                  subject='" onmouseover="window.__pwned=5" x="',
                  theme="' autofocus onfocus='window.__pwned=6' x='",
                  challenge="<svg onload=window.__pwned=7>"),
            entry(subject="</title><style>body{display:none}</style>", theme="{{Count}} & &amp;"),
        ]
        self.open(self.serve(hostile))
        b = self.browser
        time.sleep(0.3)  # let an onerror or autofocus fire if it were going to
        self.assertEqual(b.execute("return window.__pwned === undefined ? null : window.__pwned"),
                         None)
        self.assertEqual(b.execute("return document.title"), "Study log")
        self.assertEqual(self.rows(), [row_of(e) for e in hostile])
        self.assertEqual(b.execute("""return {
            scripts: document.scripts.length,
            added: document.querySelectorAll('img, iframe, object, embed, body style, a[href]').length,
            handlers: Array.from(document.querySelectorAll('*')).filter(
                el => Array.from(el.attributes).some(a => a.name.startsWith('on'))).length,
            bodyShown: getComputedStyle(document.body).display !== 'none'};"""),
            {"scripts": 1, "added": 0, "handlers": 0, "bodyShown": True})
        # The charts carry the same texts, as text.
        labels = b.execute("""return Array.from(document.querySelectorAll('#subject-chart g > title'),
            t => t.textContent);""")
        self.assertIn(hostile[0]["subject"] + ": 30 minutes", labels)

    def test_csv_download(self):
        entries = [
            entry(date="2025-03-03", subject="=SUM(A1:A9)", theme='Say "hi", then go',
                  duration=30, challenge="line one\nline two", level=2),
            entry(date="2025-03-04", subject="+cmd", theme="-minus", duration=5,
                  challenge="@at", level=1),
            entry(date="2025-03-05", subject="Mathématiques 数学", theme='=1+2, "x"',
                  duration=45, challenge="a,b", level=5),
            {"date": "2025-03-06", "subject": "Plain", "theme": "no note", "duration": 10,
             "challenge_level": 4},
        ]
        self.open(self.serve(entries))
        downloads = self.browser.downloads
        for old in glob.glob(os.path.join(downloads, "*")):
            os.remove(old)
        self.browser.click("#download-csv")
        deadline = time.time() + 10
        files = []
        while time.time() < deadline:
            files = [f for f in os.listdir(downloads) if not f.endswith(".crdownload")]
            if files:
                break
            time.sleep(0.05)
        self.assertEqual(len(files), 1, os.listdir(downloads))
        self.assertRegex(files[0], r"^studylog-\d{4}-\d{2}-\d{2}\.csv$")
        with open(os.path.join(downloads, files[0]), "rb") as f:
            content = f.read().decode("utf-8")
        self.assertEqual(content, (
            "\ufeffdate,subject,theme,duration,challenge,challenge_level\r\n"
            "2025-03-03,'=SUM(A1:A9),\"Say \"\"hi\"\", then go\",30,\"line one\nline two\",2\r\n"
            "2025-03-04,'+cmd,'-minus,5,'@at,1\r\n"
            "2025-03-05,Mathématiques 数学,\"'=1+2, \"\"x\"\"\",45,\"a,b\",5\r\n"
            "2025-03-06,Plain,no note,10,,4\r\n"))

    def test_empty_diary_shows_the_empty_state(self):
        for data in ("[]\n", "null\n"):
            with self.subTest(data=data):
                self.open(self.serve(data))
                b = self.browser
                self.assertTrue(b.displayed("#empty-state"))
                self.assertIn("No study sessions yet", self.text_of("#empty-state"))
                self.assertEqual(b.execute("""return ['#entries', '#charts', '#download-csv', 'svg']
                    .filter(css => document.querySelector(css) !== null)"""), [])
                self.assertEqual(self.text_of("#stat-count"), "0")
                self.assertEqual(self.text_of("#stat-hours"), "0.0")
                self.assertTrue(b.displayed("#add-form"))

    def test_without_script_the_table_is_all_there(self):
        svc = self.serve(FEW)
        b = self.browser
        b.cdp("Emulation.setScriptExecutionDisabled", value=True)
        self.open(svc)
        self.assertEqual(self.rows(), [row_of(e) for e in FEW])
        self.assertTrue(b.displayed("#entries tbody tr"))
        for css in ("#charts", "#add", "#download-csv", "#stat-subjects-box"):
            self.assertFalse(b.displayed(css), css)
        self.assertEqual(b.execute("return document.querySelectorAll('svg').length"), 0)

    # ---- adding an entry ----

    def today_in_browser(self):
        return self.browser.execute("""const d = new Date();
            return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' +
                   String(d.getDate()).padStart(2, '0');""")

    def fill_form(self, subject="Chemistry", theme="Moles", minutes="40", level=3,
                  challenge="Stoichiometry", token=None):
        b = self.browser
        b.type("#f-subject", subject)
        b.type("#f-theme", theme)
        b.type("#f-duration", minutes)
        b.type("#f-challenge", challenge)
        if level is not None:
            b.click(f".levels label:nth-child({level}) span")
        if token is not None:
            b.type("#f-token", token)

    def submit_and_wait_for_message(self):
        b = self.browser
        b.click("#f-submit")
        return b.wait_for("""const m = document.getElementById('form-message');
            return m && !document.getElementById('f-submit').disabled && m.textContent;""")

    def submit_and_wait_for_rows(self, count):
        self.browser.click("#f-submit")
        self.browser.wait_for(
            "return document.querySelectorAll('#entries tbody tr').length === arguments[0]", count)

    def stored_token(self):
        return self.browser.execute("return sessionStorage.getItem('studylog.token')")

    def test_adding_with_the_right_token_asks_for_it_once(self):
        first = entry(subject="Math", theme="Limits", duration=60, level=3)
        svc = self.serve([first])
        self.open(svc)
        b = self.browser
        today = self.today_in_browser()
        self.assertEqual(b.execute("return document.getElementById('f-date').value"), today)
        self.assertTrue(b.displayed("#f-token"))

        self.fill_form(token=harness.TOKEN)
        self.submit_and_wait_for_rows(2)
        added = [today, "Chemistry", "Moles", "40", "3", "Stoichiometry"]
        self.assertEqual(self.rows(), [row_of(first), added])
        stored = json.loads(svc.read_data())
        self.assertEqual(stored[-1], {"date": today, "subject": "Chemistry", "theme": "Moles",
                                      "duration": 40, "challenge": "Stoichiometry",
                                      "challenge_level": 3})
        # The token stays in this tab's session storage, nowhere else.
        self.assertEqual(self.stored_token(), harness.TOKEN)
        self.assertEqual(b.execute("return [document.cookie, location.href.includes(arguments[0]),"
                                   " document.documentElement.outerHTML.includes(arguments[0])]",
                                   harness.TOKEN), ["", False, False])

        # The second entry goes in without asking again.
        self.assertFalse(b.displayed("#f-token"))
        self.assertTrue(b.displayed("#token-state"))
        self.fill_form(subject="Math", theme="Series", minutes="25", level=5, challenge="")
        self.submit_and_wait_for_rows(3)
        self.assertEqual(self.rows()[2], [today, "Math", "Series", "25", "5", ""])

    def test_a_refused_token_is_forgotten_and_another_can_be_entered(self):
        svc = self.serve([entry()])
        self.open(svc)
        before = svc.read_data()
        self.fill_form(token="not-the-token")
        self.assertIn("refused", self.submit_and_wait_for_message())
        self.assertIsNone(self.stored_token())
        self.assertTrue(self.browser.displayed("#f-token"))
        self.assertEqual(svc.read_data(), before)

        self.browser.type("#f-token", harness.TOKEN)
        self.submit_and_wait_for_rows(2)
        self.assertEqual(self.rows()[1][1:], ["Chemistry", "Moles", "40", "3", "Stoichiometry"])

    def test_the_servers_refusal_of_an_entry_is_shown(self):
        cases = [
            ("no date", {"clear_date": True}, "The Date is nil"),
            ("no subject", {"subject": ""}, "The Subject is nil"),
            ("no minutes", {"minutes": ""}, "The Duration isn't right"),
            ("no level chosen", {"level": None}, "The ChallengeLavel isn't right"),
            # Out of the 64-bit range, so the server cannot decode the body and
            # answers with a JSON error object.
            ("minutes beyond 64 bits", {"minutes": "99999999999999999999"},
             "The newlog can't decoder"),
        ]
        svc = self.serve([entry()])
        before = svc.read_data()
        for what, change, expected in cases:
            with self.subTest(what):
                self.open(svc)
                fields = {k: v for k, v in change.items() if k != "clear_date"}
                if self.stored_token() is None:
                    fields["token"] = harness.TOKEN
                self.fill_form(**fields)
                if change.get("clear_date"):
                    self.browser.execute("document.getElementById('f-date').value = ''")
                self.assertEqual(self.submit_and_wait_for_message(), expected)
                self.assertEqual(svc.read_data(), before)
                self.assertEqual(self.stored_token(), harness.TOKEN)

    # ---- look ----

    def test_fits_a_phone_and_follows_the_colour_scheme(self):
        svc = self.serve(FEW + [entry(theme="A rather long theme that will need some room " * 3)])
        b = self.browser
        shots = os.environ.get("STUDYLOG_SCREENSHOT_DIR")
        backgrounds = {}
        for scheme in ("light", "dark"):
            b.color_scheme(scheme)
            self.open(svc)
            backgrounds[scheme] = b.execute("return getComputedStyle(document.body).backgroundColor")
            png = b.full_page_screenshot()
            self.assertTrue(png.startswith(b"\x89PNG"))
            if shots:
                with open(os.path.join(shots, f"dashboard-{scheme}.png"), "wb") as f:
                    f.write(png)
        self.assertNotEqual(backgrounds["light"], backgrounds["dark"])

        b.color_scheme("light")
        b.viewport(375, 800, mobile=True)
        self.open(svc)
        layout = b.execute("""const table = document.querySelector('.table-scroll');
            return {page: document.documentElement.scrollWidth, view: window.innerWidth,
                    tableScrolls: table.scrollWidth > table.clientWidth,
                    chart: document.querySelector('#subject-chart svg').getBoundingClientRect().right};""")
        self.assertLessEqual(layout["page"], layout["view"])
        self.assertTrue(layout["tableScrolls"])
        self.assertLessEqual(layout["chart"], layout["view"])
        if shots:
            with open(os.path.join(shots, "dashboard-phone.png"), "wb") as f:
                f.write(b.full_page_screenshot())


if __name__ == "__main__":
    unittest.main()
