"""The dashboard as a person sees it: the real binary serves the shipped
template, and headless Chromium loads, reads, clicks and types.

Set STUDYLOG_SCREENSHOT_DIR to keep light, dark and phone screenshots."""

import base64
import glob
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import harness
import webdriver

TOOLS = webdriver.find_tools()
SKIP_REASON = "chromium and chromedriver are needed: apt-get install chromium chromium-driver"

# axe-core, pinned, installed from the npm registry into the repository's
# git-ignored node_modules/ the first time a test needs it.
AXE_VERSION = "4.10.2"
AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"]
NODE_MODULES_PREFIX = os.path.abspath(harness.SOURCE_DIR)

# Rows come back as the cells' text: date, subject, theme, minutes, level,
# challenge. The page shows a page of rows with scripting, all of them
# without.
PAGE_ROWS_JS = """
return Array.from(document.querySelectorAll('#page-rows tr'),
                  row => Array.from(row.cells, cell => cell.textContent));
"""
ALL_ROWS_JS = PAGE_ROWS_JS.replace("#page-rows", "#all-rows")
# The parts of the page drawn only when they come near the screen.
LAZY_BOXES = ("#streaks", "#week-chart", "#subject-chart", "#heatmap", "#review-list", "#review-forecast",
              "#exam-list", "#questions-sheet", "#trend-list")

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

# Texts that would be mark-up or script if they were ever inserted as such.
HOSTILE = [
    {"date": "javascript:window.__pwned=1", "subject": "<script>window.__pwned=2</script>",
     "theme": '"onerror="window.__pwned=3" <img src=x onerror=window.__pwned=4>',
     "duration": 30, "challenge": "</script><script>window.__pwned=5</script>",
     "challenge_level": 2},
    {"date": "2025-03-03", "subject": '"onerror=window.__pwned=6 x="',
     "theme": "</script><svg onload=window.__pwned=7>", "duration": 45,
     "challenge": "javascript:window.__pwned=8", "challenge_level": 4},
    {"date": "2025-03-04", "subject": "</title><style>body{display:none}</style>",
     "theme": "{{Count}} & &amp; <b>bold</b>", "duration": 20,
     "challenge": "' autofocus onfocus='window.__pwned=9' x='", "challenge_level": 1},
]


HEADER_LINE = "date,subject,theme,duration,challenge,challenge_level\n"


def entry(date="2025-03-03", subject="Math", theme="", duration=30, challenge="", level=3):
    return {"date": date, "subject": subject, "theme": theme, "duration": duration,
            "challenge": challenge, "challenge_level": level}


def stored(e):
    """An entry as the data file keeps it: an empty challenge is left out."""
    return {k: v for k, v in e.items() if not (k == "challenge" and v == "")}


def row_of(e):
    return [e["date"], e["subject"], e["theme"], str(e["duration"]),
            str(e["challenge_level"]), e.get("challenge", "")]


def csv_of(entries):
    """The CSV the page should give for `entries`, without formula prefixes
    (the fixtures that use this have none)."""
    def field(v):
        v = str(v)
        return '"' + v.replace('"', '""') + '"' if any(c in v for c in ',"\r\n') else v
    lines = ["date,subject,theme,duration,challenge,challenge_level"]
    lines += [",".join(field(e.get(k, "")) for k in
                       ("date", "subject", "theme", "duration", "challenge", "challenge_level"))
              for e in entries]
    return "\ufeff" + "\r\n".join(lines) + "\r\n"


_axe_source = None


def axe_source():
    """The text of axe.min.js, installing the pinned axe-core on first use.
    Skips the calling test when npm is not there at all."""
    global _axe_source
    if _axe_source is None:
        path = os.path.join(NODE_MODULES_PREFIX, "node_modules", "axe-core", "axe.min.js")
        package = os.path.join(os.path.dirname(path), "package.json")
        installed = None
        if os.path.exists(package):
            with open(package, encoding="utf-8") as f:
                installed = json.load(f).get("version")
        if installed != AXE_VERSION:
            npm = shutil.which("npm")
            if npm is None:
                raise unittest.SkipTest(f"npm is needed to install axe-core {AXE_VERSION}")
            subprocess.run([npm, "install", "--no-save", "--no-package-lock", "--no-audit",
                            "--no-fund", "--prefix", NODE_MODULES_PREFIX,
                            f"axe-core@{AXE_VERSION}"],
                           check=True, stdout=subprocess.DEVNULL, timeout=300)
        with open(path, encoding="utf-8") as f:
            _axe_source = f.read()
    return _axe_source


def page_script():
    """The page's own <script> element (the one without attributes), as the
    template the build made holds it."""
    scripts = re.findall(r"<script>.*?</script>", harness.read_text(harness.TEMPLATE), re.S)
    assert len(scripts) == 1, f"{len(scripts)} plain <script> elements in the template"
    return scripts[0]


def load_page(b, url):
    """Loads the page at `url` in the browser `b` and waits until its script
    is done with the table."""
    b.get("about:blank")  # a new fragment alone would not load the page again
    b.get(url)
    if b.execute("return document.documentElement.classList.contains('js')"):
        # The rows, or no table to put them in, or a script that failed
        # and fell back to the full table.
        b.wait_for("return document.getElementById('page-rows') !== null"
                   " || document.getElementById('entries') === null"
                   " || !document.documentElement.classList.contains('js')")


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
        # A test may have put a new tab in place of the first one.
        b.cdp("Page.setDownloadBehavior", behavior="allow", downloadPath=b.downloads)
        b.color_scheme("light")

    def serve(self, data, env=None):
        """A running service whose data file holds `data` (a list, or text)."""
        text = data if isinstance(data, str) else json.dumps(data)
        svc = harness.Service(data=text, env=env)
        self.addCleanup(svc.close)  # also when it never starts listening
        return svc.wait_listening()

    def open(self, svc, fragment=""):
        load_page(self.browser, f"http://{svc.addr}/dashboard" + (f"#{fragment}" if fragment else ""))

    def rows(self):
        return self.browser.execute(PAGE_ROWS_JS)

    def show(self, *boxes):
        """Brings each of `boxes` (when none is named, those of the parts
        drawn on approach that the page has) into view in turn, and waits
        until it is drawn for what the page shows now."""
        b = self.browser
        if not boxes:
            boxes = [css for css in LAZY_BOXES if b.execute("return !!document.querySelector(arguments[0])", css)]
        for css in boxes:
            b.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", css)
            b.wait_for("return !document.querySelector(arguments[0]).hasAttribute('aria-busy')", css)

    def text_of(self, css):
        return self.browser.execute("return document.querySelector(arguments[0]).textContent", css)

    def figures(self):
        return self.browser.execute("""return ['stat-count', 'stat-hours', 'stat-subjects']
            .map(id => document.getElementById(id).textContent);""")

    def subject_rows(self):
        """The per-subject table: subject, minutes, share, entries, level."""
        self.show("#subject-chart")
        return self.browser.execute("""return Array.from(
            document.querySelectorAll('#subject-chart tbody tr'), tr => [
              tr.cells[0].textContent, Number(tr.cells[1].getAttribute('data-minutes')),
              tr.cells[2].textContent, tr.cells[3].textContent, tr.cells[4].textContent]);""")

    def week_minutes(self):
        """{week start: minutes} of the weekly chart's weeks with minutes."""
        self.show("#week-chart")
        return dict(self.browser.execute("""return Array.from(
            document.querySelectorAll('#week-chart rect[data-minutes]'),
            r => [r.getAttribute('data-week'), Number(r.getAttribute('data-minutes'))])
            .filter(p => p[1] > 0);"""))

    def download_csv(self, named="studylog"):
        """The CSV the page downloads, whose file name is `named` and the day."""
        b = self.browser
        for old in glob.glob(os.path.join(b.downloads, "*")):
            os.remove(old)
        b.click("#download-csv")
        deadline = time.time() + webdriver.PATIENCE
        files = []
        # The file has been seen under its own name but still empty: done is
        # when no .crdownload is left and it has bytes (a CSV never is empty).
        while time.time() < deadline:
            names = os.listdir(b.downloads)
            files = [f for f in names if not f.endswith(".crdownload")]
            if (files and len(files) == len(names)
                    and all(os.path.getsize(os.path.join(b.downloads, f)) > 0 for f in files)):
                break
            time.sleep(0.05)
        self.assertEqual(len(files), 1, os.listdir(b.downloads))
        self.assertRegex(files[0], "^" + re.escape(named) + r"-\d{4}-\d{2}-\d{2}\.csv$")
        with open(os.path.join(b.downloads, files[0]), "rb") as f:
            return f.read().decode("utf-8")

    # ---- what the page shows ----

    def test_table_figures_and_charts_come_from_the_entries(self):
        self.open(self.serve(FEW))
        b = self.browser
        # Newest first; a day's later entry first; dates that are not days last.
        self.assertEqual(self.rows(), [row_of(FEW[i]) for i in (5, 2, 1, 0, 4, 3)])
        self.assertEqual(self.figures(), ["6", "3.0", "3"])
        self.assertEqual(self.text_of("#page-status"), "Showing 1\u20136 of 6")

        self.assertEqual(self.subject_rows(), [
            ["Math", 105, "58.3%", "2", "3.5"],
            ["Japanese", 45, "25.0%", "2", "1.5"],
            ["Art", 30, "16.7%", "2", "3.0"]])

        # 2025-03-03 is a Monday: the calendar runs from it to 2025-03-10.
        # "last Tuesday" and the non-existent 2025-02-30 stay off it.
        self.show("#heatmap")
        cells = b.execute("""return Array.from(document.querySelectorAll('#heatmap rect'),
            r => [r.getAttribute('data-date'), r.getAttribute('data-minutes'),
                  r.getAttribute('class')]);""")
        self.assertEqual([c[0] for c in cells], [f"2025-03-{d:02d}" for d in range(3, 11)])
        active = {c[0]: (c[1], c[2]) for c in cells if c[1] is not None}
        self.assertEqual(active, {"2025-03-03": ("60", "h4"), "2025-03-05": ("75", "h4"),
                                  "2025-03-10": ("15", "h1")})
        self.assertTrue(all(c[2] == "h0" for c in cells if c[1] is None))

        # The weekly chart spans the diary's own two weeks, ending with the
        # week of the latest day.
        self.assertEqual(b.execute("return document.querySelectorAll('#week-chart rect').length"), 2)
        self.assertEqual(self.week_minutes(), {"2025-03-03": 135, "2025-03-10": 15})
        self.assertIn("2025-03-10", self.text_of("#week-range"))
        week_table = b.execute("""return Array.from(document.querySelectorAll('#week-table tbody tr'),
            tr => [tr.cells[0].textContent, tr.cells[1].textContent]).slice(-2);""")
        self.assertEqual(week_table, [["2025-03-03", "135"], ["2025-03-10", "15"]])

        self.assertIn("2 entries have dates not in the form YYYY-MM-DD", self.text_of("#undated-note"))
        self.show("#streaks")
        self.assertIn("Longest streak1 day", self.text_of("#streaks"))

        options = b.execute(
            "return Array.from(document.querySelectorAll('#subject-list option'), o => o.value)")
        self.assertEqual(options, ["Art", "Japanese", "Math"])

    def test_unfiltered_hours_match_the_servers(self):
        # 15 minutes is exactly a quarter hour: the server prints 0.2.
        for minutes in (15, 45, 75, 100):
            with self.subTest(minutes=minutes):
                svc = self.serve([entry(duration=minutes)])
                b = self.browser
                b.cdp("Emulation.setScriptExecutionDisabled", value=True)
                self.open(svc)
                served = self.text_of("#stat-hours")
                b.cdp("Emulation.setScriptExecutionDisabled", value=False)
                self.open(svc)
                self.assertEqual(self.text_of("#stat-hours"), served)

    def test_calendar_and_streaks(self):
        today = self.browser.execute("""const d = new Date();
            return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' +
                   String(d.getDate()).padStart(2, '0');""")
        cases = [
            # (what, dates, cells drawn, days with entries, note)
            ("a Sunday alone fills its week from Monday", ["2025-03-09"], 7, 1, None),
            ("more than a year keeps the last 53 weeks", ["2020-01-01", "2025-03-10"],
             52 * 7 + 1, 1, "1 earlier day"),
            ("no day in YYYY-MM-DD form", ["yesterday", "2025-13-01", "2025-3-1", " 2025-03-01"],
             0, 0, "No entry has a date"),
        ]
        for what, dates, cells, active, note in cases:
            with self.subTest(what):
                self.open(self.serve([entry(date=d) for d in dates]))
                self.show("#heatmap")
                counts = self.browser.execute("""return [
                    document.querySelectorAll('#heatmap rect').length,
                    document.querySelectorAll('#heatmap rect[data-minutes]').length];""")
                self.assertEqual(counts, [cells, active])
                if note is None:
                    self.assertFalse(self.browser.displayed("#heatmap-note"))
                else:
                    self.assertIn(note, self.text_of("#heatmap-note"))
                self.assertEqual(len(self.subject_rows()), 1)

        # A run that reaches today is the current streak.
        self.open(self.serve([entry(date=d) for d in ("2025-01-01", "2025-01-02", "2025-01-03", today)]))
        self.show("#streaks")
        self.assertRegex(self.text_of("#streaks"), r"^Current streak1 dayLongest streak3 days")

    def test_filter_changes_figures_charts_csv_and_the_fragment(self):
        data = FEW + [entry(date="2025-03-11", subject="Math", theme="Proofs", duration=25,
                            challenge="induction", level=5)]
        svc = self.serve(data)
        self.open(svc)
        b = self.browser
        b.execute("""const s = document.getElementById('flt-subject');
            s.value = 'Math'; s.dispatchEvent(new Event('change'));""")
        maths = [e for e in reversed(data) if e["subject"] == "Math"]  # their dates ascend
        self.assertEqual(self.rows(), [row_of(e) for e in maths])
        self.assertEqual(self.figures(), ["3", "2.2", "1"])
        self.assertEqual([r[:2] for r in self.subject_rows()], [["Math", 130]])
        self.assertEqual(self.week_minutes(), {"2025-03-03": 105, "2025-03-10": 25})
        self.assertIn("keeps 3 entries of 7", self.text_of("#filter-status"))
        self.assertEqual(self.download_csv(named="studylog-Math"), csv_of(maths))
        self.assertEqual(urllib.parse.urlsplit(b.execute("return location.href")).fragment,
                         "subject=Math")

        # Typing a search narrows it further; a date range drops undated entries.
        b.type("#flt-q", "INDUCTION")
        self.assertEqual(self.rows(), [row_of(data[-1])])
        fragment = urllib.parse.urlsplit(b.execute("return location.href")).fragment
        self.assertEqual(urllib.parse.parse_qs(fragment), {"subject": ["Math"], "q": ["INDUCTION"]})

        # The fragment alone brings the same view back on a fresh load.
        self.open(svc, "from=2025-03-04&to=2025-03-10&q=")
        self.assertEqual([r[0] for r in self.rows()], ["2025-03-10", "2025-03-05", "2025-03-05"])
        self.assertEqual(self.figures(), ["3", "1.5", "2"])
        self.assertEqual(b.execute("return [document.getElementById('flt-from').value,"
                                   " document.getElementById('flt-to').value]"),
                         ["2025-03-04", "2025-03-10"])
        self.show("#heatmap")
        cells = b.execute("return document.querySelectorAll('#heatmap rect[data-minutes]').length")
        self.assertEqual(cells, 2)
        self.assertFalse(b.displayed("#undated-note"))

        # Clearing it shows the whole diary again.
        b.click("#flt-clear")
        self.assertEqual(len(self.rows()), 7)
        self.assertEqual(self.figures(), ["7", "3.4", "3"])
        self.assertEqual(urllib.parse.urlsplit(b.execute("return location.href")).fragment, "")

    def test_charts_and_review_are_drawn_as_they_come_near_the_screen(self):
        svc = self.serve(FEW)
        b = self.browser
        b.viewport(390, 800, mobile=True)
        self.open(svc)
        b.execute_async("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
        state = """return ['#heatmap', '#review-list'].map(css => {
            const box = document.querySelector(css);
            return [box.getAttribute('aria-busy'), box.querySelectorAll('rect[data-minutes], li').length]; });"""
        # A phone opens on the timer; these two lie screens below, undrawn.
        self.assertEqual(b.execute(state), [["true", 0], ["true", 0]])
        self.show("#heatmap", "#review-list")
        self.assertEqual(b.execute(state), [[None, 3], [None, 1]])

        # A filter set far above them leaves them to be drawn on the way down
        # with the filter's entries, and the printed report draws them at once.
        b.execute("window.scrollTo(0, 0)")
        b.execute_async("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
        self.set_filter_subject("Japanese")
        self.assertEqual(b.execute(state), [["true", 3], ["true", 1]])
        self.show("#heatmap")
        self.assertEqual(b.execute(state)[0], [None, 2])
        b.execute("window.scrollTo(0, 0)")
        b.execute_async("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
        self.set_filter_subject("Math")
        b.execute("window.dispatchEvent(new Event('beforeprint'))")
        self.assertEqual(b.execute(state), [[None, 2], [None, 1]])
        self.assertEqual(b.execute("return document.querySelectorAll('#print-report rect[data-date][data-minutes]').length"), 2)
        b.execute("window.dispatchEvent(new Event('afterprint'))")

    def test_paging_and_sorting(self):
        data = [entry(date=f"2024-{1 + i // 28:02d}-{1 + i % 28:02d}", subject=f"S{i % 7}",
                      theme=f"t{i}", duration=1 + (i * 37) % 250) for i in range(250)]
        self.open(self.serve(data))
        b = self.browser
        newest = list(reversed(data))  # the dates ascend in the file
        self.assertEqual(self.text_of("#page-status"), "Showing 1\u2013100 of 250")
        self.assertEqual(self.rows(), [row_of(e) for e in newest[:100]])
        self.assertEqual(self.text_of("#page-number"), "Page 1 of 3")
        self.assertFalse(b.execute("return document.getElementById('page-next').disabled"))
        self.assertTrue(b.execute("return document.getElementById('page-prev').disabled"))
        # Only the page's rows are in the document: the full table is the
        # text of a <noscript>, of which the browser builds nothing.
        self.assertEqual(b.execute("return [document.querySelectorAll('#all-rows, #all-rows tr').length,"
                                   " document.querySelector('noscript.full-table').textContent.split('<tr>').length - 1]"),
                         [0, 250])

        b.click("#page-next")
        self.assertEqual(self.text_of("#page-status"), "Showing 101\u2013200 of 250")
        self.assertEqual(self.rows()[0], row_of(newest[100]))
        b.click("#page-last")
        self.assertEqual(self.text_of("#page-status"), "Showing 201\u2013250 of 250")
        self.assertEqual(self.rows()[-1], row_of(data[0]))
        self.assertTrue(b.execute("return document.getElementById('page-next').disabled"))
        self.assertIn("page=3", b.execute("return location.hash"))

        # "Newest first" pressed again gives the order of the file, from page 1.
        self.assertEqual(b.execute("return document.getElementById('sort-newest')"
                                   ".getAttribute('aria-pressed')"), "true")
        b.click("#sort-newest")
        self.assertEqual(self.rows()[:2], [row_of(data[0]), row_of(data[1])])
        self.assertEqual(self.text_of("#page-status"), "Showing 1\u2013100 of 250")
        self.assertEqual(b.execute("return document.getElementById('sort-newest')"
                                   ".getAttribute('aria-pressed')"), "false")
        self.assertEqual(b.execute("return location.hash"), "#sort=file")

        # A column header sorts by its column: ascending, descending, then file order.
        by_minutes = sorted(range(250), key=lambda i: (data[i]["duration"], i))
        b.click("#entries th[data-field='duration'] button")
        self.assertEqual(b.execute("return document.querySelector(\"#entries th[data-field='duration']\")"
                                   ".getAttribute('aria-sort')"), "ascending")
        self.assertEqual(self.rows()[:3], [row_of(data[i]) for i in by_minutes[:3]])
        b.click("#entries th[data-field='duration'] button")
        self.assertEqual(self.rows()[0], row_of(data[by_minutes[-1]]))
        b.click("#entries th[data-field='duration'] button")
        self.assertEqual(self.rows(), [row_of(e) for e in data[:100]])

        # The CSV follows the chosen order, and takes every row, not a page.
        b.click("#sort-newest")
        self.assertEqual(self.download_csv(), csv_of(newest))

        # Any page by its number, and any month by the page of its first
        # entry in the order shown (newest first: January 2024 starts at
        # the 223rd row, on page 3).
        self.assertFalse(b.execute("return document.getElementById('page-jump').hidden"))
        b.type("#page-go", "2")
        b.execute("document.getElementById('page-go').dispatchEvent(new Event('change'))")
        self.assertEqual(self.text_of("#page-status"), "Showing 101\u2013200 of 250")
        months = b.execute("return Array.from(document.querySelectorAll('#page-month option'), o => [o.value, o.textContent])")
        self.assertEqual(months[0], ["", "choose one"])
        self.assertEqual(months[1:], [[str(p), f"{name} 2024, page {p}"] for p, name in
                                      [(1, "Sep"), (1, "Aug"), (1, "Jul"), (1, "Jun"), (2, "May"),
                                       (2, "Apr"), (2, "Mar"), (2, "Feb"), (3, "Jan")]])
        b.execute("const s = document.getElementById('page-month'); s.value = '3';"
                  " s.dispatchEvent(new Event('change'))")
        self.assertEqual(self.text_of("#page-status"), "Showing 201\u2013250 of 250")
        self.assertEqual(self.rows()[22], row_of(data[27]))  # January's latest entry
        self.assertEqual(b.execute("return document.getElementById('page-month').value"), "")
        b.type("#page-go", "99")  # past the end: the last page
        b.execute("document.getElementById('page-go').dispatchEvent(new Event('change'))")
        self.assertEqual(b.execute("return document.getElementById('page-go').value"), "3")
        b.execute("localStorage.clear()")  # the order picked here

    def test_markup_in_entries_shows_as_text_everywhere_and_never_runs(self):
        svc = self.serve(HOSTILE)
        b = self.browser
        no_markup = """return {
            title: document.title,
            pwned: window.__pwned === undefined ? null : window.__pwned,
            scripts: document.scripts.length,
            added: document.querySelectorAll('img, iframe, object, embed, body style, a[href]:not(#glance a),'
                                              + ' main svg svg, b').length,
            handlers: Array.from(document.querySelectorAll('*')).filter(
                el => Array.from(el.attributes).some(a => a.name.startsWith('on'))).length,
            bodyShown: getComputedStyle(document.body).display !== 'none'};"""
        # Two scripts: the page's own, and the block of entries it reads.
        clean = {"title": "Study log", "pwned": None, "scripts": 2, "added": 0, "handlers": 0,
                 "bodyShown": True}

        b.cdp("Emulation.setScriptExecutionDisabled", value=True)
        self.open(svc)
        self.assertEqual(b.execute(ALL_ROWS_JS), [row_of(e) for e in HOSTILE])
        self.assertEqual(b.execute(no_markup), clean)
        b.cdp("Emulation.setScriptExecutionDisabled", value=False)

        # The subject filter is in the fragment too: it is read as text.
        self.open(svc, "q=" + urllib.parse.quote(HOSTILE[1]["theme"]))
        time.sleep(0.3)  # let an onerror, onload or autofocus fire if it were going to
        self.assertEqual(b.execute("return document.getElementById('flt-q').value"), HOSTILE[1]["theme"])
        self.assertEqual(self.rows(), [row_of(HOSTILE[1])])
        # The block of entries holds every text as it was written.
        self.assertEqual(b.execute("return JSON.parse(document.getElementById('entries-data').textContent)"),
                         [[e["date"], e["subject"], e["theme"], e["duration"], e["challenge"],
                           e["challenge_level"]] for e in HOSTILE])
        b.click("#flt-clear")
        self.show()  # every chart and the review list drawn, to be looked through
        self.assertEqual(self.rows(), [row_of(e) for e in reversed(HOSTILE)])  # newest first
        self.assertEqual(b.execute(no_markup), clean)

        subjects = sorted(e["subject"] for e in HOSTILE)
        self.assertEqual(sorted(r[0] for r in self.subject_rows()), subjects)
        self.assertEqual(sorted(b.execute("""return Array.from(document.querySelectorAll(
            '#flt-subject option'), o => o.value).filter(Boolean)""")), subjects)
        self.assertEqual(sorted(b.execute("""return Array.from(document.querySelectorAll(
            '#subject-list option'), o => o.value)""")), subjects)
        self.assertEqual(b.execute("""return Array.from(document.querySelectorAll('#page-rows .level'),
            s => s.title)"""), ["Challenge level 1 of 5", "Challenge level 4 of 5",
                                "Challenge level 2 of 5"])
        titles = b.execute("return Array.from(document.querySelectorAll('svg title'), t => t.textContent)")
        self.assertIn("2025-03-03: 45 min", titles)
        self.assertEqual(b.execute("""return document.querySelectorAll('svg *').length ===
            document.querySelectorAll('svg rect, svg text, svg title, svg line').length"""), True)

        # Every field, as written, in the CSV (quoted, with formula guards off
        # for these texts: none starts with = + - @), newest first as shown.
        self.assertEqual(self.download_csv(), csv_of(list(reversed(HOSTILE))))
        self.assertEqual(b.execute(no_markup), clean)

    def test_a_persons_texts_run_in_their_own_direction_wherever_shown(self):
        b = self.browser
        svc = self.serve([
            entry(date="2025-03-01", subject="الرياضيات", theme="التفاضل", challenge="النهايات صعبة", level=5),
            entry(date="2025-03-02", subject="עברית", theme="דקדוק", challenge="פעלים חריגים", level=4),
            entry(date="2025-03-03", subject="Math", theme="Limits", challenge="epsilon", level=4),
        ])
        # Each place's texts, with their direction on the page.
        directions = """return arguments[0].map(css => Array.from(document.querySelectorAll(css),
            n => [n.textContent, getComputedStyle(n).direction]));"""

        def check(places, count):
            found = b.execute(directions, places)
            for css, texts in zip(places, found):
                with self.subTest(css):
                    self.assertEqual(len(texts), count)
                    self.assertEqual([d for _, d in texts],
                                     ["rtl" if re.search("[\u0590-\u08ff]", t) else "ltr" for t, _ in texts])
                    self.assertEqual({d for _, d in texts}, {"rtl", "ltr"})

        self.open(svc)
        self.show("#subject-chart", "#review-list")
        check(["#page-rows td:nth-child(2)", "#page-rows td:nth-child(3)", "#page-rows td:nth-child(6)",
               "#subject-chart tbody tr > :first-child", "#review-list .review-title strong",
               "#review-list .review-title span", "#review-list .review-note"], 3)
        b.execute("window.dispatchEvent(new Event('beforeprint'))")
        check(["#print-report .report-entries tbody td:nth-child(%d)" % i for i in (2, 3, 6)] +
              ["#print-report .report-review tbody td:nth-child(%d)" % i for i in (1, 2, 3)], 3)
        b.execute("window.dispatchEvent(new Event('afterprint'))")
        # The form's fields too, as the person types.
        self.assertEqual(b.execute("""return ['f-subject', 'f-theme', 'f-challenge', 't-subject', 't-theme']
            .map(id => document.getElementById(id).dir);"""), ["auto"] * 5)
        # And the table the page holds for a browser without script.
        b.cdp("Emulation.setScriptExecutionDisabled", value=True)
        self.open(svc)
        check(["#all-rows td:nth-child(%d)" % i for i in (2, 3, 6)], 3)

    def test_texts_a_json_string_must_escape_reach_the_page_as_written(self):
        texts = ["ctl\u0001\u000b\u000c\u001f\u007fend", "tab\tline\nreturn\rback\bslash\\",
                 "\u2028\u2029 \"q\" </script><!-- <script>", "\u00e9\U0001f600 &amp; /"]
        data = [entry(subject=f"s{i}", theme=t, challenge=t) for i, t in enumerate(texts)]
        svc = self.serve(data)
        self.open(svc)
        b = self.browser
        # The page did not fall back to its table without scripting.
        self.assertEqual(b.execute("return document.documentElement.classList.contains('js')"), True)
        self.assertEqual(self.rows(), [row_of(e) for e in reversed(data)])  # one day: the later first

    def test_empty_diary_shows_the_empty_state_and_the_open_form(self):
        for data in ("[]\n", "null\n"):
            with self.subTest(data=data):
                self.open(self.serve(data))
                b = self.browser
                self.assertTrue(b.displayed("#empty-state"))
                self.assertIn("No study sessions yet", self.text_of("#empty-state"))
                self.assertEqual(b.execute("""return ['#entries', '#charts', '#download-csv', 'svg']
                    .filter(css => document.querySelector(css) !== null)"""), [])
                self.assertEqual(self.figures(), ["0", "0.0", "0"])
                self.assertTrue(b.displayed("#f-subject"))

    def test_without_script_the_table_is_all_there(self):
        svc = self.serve(FEW)
        b = self.browser
        b.cdp("Emulation.setScriptExecutionDisabled", value=True)
        self.open(svc)
        self.assertEqual(b.execute(ALL_ROWS_JS), [row_of(e) for e in FEW])
        self.assertTrue(b.displayed("#all-rows tr"))
        for css in ("#charts", "#add", "#filter-box", "#download-csv", "#page-status",
                    "#stat-subjects"):
            self.assertFalse(b.displayed(css), css)
        self.assertEqual(b.execute("return document.querySelectorAll('svg, #page-rows').length"), 0)
        self.assertEqual(self.figures()[:2], ["6", "3.0"])

    def test_the_script_copes_with_a_page_that_lacks_what_it_enhances(self):
        # An operator's own page that keeps only the table, with our script.
        script = page_script()
        template = ("<!DOCTYPE html><html lang=\"en\"><head><title>Mine</title></head><body>"
                    "<p id=\"count\">{{Count}}</p>" + script +
                    "<table id=\"entries\"><tbody>{{#Logs}}<tr><td data-field=\"subject\">{{Subject}}</td>"
                    "<td data-field=\"duration\">{{Duration}}</td></tr>{{/Logs}}</tbody></table>"
                    "</body></html>")
        svc = harness.Service(data=json.dumps(FEW), template=template)
        self.addCleanup(svc.close)
        svc.wait_listening()
        b = self.browser
        b.get("about:blank")
        b._session_call("POST", "/se/log", {"type": "browser"})  # empties the log
        b.get(f"http://{svc.addr}/dashboard")
        b.wait_for("return document.getElementById('page-rows') !== null")
        self.assertEqual(b.execute("""return Array.from(document.querySelectorAll('#page-rows tr'),
            r => [r.cells[1].textContent, r.cells[3].textContent])"""),
            [[e["subject"], str(e["duration"])] for e in FEW])
        logs = b._session_call("POST", "/se/log", {"type": "browser"}) or []
        errors = [entry for entry in logs if entry.get("level") == "SEVERE"
                  and "favicon" not in entry.get("message", "")]
        self.assertEqual(errors, [])

    def test_a_failing_script_leaves_the_full_table(self):
        svc = self.serve(FEW)
        b = self.browser
        # Breaks one thing the script needs, before the page's own script runs.
        added = b.cdp("Page.addScriptToEvaluateOnNewDocument", source="""
            Element.prototype.replaceChildren = function () { throw new Error('broken'); };""")
        try:
            self.open(svc)
            b.wait_for("return !document.documentElement.classList.contains('js')")
        finally:
            b.cdp("Page.removeScriptToEvaluateOnNewDocument", identifier=added["identifier"])
        self.assertEqual(b.execute(ALL_ROWS_JS), [row_of(e) for e in FEW])
        self.assertTrue(b.displayed("#all-rows tr"))
        self.assertFalse(b.displayed("#charts"))

    # ---- adding an entry ----

    def today_in_browser(self):
        return self.browser.execute("""const d = new Date();
            return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' +
                   String(d.getDate()).padStart(2, '0');""")

    def open_form(self):
        b = self.browser
        if not b.execute("return document.getElementById('add').open"):
            b.click("#add summary")

    def fill_form(self, subject="Chemistry", theme="Moles", minutes="40", level=3,
                  challenge="Stoichiometry", token=None):
        b = self.browser
        self.open_form()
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
            return m && !document.getElementById('f-submit').disabled
                && m.textContent !== 'Saving\u2026' && m.textContent;""")

    def stored_token(self):
        return self.browser.execute("return sessionStorage.getItem('studylog.token')")

    def test_the_form_at_the_top_adds_an_entry_and_asks_for_the_token_once(self):
        first = entry(subject="Math", theme="Limits", duration=60, level=3)
        svc = self.serve([first] * 150)
        self.open(svc)
        b = self.browser
        # The form comes before the filters, the charts and the table.
        self.assertEqual(b.execute("""const add = document.getElementById('add');
            return ['filter-box', 'charts', 'entries'].map(id =>
                Boolean(add.compareDocumentPosition(document.getElementById(id)) &
                        Node.DOCUMENT_POSITION_FOLLOWING));"""), [True, True, True])
        self.assertLess(b.execute("return document.getElementById('add').getBoundingClientRect().top"),
                        b.execute("return window.innerHeight"))
        today = self.today_in_browser()
        self.open_form()
        self.assertEqual(b.execute("return document.getElementById('f-date').value"), today)
        self.assertTrue(b.displayed("#f-token"))
        # Beside both token fields: what the token is, and where it was set.
        b.click("#import summary")
        for field in ("f-token", "import-token"):
            with self.subTest(field=field):
                said = b.execute("""const input = document.getElementById(arguments[0]);
                    return input.getAttribute('aria-describedby').split(' ').map(id => {
                      const hint = document.getElementById(id);
                      return [hint.textContent, hint.getBoundingClientRect().height > 0];
                    });""", field)
                what = [text for text, shown in said if shown and "Secret_Token_Key" in text]
                self.assertEqual(len(what), 1, said)
                self.assertIn("password the service asks for", what[0])
                self.assertIn("/etc/studylog/env", what[0])
        b.click("#import summary")

        self.fill_form(token=harness.TOKEN)
        self.assertIn("Saved", self.submit_and_wait_for_message())
        added = [today, "Chemistry", "Moles", "40", "3", "Stoichiometry"]
        # The new entry is the newest: first on the first page.
        self.assertEqual(self.text_of("#page-status"), "Showing 1\u2013100 of 151")
        self.assertEqual(self.rows()[0], added)
        self.assertEqual(b.execute("return document.querySelectorAll('#page-rows tr.added').length"), 1)
        self.assertEqual(self.figures(), ["151", "150.7", "2"])
        self.assertEqual([r[:2] for r in self.subject_rows()], [["Math", 9000], ["Chemistry", 40]])
        stored = json.loads(svc.read_data())
        self.assertEqual(len(stored), 151)
        self.assertEqual(stored[-1], {"date": today, "subject": "Chemistry", "theme": "Moles",
                                      "duration": 40, "challenge": "Stoichiometry",
                                      "challenge_level": 3})
        # The token stays in this tab's session storage, nowhere else.
        self.assertEqual(self.stored_token(), harness.TOKEN)
        self.assertEqual(b.execute("return [document.cookie, location.href.includes(arguments[0]),"
                                   " document.documentElement.outerHTML.includes(arguments[0])]",
                                   harness.TOKEN), ["", False, False])

        # The second entry goes in without asking again; a reload shows both.
        self.assertFalse(b.displayed("#f-token"))
        self.assertTrue(b.displayed("#token-state"))
        self.fill_form(subject="Math", theme="Series", minutes="25", level=5, challenge="")
        self.assertIn("Saved", self.submit_and_wait_for_message())
        self.assertEqual(self.rows()[0], [today, "Math", "Series", "25", "5", ""])
        self.open(svc)
        self.assertEqual(self.rows()[:2], [[today, "Math", "Series", "25", "5", ""], added])

    def test_an_entry_added_to_an_empty_diary_shows_up(self):
        svc = self.serve("[]\n")
        self.open(svc)
        self.fill_form(token=harness.TOKEN)
        self.browser.click("#f-submit")
        self.browser.wait_for("return document.getElementById('page-rows') !== null"
                              " && document.querySelectorAll('#page-rows tr').length === 1")
        self.assertEqual(self.rows()[0][1:], ["Chemistry", "Moles", "40", "3", "Stoichiometry"])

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
        self.assertIn("Saved", self.submit_and_wait_for_message())
        self.assertEqual(self.rows()[0][1:], ["Chemistry", "Moles", "40", "3", "Stoichiometry"])  # newest

    def token_places(self):
        return self.browser.execute("return [sessionStorage.getItem('studylog.token'),"
                                    " localStorage.getItem('studylog.token')]")

    def test_a_remembered_token_outlives_the_tab_until_forgotten_or_refused(self):
        svc = self.serve([entry()])
        b = self.browser
        self.new_tab(close_old=True)
        b.get(f"http://{svc.addr}/dashboard")
        b.execute("localStorage.clear(); sessionStorage.clear()")
        self.open(svc)
        self.fill_form(token=harness.TOKEN)
        b.click("#f-remember")
        self.assertIn("Saved", self.submit_and_wait_for_message())
        self.assertEqual(self.token_places(), [None, harness.TOKEN])
        # A new tab has a session of its own: the token is still there.
        self.new_tab(close_old=True)
        self.open(svc)
        self.open_form()
        self.assertFalse(b.displayed("#f-token"))
        self.assertEqual(self.text_of("#token-where"), "Using the token remembered on this device.")
        self.fill_form(subject="Go programming", theme="Channels")
        self.assertIn("Saved", self.submit_and_wait_for_message())
        self.assertEqual(len(json.loads(svc.read_data())), 3)
        # "Forget the token" empties both storages and asks again.
        b.execute("sessionStorage.setItem('studylog.token', 'stale')")
        b.click("#forget-token")
        self.assertEqual(self.token_places(), [None, None])
        self.assertTrue(b.displayed("#f-token"))
        # A remembered token that the server refuses is forgotten too.
        b.execute("localStorage.setItem('studylog.token', 'not-the-token')")
        self.open(svc)
        self.fill_form()
        self.assertFalse(b.displayed("#f-token"))
        self.assertIn("refused", self.submit_and_wait_for_message())
        self.assertEqual(self.token_places(), [None, None])
        self.assertTrue(b.displayed("#f-token"))
        self.assertEqual(len(json.loads(svc.read_data())), 3)

    def test_the_page_checks_an_entry_and_the_servers_refusal_is_shown(self):
        # The page's own checks come first; what only the server can tell
        # comes back in its own words.
        cases = [
            ("no date", {"clear_date": True}, "Enter the day you studied."),
            ("no subject", {"subject": ""}, "Enter a subject."),
            ("no minutes", {"minutes": ""}, "Enter the minutes as a whole number, 1 or more."),
            ("no level chosen", {"level": None}, "Choose a level from 1 to 5."),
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
        # The token was asked for, and kept, only for the entry that was sent.
        self.assertEqual(self.stored_token(), harness.TOKEN)

    # ---- the session timer ----

    # Date.now() answers the time the test puts in localStorage, in every
    # page this tab loads; the page's own timers still run in real time, so
    # a redraw follows a change of the clock within a second.
    CLOCK_HOOK = """(() => {
        const real = Date.now.bind(Date);
        Date.now = () => { const v = localStorage.getItem('test.now');
                           return v === null ? real() : Number(v); };
        window.__tones = 0;
        window.AudioContext = function () {
          return { state: 'running', currentTime: 0, destination: {}, resume() {},
            createOscillator() { window.__tones += 1; return { frequency: {}, connect() {}, start() {}, stop() {} }; },
            createGain() { return { gain: { setValueAtTime() {}, exponentialRampToValueAtTime() {} }, connect() {} }; } };
        };
        window.confirm = () => window.__confirmAnswer !== false;
    })();"""

    def use_test_clock(self, ms):
        """Installs the clock hook in the current tab (before its next load)
        and sets the clock to `ms`."""
        b = self.browser
        added = b.cdp("Page.addScriptToEvaluateOnNewDocument", source=self.CLOCK_HOOK)
        self.addCleanup(lambda: self._try_cdp("Page.removeScriptToEvaluateOnNewDocument",
                                              identifier=added["identifier"]))
        self.set_clock(ms)

    def _try_cdp(self, command, **params):
        try:
            self.browser.cdp(command, **params)
        except webdriver.WebDriverError:
            pass  # the tab is gone

    def set_clock(self, ms):
        self.browser.execute("if (location.protocol.startsWith('http')) "
                             "localStorage.setItem('test.now', String(arguments[0]))", ms)

    def wait_clock(self, text):
        return self.browser.wait_for(
            "return document.getElementById('timer-clock').textContent === arguments[0]", text)

    def new_tab(self, close_old=False):
        b = self.browser
        new = b._session_call("POST", "/window/new", {"type": "tab"})["handle"]
        if close_old:
            b._session_call("DELETE", "/window")
        b._session_call("POST", "/window", {"handle": new})
        return new

    def form_values(self):
        return self.browser.execute("""return ['f-date', 'f-duration', 'f-subject', 'f-theme']
            .map(id => document.getElementById(id).value)""")

    def start_timer_page(self, svc, t0, tab_opened=False):
        """Opens the page with the test clock at `t0`, storage emptied."""
        b = self.browser
        if not tab_opened:
            self.new_tab(close_old=True)
        b.get(f"http://{svc.addr}/dashboard")
        b.execute("localStorage.clear(); sessionStorage.clear()")
        self.use_test_clock(t0)
        self.open(svc)

    def test_the_timer_lives_through_reloads_and_new_tabs_and_pauses(self):
        svc = self.serve(FEW)
        b = self.browser
        t0 = 1741000000000
        minute = 60000
        self.start_timer_page(svc, t0)
        b.type("#t-subject", "Organic chemistry")
        b.type("#t-theme", "Aldehydes")
        b.click("#timer-start")
        self.set_clock(t0 + 5 * minute + 3000)
        self.wait_clock("5:03")
        self.assertIn("5:03", b.execute("return document.title"))
        self.assertEqual(self.text_of("#timer-live"), "Timer: 5 minutes of study.")
        b.execute("location.reload()")
        self.open(svc)
        self.wait_clock("5:03")
        self.set_clock(t0 + 7 * minute)
        self.wait_clock("7:00")
        b.click("#timer-pause")
        self.assertEqual(self.text_of("#timer-pause"), "Resume")
        # A new tab in place of the closed one: still 7 minutes, still paused.
        self.set_clock(t0 + 40 * minute)
        self.new_tab(close_old=True)
        b.get(f"http://{svc.addr}/dashboard")
        self.use_test_clock(t0 + 40 * minute)
        self.open(svc)
        self.wait_clock("7:00")
        self.assertEqual(self.text_of("#timer-pause"), "Resume")
        self.assertIn("(paused)", b.execute("return document.title"))
        self.assertEqual(b.execute("return [document.getElementById('t-subject').value,"
                                   " document.getElementById('t-theme').value]"),
                         ["Organic chemistry", "Aldehydes"])
        b.click("#timer-pause")
        self.set_clock(t0 + 50 * minute + 29000)
        self.wait_clock("17:29")
        b.click("#timer-stop")
        self.assertTrue(b.execute("return document.getElementById('add').open"))
        day = b.execute("const d = new Date(arguments[0]); return d.getFullYear() + '-' +"
                        " String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0')", t0)
        self.assertEqual(self.form_values(), [day, "17", "Organic chemistry", "Aldehydes"])
        self.assertIsNone(b.execute("return localStorage.getItem('studylog.timer')"))
        self.assertFalse(b.displayed("#timer-stop"))
        self.assertEqual(b.execute("return document.title"), "Study log")

    def test_a_late_session_is_dated_the_day_it_started_and_a_long_one_is_asked_about(self):
        svc = self.serve(FEW)
        b = self.browser
        self.new_tab(close_old=True)
        b.cdp("Emulation.setTimezoneOverride", timezoneId="Europe/Berlin")
        self.addCleanup(lambda: self._try_cdp("Emulation.setTimezoneOverride", timezoneId=""))
        late = 1736895000000  # 2025-01-14 23:50 in Berlin
        self.start_timer_page(svc, late, tab_opened=True)
        b.click("#timer-start")
        self.set_clock(late + 30 * 60000)
        self.wait_clock("30:00")
        b.click("#timer-stop")
        self.assertEqual(self.form_values()[:2], ["2025-01-14", "30"])

        # Thirteen hours: the question first; "no" leaves the timer running.
        b.click("#timer-start")
        self.set_clock(late + 13 * 3600000 + 30 * 60000)
        self.wait_clock("13:00:00")
        b.execute("window.__confirmAnswer = false")
        b.click("#timer-stop")
        self.assertTrue(b.displayed("#timer-stop"))
        self.assertEqual(self.form_values()[:2], ["2025-01-14", "30"])
        b.execute("window.__confirmAnswer = true")
        b.click("#timer-stop")
        self.assertEqual(self.form_values()[:2], ["2025-01-15", "780"])

    def test_pomodoro_phase_ends_moved_on_by_hand_give_a_cue_and_only_work_counts(self):
        svc = self.serve(FEW)
        b = self.browser
        t0 = 1741000000000
        minute = 60000
        self.start_timer_page(svc, t0)
        b.click("#t-pomodoro")
        self.assertTrue(b.displayed("#t-work"))
        self.assertTrue(b.execute("return document.getElementById('t-auto').checked"))
        b.click("#t-auto")
        b.type("#t-work", "20")
        b.type("#t-rest", "4")
        b.press(webdriver.TAB)  # the change is saved when the field is left
        self.assertEqual(json.loads(b.execute("return localStorage.getItem('studylog.pomodoro')")),
                         {"on": True, "work": 20, "rest": 4, "long": 15, "every": 4, "auto": False})
        b.click("#timer-start")
        self.set_clock(t0 + 10 * minute)
        self.wait_clock("10:00")
        self.assertEqual(b.execute("return document.getElementById('timer-progress').getAttribute('aria-valuenow')"),
                         "50")
        self.assertEqual(b.execute("return window.__tones"), 0)
        # The work phase ends: a tone and a flashing title (no notification
        # was allowed), and the overtime shows.
        self.set_clock(t0 + 22 * minute)
        b.wait_for("return window.__tones === 1")
        b.wait_for("return document.title.includes('time for a break')")
        self.assertIn("2:00 over", self.text_of("#timer-phase"))
        self.assertEqual(self.text_of("#timer-live"), "Work phase over: time for a break.")
        b.click("#timer-switch")
        self.assertEqual(self.text_of("#timer-switch"), "Back to work")
        # A reload does not give the same cue again.
        b.execute("location.reload()")
        self.open(svc)
        self.set_clock(t0 + 26 * minute + 1000)
        b.wait_for("return window.__tones === 1")  # the break ended: cue again
        b.click("#timer-switch")
        self.set_clock(t0 + 36 * minute + 1000)
        self.wait_clock("10:00")
        b.click("#timer-stop")
        # 22 minutes of the first work phase and 10 of the second.
        self.assertEqual(self.form_values()[1], "32")
        self.assertEqual(b.execute("return window.__tones"), 1)

    def test_pomodoro_phases_move_on_by_themselves_and_stop_after_the_long_break(self):
        svc = self.serve(FEW)
        b = self.browser
        self.new_tab(close_old=True)
        # Ten hours after noon is still the same day there.
        b.cdp("Emulation.setTimezoneOverride", timezoneId="Europe/Berlin")
        self.addCleanup(lambda: self._try_cdp("Emulation.setTimezoneOverride", timezoneId=""))
        t0 = 1741000000000  # 2025-03-03 12:06:40 in Berlin
        minute = 60000
        self.start_timer_page(svc, t0, tab_opened=True)
        b.click("#t-pomodoro")
        # Never changed, so phases move on by themselves.
        self.assertTrue(b.execute("return document.getElementById('t-auto').checked"))
        for css, minutes in (("#t-work", "2"), ("#t-rest", "1"), ("#t-long", "3"), ("#t-every", "2")):
            b.execute("document.querySelector(arguments[0]).value = ''", css)
            b.type(css, minutes)
        b.press(webdriver.TAB)
        self.assertEqual(self.text_of("#timer-count"), "Work phases done today: 0.")
        b.click("#timer-start")
        phase = lambda: self.text_of("#timer-phase")

        def at(ms, line_starts, tones):
            self.set_clock(t0 + ms)
            b.wait_for("return document.getElementById('timer-phase').textContent.startsWith(arguments[0])"
                       " && window.__tones === arguments[1]", line_starts, tones)

        at(2 * minute + 1000, "Break 1: 0:01 of 1:00.", 1)
        self.assertEqual(self.text_of("#timer-live"), "Work phase over: time for a break.")
        self.assertEqual(self.text_of("#timer-count"), "Work phases done today: 1.")
        self.assertEqual(self.text_of("#timer-switch"), "Back to work")
        at(3 * minute + 1000, "Work 2: 0:01 of 2:00.", 2)
        self.assertEqual(self.text_of("#timer-switch"), "Start the long break")
        at(5 * minute + 1000, "Long break: 0:01 of 3:00.", 3)
        self.assertEqual(self.text_of("#timer-live"), "Work phase over: time for a long break.")
        self.assertFalse(b.execute("return document.getElementById('timer').classList.contains('overtime')"))
        # Left alone overnight: the timer stopped when the long break ended.
        at(10 * 60 * minute, "Long break over: the timer stopped by itself", 4)
        self.assertIn("Work so far: 4 minutes.", phase())
        self.assertEqual([self.text_of("#timer-clock"), self.text_of("#timer-paused"),
                          self.text_of("#timer-pause")], ["3:00", "Stopped", "Resume"])
        self.assertTrue(b.displayed("#timer-paused"))
        self.assertFalse(b.displayed("#timer-switch"))
        b.wait_for("return document.title.includes('(stopped)')")  # between the flashes of the cue
        self.assertEqual(self.text_of("#timer-count"), "Work phases done today: 2.")
        # A reload finds it stopped still, and gives no cue again.
        b.execute("location.reload()")
        self.open(svc)
        b.wait_for("return document.getElementById('timer-paused').textContent === 'Stopped'")
        self.assertEqual(b.execute("return window.__tones"), 0)  # a new page, and no tone in it
        # Resumed: work 3 from now, the night left out.
        b.click("#timer-pause")
        at(10 * 60 * minute + minute, "Work 3: 1:00 of 2:00. Work so far: 5 minutes.", 0)
        b.click("#timer-stop")
        self.assertEqual(self.form_values()[:2], ["2025-03-03", "5"])
        # The count outlives the timer.
        self.assertEqual(self.text_of("#timer-count"), "Work phases done today: 2.")
        self.assertEqual(json.loads(b.execute("return localStorage.getItem('studylog.pomodoro.done')")),
                         {"day": "2025-03-03", "count": 2})

    def test_start_is_in_the_first_screen_of_a_small_phone(self):
        b = self.browser
        b.viewport(320, 568, mobile=True)
        for data in ([], FEW):
            with self.subTest(entries=len(data)):
                self.open(self.serve(data))
                self.assertTrue(b.execute("""const r = document.getElementById('timer-start').getBoundingClientRect();
                    return scrollY === 0 && r.height > 0 && r.top >= 0 && r.bottom <= innerHeight;"""),
                                b.execute("return document.getElementById('timer-start').getBoundingClientRect().bottom"))

    def test_a_phase_end_is_a_notification_when_they_are_allowed(self):
        svc = self.serve(FEW)
        b = self.browser
        self.new_tab(close_old=True)
        added = b.cdp("Page.addScriptToEvaluateOnNewDocument", source="""
            window.__notes = [];
            window.Notification = function (title, options) { window.__notes.push([title, options.body]); };
            window.Notification.permission = 'granted';""")
        self.addCleanup(lambda: self._try_cdp("Page.removeScriptToEvaluateOnNewDocument",
                                              identifier=added["identifier"]))
        t0 = 1741000000000
        self.start_timer_page(svc, t0, tab_opened=True)
        b.click("#t-pomodoro")
        b.click("#timer-start")
        self.set_clock(t0 + 25 * 60000 + 1000)
        b.wait_for("return window.__notes.length === 1")
        # On plain HTTP there is no worker: the page's own constructor shows
        # it. The break began by itself, and so does work 2 after it.
        self.assertEqual(b.execute("return [window.__notes[0], window.__tones]"),
                         [["Time for a break", "Work 1 is over (25 min). Break 1 has started (5 min)."], 0])
        self.set_clock(t0 + 30 * 60000 + 1000)
        b.wait_for("return window.__notes.length === 2")
        self.assertEqual(b.execute("return [window.__notes[1], window.__tones]"),
                         [["Back to work", "Break 1 is over (5 min). Work 2 has started (25 min)."], 0])

    def test_the_screen_is_kept_on_only_while_a_chosen_session_runs(self):
        svc = self.serve(FEW)
        b = self.browser
        self.new_tab(close_old=True)
        # The browser's lock, recorded: what was asked for, and let go.
        added = b.cdp("Page.addScriptToEvaluateOnNewDocument", source="""
            window.__wake = [];
            Object.defineProperty(navigator, 'wakeLock', {configurable: true, value: {request(type) {
                window.__wake.push('request ' + type);
                const lock = new EventTarget();
                lock.release = () => { window.__wake.push('release'); lock.dispatchEvent(new Event('release'));
                    return Promise.resolve(); };
                return Promise.resolve(lock);
            }}});""")
        self.addCleanup(lambda: self._try_cdp("Page.removeScriptToEvaluateOnNewDocument",
                                              identifier=added["identifier"]))
        t0 = 1741000000000
        self.start_timer_page(svc, t0, tab_opened=True)
        self.assertTrue(b.displayed("#t-wake"))
        self.assertFalse(b.execute("return document.getElementById('t-wake').checked"), "off until chosen")
        b.click("#timer-start")
        self.set_clock(t0 + 3000)
        self.wait_clock("0:03")
        self.assertEqual(b.execute("return window.__wake"), [], "not chosen: the screen may turn off")
        b.click("#t-wake")
        b.wait_for("return window.__wake.length === 1")
        b.click("#timer-pause")
        b.wait_for("return window.__wake.length === 2")
        b.click("#timer-pause")  # Resume
        b.wait_for("return window.__wake.length === 3")
        b.click("#timer-stop")
        b.wait_for("return window.__wake.length === 4")
        self.assertEqual(b.execute("return window.__wake"),
                         ["request screen", "release", "request screen", "release"])
        self.assertEqual(b.execute("return localStorage.getItem('studylog.wake')"), "on", "the choice is kept")
        # A Pomodoro session of one minute of work, then a long break of one:
        # left alone, the timer stops by itself, and the screen may turn off.
        b.click("#t-pomodoro")
        for css in ("#t-work", "#t-long", "#t-every"):
            b.execute("document.querySelector(arguments[0]).value = ''", css)
            b.type(css, "1")
        b.press(webdriver.TAB)
        b.click("#timer-start")
        b.wait_for("return window.__wake.length === 5")
        self.set_clock(t0 + 3000 + 60000 + 1000)
        b.wait_for("return /^Long break: 0:01/.test(document.getElementById('timer-phase').textContent)")
        self.assertEqual(len(b.execute("return window.__wake")), 5, "held through the phase that began by itself")
        self.set_clock(t0 + 3000 + 2 * 60000 + 1000)
        b.wait_for("return document.getElementById('timer-paused').textContent === 'Stopped'")
        b.wait_for("return window.__wake.length === 6")
        b.click("#timer-pause")  # Resume: work 2
        b.wait_for("return window.__wake.length === 7")
        self.assertEqual(b.execute("return window.__wake.slice(4)"),
                         ["request screen", "release", "request screen"])

    def test_on_plain_http_the_page_links_no_app_files_and_registers_no_worker(self):
        # The service on its own serves no manifest, icons or worker: links
        # to them would only log failures (the front adds them over HTTPS).
        svc = self.serve(FEW)
        b = self.browser
        b.get(f"http://{svc.addr}/dashboard")
        b.wait_for("return document.documentElement.classList.contains('started')")
        self.assertEqual(b.execute_async("""const done = arguments[arguments.length - 1];
            const links = document.querySelectorAll('link[rel=manifest], link[rel=icon], link[rel=apple-touch-icon]');
            navigator.serviceWorker.getRegistrations().then(r => done([links.length, r.length]));"""), [0, 0])
        self.assertTrue(b.execute("return document.getElementById('kept-notice').hidden"))

    def test_a_hidden_tab_redraws_the_timer_once_a_minute_and_a_paused_one_never(self):
        svc = self.serve(FEW)
        b = self.browser
        t0 = 1741000000000
        self.start_timer_page(svc, t0)
        b.click("#timer-start")
        self.set_clock(t0 + 90500)
        self.wait_clock("1:30")
        # The delays the timer asks for after a change of visibility.
        delays = """const seen = [], real = window.setTimeout;
            window.setTimeout = (f, ms) => { seen.push(ms); return real(f, ms); };
            Object.defineProperty(document, 'hidden', {configurable: true, get: () => arguments[0]});
            document.dispatchEvent(new Event('visibilitychange'));
            window.setTimeout = real;
            return seen;"""
        # Hidden: the next redraw when the shown minute changes (29.5 s on),
        # nothing each second.
        self.assertEqual(b.execute(delays, True), [29505])
        self.assertEqual(b.execute(delays, False), [505])
        b.click("#timer-pause")
        self.assertEqual(b.execute(delays, True), [])
        self.assertEqual(b.execute(delays, False), [])

    def test_two_tabs_show_the_same_timer(self):
        svc = self.serve(FEW)
        b = self.browser
        t0 = 1741000000000
        self.start_timer_page(svc, t0)
        first = b._session_call("GET", "/window")
        second = self.new_tab()
        b.get(f"http://{svc.addr}/dashboard")
        self.use_test_clock(t0)
        self.open(svc)
        b._session_call("POST", "/window", {"handle": first})
        b.type("#t-subject", "Linear algebra")
        b.click("#timer-start")
        b._session_call("POST", "/window", {"handle": second})
        b.wait_for("return !document.getElementById('timer-stop').hidden")
        self.assertEqual(b.execute("return document.getElementById('t-subject').value"), "Linear algebra")
        self.set_clock(t0 + 3 * 60000)
        b.click("#timer-pause")
        b._session_call("POST", "/window", {"handle": first})
        b.wait_for("return document.getElementById('timer-pause').textContent === 'Resume'")
        self.wait_clock("3:00")
        b.click("#timer-discard")
        b._session_call("POST", "/window", {"handle": second})
        b.wait_for("return document.getElementById('timer-stop').hidden")
        self.wait_clock("0:00")
        b._session_call("DELETE", "/window")
        b._session_call("POST", "/window", {"handle": first})

    # ---- look and access ----

    def test_no_sideways_page_scroll_on_a_phone(self):
        svc = self.serve(FEW + [entry(date="2024-01-01", theme="A rather long theme " * 8,
                                      subject="Supercalifragilisticexpialidocious" * 2)])
        b = self.browser
        for width in (320, 390):
            for scheme in ("light", "dark"):
                with self.subTest(width=width, scheme=scheme):
                    b.color_scheme(scheme)
                    b.viewport(width, 800, mobile=True)
                    self.open(svc)
                    self.show()
                    layout = b.execute("""const box = s => document.querySelector(s);
                        return {page: document.documentElement.scrollWidth, view: window.innerWidth,
                                table: box('.table-scroll').scrollWidth > box('.table-scroll').clientWidth,
                                heat: box('#heatmap').scrollWidth > box('#heatmap').clientWidth};""")
                    # A phone widens its layout viewport to fit what sticks out,
                    # so the page is measured against the width asked for.
                    self.assertEqual(layout["view"], width)
                    self.assertLessEqual(layout["page"], width)
                    # Entries are cards and the calendar fits: nothing scrolls
                    # sideways; a name longer than its box breaks inside it.
                    self.assertFalse(layout["table"])
                    self.assertFalse(layout["heat"])
                    shots = os.environ.get("STUDYLOG_SCREENSHOT_DIR")
                    if shots:
                        with open(os.path.join(shots, f"dashboard-{width}-{scheme}.png"), "wb") as f:
                            f.write(b.full_page_screenshot())

    # What sticks out, scrolls sideways, breaks a word that would fit, or
    # is too small to tap, on the page as it is now.
    LAYOUT_FAULTS_JS = """
        const width = arguments[0];
        const shown = el => el.getClientRects().length > 0;
        const name = el => el.id ? '#' + el.id : el.tagName.toLowerCase() + '.' + el.getAttribute('class');
        const wide = [], scrolling = [], broken = [], small = [];
        for (const el of document.body.querySelectorAll('*')) {
          if (!shown(el)) continue;
          const r = el.getBoundingClientRect();
          if (r.width > 0 && (r.right > width + 0.5 || r.left < -0.5)) wide.push(name(el));
          const s = getComputedStyle(el);
          if (['auto', 'scroll'].includes(s.overflowX) && el.scrollWidth > el.clientWidth + 1)
            scrolling.push(name(el));
        }
        const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const box = node.parentElement;
          if (box.closest('svg, script, style, .sr-only') || !shown(box)) continue;
          // A word that fits on a line of its card is not to be broken,
          // however narrow a column inside the card has become.
          const block = box.closest('.card, .wrap') || document.body;
          const bs = getComputedStyle(block);
          const room = block.clientWidth - parseFloat(bs.paddingLeft) - parseFloat(bs.paddingRight);
          for (const m of node.data.matchAll(/\\S+/g)) {
            const range = document.createRange();
            range.setStart(node, m.index);
            range.setEnd(node, m.index + m[0].length);
            const rects = Array.from(range.getClientRects()).filter(q => q.width > 0);
            const lines = new Set(rects.map(q => Math.round(q.top)));
            const needs = rects.reduce((sum, q) => sum + q.width, 0);
            if (lines.size > 1 && needs <= room) broken.push(m[0]);
          }
        }
        const targets = 'button, input:not([type=radio]), select, textarea, summary, [tabindex], .levels span';
        for (const el of document.querySelectorAll(targets)) {
          if (!shown(el) || el.closest('.sr-only')) continue;
          const target = el.matches('input[type=checkbox]') ? el.closest('label') : el;
          const r = target.getBoundingClientRect();
          const big = target.closest('#timer, #add-form, .pager') || target.matches('summary');
          const least = big ? 44 : 24;
          if (r.width < least - 0.5 || r.height < least - 0.5)
            small.push([name(target), Math.round(r.width), Math.round(r.height)]);
        }
        return {wide, scrolling, broken, small};"""

    def test_a_phone_shows_cards_whole_words_and_big_targets(self):
        subjects = ["Organic chemistry", "Linear algebra", "Go programming"]
        themes = ["Reaction mechanisms and stereochemistry", "Eigenvalues", "Goroutines and channels"]
        diary = [entry(date=f"2025-{1 + i % 12:02d}-{1 + i % 28:02d}", subject=subjects[i % 3],
                       theme=themes[i % 3], duration=20 + i % 50, level=1 + i % 5,
                       challenge="Keeping the rules apart" if i % 4 == 0 else "")
                 for i in range(300)]
        svc = self.serve(diary)
        b = self.browser
        for width in (320, 390):
            for running in (False, True):
                with self.subTest(width=width, timer_running=running):
                    b.viewport(width, 800, mobile=True)
                    self.open(svc)
                    b.execute("localStorage.clear()")
                    self.open(svc)
                    if running:
                        b.click("#t-pomodoro")
                        b.click("#timer-start")
                    self.show()
                    self.open_form()
                    faults = b.execute(self.LAYOUT_FAULTS_JS, width)
                    self.assertEqual(b.execute("return window.innerWidth"), width)
                    self.assertEqual(faults, {"wide": [], "scrolling": [], "broken": [], "small": []})
                    # Each entry is a card: its theme has a line of its own,
                    # as wide as the card, and nothing lies outside the card.
                    # (Cards off screen skip layout; here all are laid out.)
                    cards = b.execute("""document.querySelectorAll('#page-rows tr').forEach(
                            tr => tr.style.contentVisibility = 'visible');
                        return Array.from(document.querySelectorAll('#page-rows tr'), tr => {
                        const box = tr.getBoundingClientRect();
                        const cells = Array.from(tr.cells, c => c.getBoundingClientRect())
                          .filter(r => r.width > 0);
                        return [cells.every(r => r.left >= box.left && r.right <= box.right
                                                 && r.top >= box.top && r.bottom <= box.bottom),
                                Math.round(tr.cells[2].getBoundingClientRect().width / box.width * 10)];
                        });""")
                    # A phone pages by 25 cards.
                    self.assertEqual(len(cards), 25)
                    self.assertEqual(self.text_of("#page-status"), "Showing 1\u201325 of 300")
                    self.assertEqual({tuple(c) for c in cards}, {(True, 10)})
                    # The weekly chart and the calendar fit, with text of 12 px at least.
                    self.assertEqual(b.execute("""return Array.from(document.querySelectorAll('svg text'),
                        t => parseFloat(getComputedStyle(t).fontSize)).filter(s => s < 12)"""), [])

    def run_axe(self):
        b = self.browser
        b.execute(axe_source() + "\nreturn 0;")
        return b.execute_async("""const done = arguments[arguments.length - 1];
            axe.run(document, {runOnly: {type: 'tag', values: arguments[0]}})
              .then(r => done(r.violations.map(v => [v.id, v.nodes.map(n => n.target.join(' '))])))
              .catch(e => done([['axe failed', String(e)]]));""", AXE_TAGS)

    def test_axe_finds_no_violations(self):
        diaries = {"empty": "[]\n", "small": FEW, "markup": HOSTILE}
        b = self.browser
        # Told of a correction server, the page offers Edit and Delete on
        # every row (none needs to listen: the controls are what is checked).
        corrections = {"Corrections_URL": "http://127.0.0.1:9/corrections"}
        for name, data in diaries.items():
            svc = self.serve(data, env=corrections)
            # The timer stopped, and running in Pomodoro mode with its phase,
            # progress bar and the buttons of a running timer.
            for running in ((False, True) if name == "small" else (False,)):
                for width in (320, 390, 1280):
                    for scheme in ("light", "dark"):
                        with self.subTest(diary=name, timer_running=running, width=width, scheme=scheme):
                            b.color_scheme(scheme)
                            b.viewport(width, 900, mobile=width < 600)
                            self.open(svc)
                            # Goals with bars, and the disclosures open: their
                            # fields are checked too.
                            b.execute("""localStorage.setItem('studylog.goals',
                                JSON.stringify({overall: 120, subjects: {Math: 100, Art: 10}}));
                                const soon = new Date(Date.now() + 10 * 864e5).toISOString().slice(0, 10);
                                localStorage.setItem('studylog.exams', JSON.stringify([{subject: 'Math',
                                  date: soon, hours: 20, start: '2025-03-01'}]));""")
                            self.open(svc)
                            for details in ("goal-settings", "review-manage", "review-load", "exam-settings", "import",
                                            "device"):
                                b.execute("const d = document.getElementById(arguments[0]); if (d) d.open = true;",
                                          details)
                            # What shows only through the front, or where the
                            # browser offers it: the notice of a kept page,
                            # and the screen option.
                            b.execute("""const n = document.getElementById('kept-notice');
                                n.textContent = 'The diary could not be reached: this is the copy of the page kept '
                                  + 'on this device from today at 07:03.';
                                n.hidden = false;
                                document.getElementById('wake-option').hidden = false;""")
                            # A correction's result with its Undo, and the Undo of an add.
                            b.execute("""const box = document.getElementById('correct-box');
                                if (box) {
                                  box.hidden = false;
                                  document.getElementById('correct-message').textContent = 'Deleted: an entry.';
                                  document.getElementById('correct-undo').hidden = false;
                                }
                                document.getElementById('add-undo-box').hidden = false;""")
                            if running and not b.displayed("#timer-stop"):
                                b.click("#t-pomodoro")
                                b.click("#timer-start")
                            self.show()  # the charts and the review list drawn
                            if name != "empty":
                                self.open_form()  # the form's fields are checked too
                                # Edit and Delete in each row, and the form editing one.
                                self.assertGreater(b.execute(
                                    "return document.querySelectorAll('#page-rows button[data-correct]').length"), 0)
                                b.click("#page-rows button[data-correct=edit]")
                                self.assertTrue(b.displayed("#f-cancel-edit"))
                            self.assertEqual(self.run_axe(), [])
            b.execute("localStorage.clear()")

    def assert_axe_clean_everywhere(self, widths=(390, 1200)):
        """axe on the page as it is, at phone and desktop widths, light and dark."""
        b = self.browser
        for width in widths:
            for scheme in ("light", "dark"):
                with self.subTest(width=width, scheme=scheme):
                    b.color_scheme(scheme)
                    b.viewport(width, 900, mobile=width < 600)
                    self.assertEqual(self.run_axe(), [])
        b.cdp("Emulation.clearDeviceMetricsOverride")
        b.color_scheme("light")

    def test_chart_text_meets_contrast_against_its_background(self):
        # axe cannot judge text inside SVG: every such text is measured here
        # against the background of the card it is drawn on.
        svc = self.serve(FEW)
        b = self.browser
        for scheme in ("light", "dark"):
            with self.subTest(scheme=scheme):
                b.color_scheme(scheme)
                self.open(svc)
                self.show()
                ratios = b.execute("""
                    const rgb = s => s.match(/[\\d.]+/g).map(Number);
                    const lum = c => {
                      const [r, g, b] = c.slice(0, 3).map(v => v / 255).map(
                        v => v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4));
                      return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
                    const background = el => {
                      for (let n = el; n; n = n.parentElement) {
                        const c = rgb(getComputedStyle(n).backgroundColor);
                        if (c.length < 4 || c[3] > 0) return c;
                      }
                      return [255, 255, 255]; };
                    return Array.from(document.querySelectorAll('svg text'), t => {
                      const fg = rgb(getComputedStyle(t).fill), bg = background(t);
                      const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
                      return [t.textContent, (hi + 0.05) / (lo + 0.05)]; });""")
                self.assertGreater(len(ratios), 5)
                low = [(text, round(r, 2)) for text, r in ratios if r < 4.5]
                self.assertEqual(low, [])

    def test_every_control_is_reached_by_tab_with_a_visible_focus(self):
        svc = self.serve(FEW * 30)
        b = self.browser
        self.open(svc)
        b.execute("document.activeElement.blur(); window.scrollTo(0, 0)")
        seen = []
        for _ in range(60):
            b.press(webdriver.TAB)
            focused = b.execute("""const el = document.activeElement;
                const s = getComputedStyle(el);
                const span = el.matches('input[type=radio]') ? getComputedStyle(el.nextElementSibling) : s;
                return [el.id || el.textContent.trim().slice(0, 20) || el.tagName,
                        span.outlineStyle !== 'none' && parseFloat(span.outlineWidth) > 0];""")
            seen.append(focused[0])
            self.assertTrue(focused[1], f"no visible focus on {focused[0]}")
            if focused[0] == "page-last":
                break
        for control in ("add-title", "flt-subject", "flt-from", "flt-to", "flt-q",
                        "week-chart", "heatmap", "sort-newest", "download-csv", "page-next",
                        "page-last"):
            self.assertIn(control, seen)
        # Enter on a focused control works like a click.
        b.execute("document.getElementById('sort-newest').focus()")
        b.press(webdriver.ENTER)
        self.assertEqual(b.execute("return location.hash"), "#sort=file")  # newest first was on
        b.execute("localStorage.removeItem('studylog.sort')")
        b.execute("document.querySelector('#add summary').focus()")
        b.press(webdriver.ENTER)
        self.assertTrue(b.execute("return document.getElementById('add').open"))


    # ---- weekly goals, the review list, import, the printed report ----

    def day_in_browser(self, offset=0):
        """The browser's local date `offset` days from today, as YYYY-MM-DD."""
        return self.browser.execute("""const d = new Date();
            d.setDate(d.getDate() + arguments[0]);
            return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' +
                   String(d.getDate()).padStart(2, '0');""", offset)

    def set_filter_subject(self, subject):
        self.browser.execute("""const s = document.getElementById('flt-subject');
            s.value = arguments[0]; s.dispatchEvent(new Event('change'));""", subject)

    def goal_bars(self):
        """(subject, minutes done, goal, text) of each bar shown."""
        return self.browser.execute("""return Array.from(document.querySelectorAll('#goal-bars .goal'),
            g => [g.getAttribute('data-subject'), Number(g.getAttribute('data-done')),
                  Number(g.getAttribute('data-goal')), g.textContent]);""")

    def chart_goal(self):
        self.show("#week-chart")
        return self.browser.execute("""const line = document.querySelector('#week-chart .goal-line');
            return line && Number(line.getAttribute('data-goal'));""")

    def test_goals_show_as_bars_and_a_chart_line_that_follow_the_subject_filter(self):
        b = self.browser
        svc = self.serve([])
        self.open(svc)
        today, last_week = self.day_in_browser(), self.day_in_browser(-7)
        # The diary reaches back 40 weeks, more than a narrow window has
        # room for.
        svc.write_data(json.dumps([
            entry(date=self.day_in_browser(-7 * 40), subject="Math", duration=5),
            entry(date=today, subject="Math", duration=60), entry(date=today, subject="Art", duration=30),
            entry(date=last_week, subject="Math", duration=150), entry(date="someday", subject="Math", duration=500)]))
        b.execute("localStorage.clear()")
        self.open(svc)
        self.assertEqual(self.goal_bars(), [])
        self.assertIn("No weekly goal is set yet.", self.text_of("#goal-bars"))
        self.assertIsNone(self.chart_goal())
        self.assertIn("kept in this browser", self.text_of("#goal-settings"))

        b.click("#goal-settings summary")
        b.type("#goal-overall", "120")
        b.click("#goal-save")
        b.type("#goal-subject", "Math")
        b.type("#goal-subject-minutes", "100")
        b.click("#goal-save")
        bars = self.goal_bars()
        self.assertEqual([g[:3] for g in bars], [["", 90, 120], ["Math", 60, 100]])
        self.assertIn("90 of 120 min, 30 left", bars[0][3])
        self.assertIn("Met in 1 of the last 12 weeks", bars[0][3])  # last week's 180
        self.assertIn("60 of 100 min, 40 left", bars[1][3])
        self.assertEqual(self.chart_goal(), 120)
        # The line says the goal in the minutes it was set in.
        self.assertEqual(self.text_of("#week-chart .goal-label"), "weekly goal 120 min")
        # A narrower window redraws the chart with fewer weeks, and the line.
        wide = b.execute("return document.querySelectorAll('#week-chart rect[data-week]').length")
        b.viewport(700, 900)
        b.wait_for("return document.querySelectorAll('#week-chart rect[data-week]').length < arguments[0]", wide)
        self.assertEqual(self.chart_goal(), 120)
        b.cdp("Emulation.clearDeviceMetricsOverride")
        week = b.execute("return document.getElementById('goal-week').textContent")
        self.assertRegex(week, r"^This week, \d{4}-\d\d-\d\d to \d{4}-\d\d-\d\d$")

        # The filter's subject brings its own goal, in the bars and on the chart.
        self.set_filter_subject("Math")
        self.assertEqual([g[:3] for g in self.goal_bars()], [["Math", 60, 100]])
        self.assertEqual(self.chart_goal(), 100)
        self.set_filter_subject("Art")
        self.assertEqual(self.goal_bars(), [])
        self.assertIn("No weekly goal is set for Art.", self.text_of("#goal-bars"))
        self.assertIsNone(self.chart_goal())

        # Kept in this browser: a fresh load has them; 0 removes one.
        self.open(svc)
        self.assertEqual([g[:3] for g in self.goal_bars()], [["", 90, 120], ["Math", 60, 100]])
        b.click("#goal-settings summary")
        b.type("#goal-subject", "Math")
        b.type("#goal-subject-minutes", "0")
        b.click("#goal-save")
        self.assertEqual([g[:3] for g in self.goal_bars()], [["", 90, 120]])
        self.assertEqual(json.loads(b.execute("return localStorage.getItem('studylog.goals')")),
                         {"overall": 120, "subjects": {}})
        b.execute("localStorage.clear()")

    def test_a_goal_names_the_subject_as_the_diary_does_and_shows_a_week_at_zero(self):
        b = self.browser
        svc = self.serve([])
        self.open(svc)
        svc.write_data(json.dumps([
            entry(date=self.day_in_browser(-21), subject="spanish", duration=20),
            entry(date=self.day_in_browser(-14), subject="Spanish", duration=30)]))
        b.execute("localStorage.setItem('studylog.goals', arguments[0])",
                  json.dumps({"overall": 50, "subjects": {"SPANISH ": 45}}))
        self.open(svc)
        bars = self.goal_bars()
        self.assertEqual([g[:3] for g in bars], [["", 0, 50], ["Spanish", 0, 45]])
        self.assertIn("0 of 45 min, not started this week", bars[1][3])
        # A bar at zero is still drawn, as a stub at its start.
        stubs = b.execute("""return Array.from(document.querySelectorAll('#goal-bars .goal-track span'),
            fill => [fill.className, fill.getBoundingClientRect().width]);""")
        self.assertEqual([s[0] for s in stubs], ["zero", "zero"])
        self.assertTrue(all(s[1] >= 4 for s in stubs), stubs)
        self.assertEqual(self.text_of("#glance-week"), "0 of 50 min, not started this week")
        b.execute("localStorage.clear()")

    def test_the_weekly_chart_spans_the_diarys_own_weeks_up_to_a_year(self):
        b = self.browser
        b.viewport(1280, 900)
        # About eight months, Monday 2025-01-06 to Monday 2025-08-25: 34 weeks.
        eight_months = [entry(date=f"2025-{m:02d}-{d:02d}", duration=10) for m in range(1, 9) for d in (6, 25)]
        cases = [(eight_months, 34, "2025-01-06"),
                 # Three years: the 52 weeks up to the latest.
                 ([entry(date=f"{y}-06-02", duration=10) for y in (2022, 2023, 2024)] +
                  [entry(date="2024-12-30", duration=5)], 52, "2024-01-08")]
        for data, weeks, first in cases:
            with self.subTest(weeks=weeks):
                self.open(self.serve(data))
                self.show("#week-chart")
                bars = b.execute("""return Array.from(document.querySelectorAll('#week-chart rect[data-week]'),
                    r => r.getAttribute('data-week'));""")
                self.assertEqual((len(bars), bars[0]), (weeks, first))
                self.assertIn(f"the {weeks} weeks up to", self.text_of("#week-range"))
        b.cdp("Emulation.clearDeviceMetricsOverride")

    def test_a_view_too_narrow_for_the_columns_shows_cards_zoom_included(self):
        b = self.browser
        note = "Kept mixing up the sine and cosine rules, twice, until the drawing helped"
        self.open(self.serve([entry(date="2025-03-0%d" % d, subject="Trigonometry", theme="Triangles",
                                    duration=45, challenge=note, level=4) for d in range(1, 6)]))
        # A desktop window of 1280 px at 200 % zoom is a 640 px view drawn
        # at two device pixels a pixel; 811 px (with its scrollbar) is the
        # widest without room.
        for width, scale, cards in ((640, 2, True), (811, 1, True), (812, 1, False), (1280, 1, False)):
            with self.subTest(width=width, scale=scale):
                b.cdp("Emulation.setDeviceMetricsOverride", width=width, height=900,
                      deviceScaleFactor=scale, mobile=False)
                self.assertEqual(b.execute("return window.innerWidth"), width)
                layout = b.execute("""const box = document.querySelector('#entries-box .table-scroll');
                    const card = document.getElementById('entries-box').getBoundingClientRect();
                    const row = document.querySelector('#page-rows tr');
                    const cells = Array.from(row.cells, c => c.getBoundingClientRect());
                    return {sideways: box.scrollWidth - box.clientWidth,
                            areas: getComputedStyle(row).gridTemplateAreas,
                            outside: cells.filter(r => r.right > card.right + 0.5 || r.left < card.left - 0.5).length};""")
                self.assertEqual(layout["sideways"], 0, layout)
                self.assertEqual(layout["outside"], 0, layout)
                self.assertEqual(layout["areas"] != "none", cards, layout)
        b.cdp("Emulation.clearDeviceMetricsOverride")

    def review_items(self):
        self.show("#review-list")
        return self.browser.execute("""return Array.from(document.querySelectorAll('#review-list li'),
            li => [li.getAttribute('data-subject'), li.getAttribute('data-theme'),
                   Number(li.getAttribute('data-overdue'))]);""")

    def test_the_review_list_of_a_small_diary_and_study_now(self):
        b = self.browser
        svc = self.serve([])
        self.open(svc)
        d = self.day_in_browser
        svc.write_data(json.dumps([
            entry(date=d(-10), subject="Math", theme="Limits", level=5, challenge="epsilon"),
            entry(date=d(-5), subject=" math", theme="LIMITS ", level=3),  # a review: 3 days next
            entry(date=d(-20), subject="Art", theme="Hands", level=4, challenge="proportions"),
            entry(date=d(-3), subject="Bio", theme="Cells", level=4),
            entry(date=d(-1), subject="Bio", theme="Cells", level=2),  # cleared
            entry(date=d(0), subject="Chem", theme="Moles", level=4),
            entry(date="someday", subject="Math", theme="Limits", level=1),  # takes no part
        ]))
        b.execute("localStorage.clear()")
        self.open(svc)
        self.assertEqual(self.review_items(), [["Art", "Hands", 19], ["Math", "Limits", 2],
                                               ["Chem", "Moles", -1]])
        text = self.text_of("#review-list")
        self.assertIn("proportions", text)
        self.assertIn("19 days overdue", text)
        self.assertIn("due in 1 day", text)
        self.assertIn(f"Hard on {d(-10)} (level 5); last studied {d(-5)} (level 3). Next review 3 days after: {d(-2)}",
                      text)
        self.assertIn("1 entry is left out", self.text_of("#review-undated"))

        # The threshold can be changed, and is kept.
        b.execute("""const s = document.getElementById('review-threshold');
            s.value = '5'; s.dispatchEvent(new Event('change'));""")
        self.assertEqual(self.review_items(), [["Math", "Limits", 2]])
        b.execute("""const s = document.getElementById('review-threshold');
            s.value = '3'; s.dispatchEvent(new Event('change'));""")
        self.assertEqual(self.review_items(), [["Art", "Hands", 19], [" math", "LIMITS ", 4],
                                               ["Chem", "Moles", -1]])
        self.open(svc)
        self.assertEqual(b.execute("return document.getElementById('review-threshold').value"), "3")
        b.execute("localStorage.clear()")
        self.open(svc)

        # The subject filter keeps its subject's items.
        self.set_filter_subject("Math")
        self.assertEqual(self.review_items(), [["Math", "Limits", 2]])
        self.set_filter_subject("")

        # A long list shows the ten most overdue until asked for all.
        many = self.serve([entry(date=d(-30 + i), subject="Math", theme=f"t{i}", level=5) for i in range(12)])
        self.open(many)
        self.assertEqual([i[1] for i in self.review_items()], [f"t{i}" for i in range(10)])
        b.click("#review-list .review-more")
        self.assertEqual(len(self.review_items()), 12)
        self.assertEqual(b.execute("return [document.activeElement.textContent,"
                                   " document.activeElement.getAttribute('aria-expanded')]"),
                         ["Show the 10 most overdue", "true"])
        self.open(svc)

        self.show("#review-list")
        b.click("#review-list li:first-child button.study-now")
        self.assertEqual(b.execute("""const v = id => document.getElementById(id).value;
            return [document.getElementById('add').open, v('f-subject'), v('f-theme'),
                    v('t-subject'), v('t-theme'), document.activeElement.id];"""),
                         [True, "Art", "Hands", "Art", "Hands", "timer-start"])

    # ---- import ----

    def write_file(self, name, data):
        folder = tempfile.mkdtemp(prefix="studylog-import-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        return path

    def check_import(self, path):
        """Opens the import, chooses the file and checks it; returns the
        preview's rows (row, check) or the error shown."""
        b = self.browser
        if not b.execute("return document.getElementById('import').open"):
            b.click("#import summary")
        element = b.find("#import-file")
        b._session_call("POST", f"/element/{element}/value", {"text": path})
        b.click("#import-check")
        b.wait_for("""return !document.getElementById('import-preview').hidden ||
            document.getElementById('import-message').classList.contains('error');""")
        if not b.execute("return document.getElementById('import-preview').hidden"):
            return b.execute("""return Array.from(document.querySelectorAll('#import-rows tbody tr'),
                tr => [tr.cells[0].textContent, tr.cells[tr.cells.length - 1].textContent]);""")
        return self.text_of("#import-message")

    def finish_import(self):
        b = self.browser
        b.click("#import-start")
        b.wait_for("return !document.getElementById('import-report').hidden")
        return self.import_report()

    def import_report(self):
        return dict(self.browser.execute("""return Array.from(document.querySelectorAll(
            '#import-report .import-figures li'), li => [li.textContent.split(':')[0],
            Number(li.getAttribute('data-count'))]);"""))

    def use_token(self):
        self.browser.execute("sessionStorage.setItem('studylog.token', arguments[0])", harness.TOKEN)

    def test_import_checks_every_row_skips_duplicates_and_reports(self):
        b = self.browser
        a = entry(date="2025-03-01", subject="Math", theme="Limits", duration=45, level=3)
        art = entry(date="2025-03-02", subject="Art", theme="Hands", duration=20, challenge="x", level=4)
        svc = self.serve([a, art])
        self.open(svc)
        self.use_token()
        path = self.write_file("mine.csv", "\ufeff"
            "subject,date,theme,duration,challenge_level,challenge\r\n"
            "Math,2025-03-01,Limits,45,3,\r\n"  # in the diary: skipped
            "Bio,2025-03-03,Cells,30,2,\"mitosis, \"\"meiosis\"\"\"\r\n"
            "\r\n"
            "Bio,,Cells,30,2,\r\n"  # refused
            "Math,2025-03-01,Limits,45,3,\r\n"  # a second copy: the diary has one
            "Chem,2025-03-04,Moles,30,6,\r\n"  # refused
            "Art,2025-03-02,Hands,20,4,x\r\n"  # in the diary: skipped
            "Geo,2025-03-05,Maps,15,1,'=cheap\r\n")
        # Rows counted as a person counts them; the file's line too once a
        # blank line has put the two apart.
        no_date = "The column date is empty: every entry needs the day studied."
        level_6 = "The column challenge_level holds \u201c6\u201d: the level must be a whole number from 1 to 5."
        self.assertEqual(self.check_import(path), [
            ["1", "Already in the diary"], ["2", "New"], ["3 (line 5)", no_date], ["4 (line 6)", "New"],
            ["5 (line 7)", level_6], ["6 (line 8)", "Already in the diary"],
            ["7 (line 9)", "New"]])
        self.assertIn("7 rows read: 3 new, 2 already in the diary, 2 that the server would refuse",
                      self.text_of("#import-summary"))
        self.assertEqual(self.text_of("#import-start"), "Import 3 rows")
        self.assertEqual(self.finish_import(), {"Added": 3, "Skipped as already in the diary": 2,
                                                "Refused": 2, "Not sent": 0})
        refused = b.execute("""return Array.from(document.querySelectorAll('#import-report table tbody tr'),
            tr => [tr.cells[0].textContent, tr.cells[1].textContent]);""")
        self.assertEqual(refused, [["3 (line 5)", no_date], ["5 (line 7)", level_6]])
        self.assert_axe_clean_everywhere()  # with the report shown
        self.assertEqual(json.loads(svc.read_data()), [stored(a), art,
            {"date": "2025-03-03", "subject": "Bio", "theme": "Cells", "duration": 30,
             "challenge": 'mitosis, "meiosis"', "challenge_level": 2},
            stored(a),
            {"date": "2025-03-05", "subject": "Geo", "theme": "Maps", "duration": 15,
             "challenge": "=cheap", "challenge_level": 1}])
        # The page shows them at once, as a reload would.
        self.assertEqual(self.figures()[0], "5")
        self.assertEqual(self.rows()[0], ["2025-03-05", "Geo", "Maps", "15", "1", "=cheap"])  # the newest

        # The same file again: every good row is a duplicate now, unless asked.
        self.assertEqual([r[1] for r in self.check_import(path)].count("Already in the diary"), 5)
        self.assertEqual(self.text_of("#import-start"), "Import 0 rows")
        b.click("#import-duplicates")
        self.assertEqual(self.text_of("#import-start"), "Import 5 rows")
        self.assert_axe_clean_everywhere()  # with the preview shown

        for css, text, message in [
            ("bad.csv", "date,subject\n2025-03-01,Math\n", "The header row lacks a column for the minutes "
             "(named duration or Minutes) and the level (named challenge_level, Level or Challenge level)."),
            ("latin1.csv", HEADER_LINE.encode() + b"2025-03-01,M\xe4th,t,30,,3\n", "not UTF-8"),
            ("big.csv", HEADER_LINE + "x" * (5 * 1024 * 1024), "larger than 5 MiB"),
        ]:
            with self.subTest(css):
                self.assertIn(message, self.check_import(self.write_file(css, text)))

    def test_a_spreadsheets_semicolons_aliases_and_day_first_dates(self):
        b = self.browser
        svc = self.serve("[]\n")
        self.open(svc)
        self.use_token()
        # As a spreadsheet in a European locale saves it: a byte-order mark,
        # semicolons, its own column names, no note column, and dates day
        # first that could all be read either way.
        path = self.write_file("europe.csv", "\ufeffDate;Subject;Topic;Minutes;Level\r\n"
                               "04/01/2027;Mathematics;Limits, epsilon;45;3\r\n"
                               "05/01/2027;Spanish;\"Verbs; irregular\";30;2\r\n"
                               "2027-1-7;Art;;20;4\r\n"
                               "06/01/2027;Art;;0;4\r\n")
        self.assertEqual(self.check_import(path), [
            ["1", "Waits for the reading of its date"], ["2", "Waits for the reading of its date"],
            ["3", "New"], ["4", "The column Minutes holds \u201c0\u201d: the minutes must be a whole number, 1 or more."]])
        self.assertIn("4 rows read: 1 new, 0 already in the diary, 1 that the server would refuse, "
                      "2 whose dates wait for your answer below.", self.text_of("#import-summary"))
        notes = b.execute("return Array.from(document.querySelectorAll('#import-notes li'), li => li.textContent)")
        self.assertIn("Fields are separated by semicolons.", notes)
        self.assertIn("The file has no column for the note: it is left empty in every row.", notes)
        self.assertTrue(b.displayed("#import-dates"))
        self.assertIn("04/01/2027 can be read two ways", self.text_of("#import-dates-question"))
        self.assertEqual(b.execute("return document.querySelectorAll('#import-dates input:checked').length"), 0)
        self.assertTrue(b.execute("return document.getElementById('import-start').disabled"))
        self.assertEqual(self.text_of("#import-dates-day-text"), "Day first: 04/01/2027 is 2027-01-04")

        # A 320 px phone reads every row, the reason included, without
        # scrolling sideways.
        b.viewport(320, 640, mobile=True)
        overflow = b.execute("""const box = document.getElementById('import-rows-box');
            const cells = Array.from(document.querySelectorAll('#import-rows td'));
            return [document.documentElement.scrollWidth - document.documentElement.clientWidth,
                    box.scrollWidth - box.clientWidth,
                    cells.filter(td => td.getBoundingClientRect().right > innerWidth + 0.5).length];""")
        self.assertEqual(overflow, [0, 0, 0])
        self.assert_axe_clean_everywhere(widths=(320, 390, 1280))  # with the question and the cards shown

        b.click("#import-dates-day")
        b.wait_for("return !document.getElementById('import-start').disabled")
        self.assertEqual(self.text_of("#import-start"), "Import 3 rows")
        dates = b.execute("""return Array.from(document.querySelectorAll('#import-rows tbody tr'),
            tr => tr.cells[1].textContent);""")
        self.assertEqual(dates[:3], ["2027-01-04 (written 04/01/2027)", "2027-01-05 (written 05/01/2027)",
                                     "2027-01-07 (written 2027-1-7)"])
        # Finished into an empty diary, the page shows the new entries.
        b.click("#import-start")
        b.wait_for("return document.querySelectorAll('#page-rows tr').length === 3")
        b.wait_for("return !document.getElementById('import-report').hidden")
        self.assertEqual(self.import_report(), {"Added": 3, "Skipped as already in the diary": 0,
                                                "Refused": 1, "Not sent": 0})
        self.assertEqual(self.figures()[0], "3")
        self.assertEqual(json.loads(svc.read_data()), [
            {"date": "2027-01-04", "subject": "Mathematics", "theme": "Limits, epsilon", "duration": 45,
             "challenge_level": 3},
            {"date": "2027-01-05", "subject": "Spanish", "theme": "Verbs; irregular", "duration": 30,
             "challenge_level": 2},
            {"date": "2027-01-07", "subject": "Art", "theme": "", "duration": 20, "challenge_level": 4}])

    def slow_posts(self):
        """Holds each POST of the page until the test lets it go."""
        self.browser.execute("""
            const realFetch = window.fetch;
            window.__held = [];
            window.fetch = function (url, options) {
              if (!options || options.method !== 'POST') return realFetch.apply(this, arguments);
              return new Promise(resolve => window.__held.push(() => resolve(realFetch(url, options))));
            };""")

    def release_post(self):
        b = self.browser
        b.wait_for("return window.__held.length > 0")
        b.execute("window.__held.shift()()")

    def test_cancel_stops_after_the_current_row(self):
        b = self.browser
        svc = self.serve([entry()])
        self.open(svc)
        self.use_token()
        rows = [entry(date=f"2025-04-{d:02d}", theme=f"t{d}") for d in range(1, 11)]
        self.check_import(self.write_file("ten.csv", csv_of(rows)))
        self.slow_posts()
        b.click("#import-start")
        self.release_post()
        self.release_post()
        b.wait_for("return window.__held.length > 0")  # the third row is on its way
        self.assertTrue(b.displayed("#import-cancel"))
        self.assertIn("2 of 10 rows", self.text_of("#import-status"))
        self.assertEqual(b.execute("return document.getElementById('import-progress').value"), 2)
        b.click("#import-cancel")
        self.release_post()
        b.wait_for("return !document.getElementById('import-report').hidden")
        self.assertEqual(self.import_report(), {"Added": 3, "Skipped as already in the diary": 0,
                                                "Refused": 0, "Not sent": 7})
        self.assertEqual(json.loads(svc.read_data()), [stored(e) for e in [entry()] + rows[:3]])
        self.assertEqual(b.execute("return window.__held.length"), 0)

    def test_a_429_and_a_lost_reply_add_each_row_once(self):
        b = self.browser
        first = entry(date="2025-03-31", theme="t0")  # a table to show the rows in, with no reload
        svc = self.serve([first])
        self.open(svc)
        self.use_token()
        rows = [entry(date=f"2025-04-{d:02d}", theme=f"t{d}") for d in range(1, 6)]
        self.check_import(self.write_file("five.csv", csv_of(rows)))
        # The 2nd POST is refused by a front's rate limit before it reaches
        # the service; the 4th reaches it, but its reply is lost.
        b.execute("""
            const realFetch = window.fetch;
            window.__calls = [];
            let posts = 0;
            window.fetch = function (url, options) {
              const method = (options && options.method) || 'GET';
              window.__calls.push(method);
              if (method !== 'POST') return realFetch.apply(this, arguments);
              posts += 1;
              if (posts === 2) return Promise.resolve(new Response('', {status: 429}));
              if (posts === 5) return realFetch(url, options).then(() => { throw new TypeError('Failed to fetch'); });
              return realFetch(url, options);
            };""")
        self.assertEqual(self.finish_import(), {"Added": 5, "Skipped as already in the diary": 0,
                                                "Refused": 0, "Not sent": 0})
        self.assertEqual(json.loads(svc.read_data()), [stored(e) for e in [first] + rows])
        # POSTs: t1, t2 (429), t2, t3, t4 (lost), then the list, then t5.
        self.assertEqual(b.execute("return window.__calls"),
                         ["POST", "POST", "POST", "POST", "POST", "GET", "POST"])

    def test_export_then_import_gives_the_same_data_file(self):
        texts = ['say "hi", then go', "line one\nline two", "Ærø, 日本語 and ü", "=SUM(A1:A2)", "+49 30",
                 "-minus", "@home", "\tTabbed", "'=quoted already", "<b>&amp;</b>", "CR\rand CRLF\r\nkept",
                 "\rCR first", " =1+1", "\u00a0=1", "\n@x", "\t-2", "-3 pages", "\u3000+1", ""]
        data = [entry(date="2025-03-%02d" % (i + 1), subject="S " + t if t else "Plain", theme=t,
                      duration=i + 1, challenge=t, level=1 + i % 5) for i, t in enumerate(texts)]
        data.append(entry(date="not a day, \"really\"", subject="=1+1", theme="-", duration=7, level=2))
        # The service writes the source's data file itself, as it writes the target's.
        source = self.serve(data[:-1])
        added = source.request("POST", "/api/logs", harness.auth(), json.dumps(data[-1]).encode())
        self.assertEqual(added.status, 201)
        self.open(source, "sort=file")  # the whole diary in the order of its file
        csv_text = self.download_csv()
        # Texts a spreadsheet could trim into a formula go out guarded.
        for guarded in ["' =1+1", "'\u00a0=1", "\"'\n@x\"", "'\t-2", "'-3 pages", "'\u3000+1"]:
            self.assertIn("," + guarded + ",", csv_text)
        csv_bytes = csv_text.encode("utf-8")
        target = self.serve("[]\n")
        self.open(target)
        self.use_token()
        self.assertEqual(len(self.check_import(self.write_file("export.csv", csv_bytes))), len(data))
        self.assertEqual(self.finish_import(), {"Added": len(data), "Skipped as already in the diary": 0,
                                                "Refused": 0, "Not sent": 0})
        self.assertEqual(target.read_data(), source.read_data())
        # An empty diary had no table: the page loaded again to show the
        # entries, with the report kept.
        self.browser.wait_for("return document.querySelectorAll('#page-rows tr').length === arguments[0]", len(data))
        self.assertEqual(self.import_report(), {"Added": len(data), "Skipped as already in the diary": 0,
                                                "Refused": 0, "Not sent": 0})

    # ---- the printed report ----

    def test_the_print_view_shows_every_selected_entry_and_no_controls(self):
        b = self.browser
        data = [entry(date=f"2025-{1 + i // 28:02d}-{1 + i % 28:02d}", subject="Math" if i % 5 else "Art",
                      theme=f"theme {i}", duration=10 + i, level=1 + i % 5,
                      challenge="a long note " * (i % 7)) for i in range(250)]
        svc = self.serve(data)
        self.open(svc, "subject=Math&sort=date&dir=desc")
        maths = [e for e in data if e["subject"] == "Math"][::-1]
        self.assertEqual(len(self.rows()), 100)  # one page on screen
        self.assertFalse(b.displayed("#print-report"))
        b.execute("window.print = () => { window.__printed = (window.__printed || 0) + 1; }")
        b.click("#print-report-button")
        self.assertEqual(b.execute("return window.__printed"), 1)
        b.execute("window.dispatchEvent(new Event('beforeprint'))")
        b.cdp("Emulation.setEmulatedMedia", media="print")
        try:
            self.assertTrue(b.displayed("#print-report"))
            self.assertEqual(b.execute("""return Array.from(
                document.querySelectorAll('#print-report .report-entries tbody tr'),
                tr => Array.from(tr.cells, c => c.textContent));"""), [row_of(e) for e in maths])
            text = self.text_of("#print-report")
            self.assertIn("Study log report", text)
            self.assertIn("2025-01-02 to 2025-09-26", text)
            self.assertIn("Subject: Math", text)
            for part in ("Minutes per week", "Minutes per day", "Per subject", "What to review", "Entries (200)"):
                self.assertIn(part, text)
            self.assertEqual(b.execute("return document.querySelectorAll('#print-report svg').length"), 2)
            for css in ("#add", "#filter-box", "#print-report-button", "#goals", "#charts", "#review",
                        "#import", "#page-first", "#entries", "header.top"):
                self.assertFalse(b.displayed(css), css)
            self.assertEqual(b.execute("""return document.querySelectorAll(
                '#print-report button, #print-report input, #print-report select').length"""), 0)
            self.assertEqual(b.execute("""return getComputedStyle(
                document.querySelector('#print-report tbody tr')).breakInside"""), "avoid")
            # Dark on screen, light on paper.
            b.cdp("Emulation.setEmulatedMedia", media="print",
                  features=[{"name": "prefers-color-scheme", "value": "dark"}])
            self.assertEqual(b.execute("return getComputedStyle(document.body).backgroundColor"),
                             "rgb(255, 255, 255)")
            # Printed from a phone, whose screen shows cards: still a table.
            b.viewport(390, 800, mobile=True)
            self.assertEqual(b.execute("""const rows = document.querySelectorAll('#print-report .report-entries tbody tr');
                return [rows.length, new Set(Array.from(rows, r => getComputedStyle(r).display)).size,
                        getComputedStyle(rows[0]).display];"""), [len(maths), 1, "table-row"])
            b.cdp("Emulation.clearDeviceMetricsOverride")
            # The browser's own Print makes the report too, and lets go of it after.
            b.execute("window.dispatchEvent(new Event('afterprint'))")
            self.assertEqual(b.execute("return document.getElementById('print-report').children.length"), 0)
            pdf = base64.b64decode(b.cdp("Page.printToPDF", printBackground=False)["data"])
            pages = len(re.findall(rb"/Type\s*/Page\b(?!s)", pdf))
            self.assertGreater(pages, 4)  # 200 rows, not one screen's worth
            self.assertEqual(b.execute("return document.getElementById('print-report').children.length"), 0)
        finally:
            b.cdp("Emulation.setEmulatedMedia", media="")
            b.cdp("Emulation.clearDeviceMetricsOverride")


if __name__ == "__main__":
    unittest.main()
