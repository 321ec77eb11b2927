"""The study coach: the review list with a sense of load (a daily limit
and a spread backlog change the days items are shown as due, the forecast
and tomorrow's count follow), exams counted down on the glance, whether a
subject is getting easier, and the questions for a teacher printed alone or
copied; what a person chooses is kept in this browser, never in the diary.
The real binary serves the shipped template; headless Chromium reads and
clicks."""

import base64
import json
import re
import unittest

import test_dashboard_browser as suite
from test_dashboard_browser import TOOLS, SKIP_REASON, entry

LOAD_KEY = "studylog.review-load"


@unittest.skipUnless(TOOLS, SKIP_REASON)
class CoachPageTest(unittest.TestCase):
    # The browser suite's own helpers and set-up, without its tests.
    for _name in ("setUpClass", "tearDownClass", "setUp", "serve", "open", "show", "text_of",
                  "day_in_browser", "review_items"):
        locals()[_name] = vars(suite.DashboardBrowserTest)[_name]
    del _name

    def fresh_page(self, svc):
        """The page with nothing kept in this browser from an earlier test."""
        self.open(svc)
        self.browser.execute("localStorage.clear(); sessionStorage.clear()")
        self.open(svc)
        self.addCleanup(self.browser.execute, "localStorage.clear()")

    def forecast(self):
        """The forecast's bars: [day, items]."""
        self.show("#review-forecast")
        return self.browser.execute("""return Array.from(document.querySelectorAll('#review-forecast rect'),
            r => [r.getAttribute('data-day'), Number(r.getAttribute('data-count'))]);""")

    def glance_due(self):
        b = self.browser
        b.wait_for("return !document.getElementById('glance-due').hasAttribute('aria-busy')")
        return self.text_of("#glance-due")

    def test_a_daily_limit_brings_tomorrows_count_down_to_it(self):
        b = self.browser
        d = self.day_in_browser
        svc = self.serve([])
        self.open(svc)
        svc.write_data(json.dumps([entry(date=d(0), subject="Math", theme=t, level=4) for t in "ABCD"]))
        diary = svc.read_data()
        self.fresh_page(svc)
        self.assertEqual(self.forecast()[:4], [[d(0), 0], [d(1), 4], [d(2), 0], [d(3), 0]])
        self.assertEqual(self.text_of("#review-tomorrow"), "Tomorrow: 4 items to review.")
        self.assertIn("No limit", self.text_of("#review-load-note"))

        b.click("#review-load summary")
        b.execute("document.getElementById('review-limit').value = '2'")
        b.click("#review-load-apply")
        self.assertEqual(self.forecast()[:5], [[d(0), 0], [d(1), 2], [d(2), 1], [d(3), 1], [d(4), 0]])
        self.assertEqual(self.text_of("#review-tomorrow"), "Tomorrow: 2 items to review.")
        self.assertIn("At most 2 items a day", self.text_of("#review-load-note"))
        self.assertIn("Kept in this browser only", self.text_of("#review-load-note"))
        self.assertEqual([i[1:] for i in self.review_items()], [["A", -1], ["B", -1], ["C", -2], ["D", -3]])
        self.assertIn(f"Next review 1 day after: {d(1)}, shown on {d(3)} to spread the load, due in 3 days.",
                      self.text_of("#review-list li[data-theme='D']"))

        # Kept in this browser, not in the diary, and there when the page opens again.
        self.assertEqual(json.loads(b.execute("return localStorage.getItem(arguments[0])", LOAD_KEY))["limit"], 2)
        self.open(svc)
        self.assertEqual(self.forecast()[1], [d(1), 2])
        self.assertEqual(self.text_of("#review-tomorrow"), "Tomorrow: 2 items to review.")
        self.assertEqual(svc.read_data(), diary)

        # No limit: the days are the intervals' again.
        b.click("#review-load summary")
        b.execute("document.getElementById('review-limit').value = ''")
        b.click("#review-load-apply")
        self.assertEqual(self.forecast()[1], [d(1), 4])

    def test_a_backlog_spread_over_days_oldest_first(self):
        b = self.browser
        d = self.day_in_browser
        svc = self.serve([])
        self.open(svc)
        svc.write_data(json.dumps([entry(date=d(-20 + i), subject="Bio", theme=f"T{i}", level=5)
                                   for i in range(6)]))
        self.fresh_page(svc)
        self.assertEqual(self.glance_due(), "6")
        self.assertEqual(self.forecast()[0], [d(0), 6])

        b.click("#review-load summary")
        b.execute("document.getElementById('review-spread-days').value = '3'")
        b.click("#review-spread-apply")
        # Oldest first, each to the least loaded of the three days, ties to the earliest.
        self.assertEqual(sorted(self.review_items(), key=lambda i: i[1]),
                         [["Bio", "T0", 0], ["Bio", "T1", -1], ["Bio", "T2", -2],
                          ["Bio", "T3", 0], ["Bio", "T4", -1], ["Bio", "T5", -2]])
        self.assertEqual(self.forecast()[:4], [[d(0), 2], [d(1), 2], [d(2), 2], [d(3), 0]])
        self.assertEqual(self.glance_due(), "2")
        self.assertIn(f"The items overdue on {d(0)} are spread over 3 days", self.text_of("#review-load-note"))

        b.click("#review-spread-undo")
        self.assertEqual(self.forecast()[0], [d(0), 6])
        self.assertEqual(self.glance_due(), "6")

    # ---- exams ----

    def test_an_exam_counts_down_on_the_glance_and_can_be_removed(self):
        b = self.browser
        d = self.day_in_browser
        svc = self.serve([])
        self.open(svc)
        svc.write_data(json.dumps([
            entry(date=d(-3), subject="Organic chemistry", duration=90),
            entry(date=d(-1), subject=" organic CHEMISTRY", duration=30),
            entry(date=d(-1), subject="Math", duration=45),
            entry(date="someday", subject="Organic chemistry", duration=600),
        ]))
        diary = svc.read_data()
        self.fresh_page(svc)
        self.assertFalse(b.displayed("#glance-exam-item"))
        b.click("#exam-settings summary")
        for field, value in (("exam-subject", "Organic Chemistry"), ("exam-date", d(14)),
                             ("exam-hours", "10"), ("exam-start", d(-2))):
            b.execute("document.getElementById(arguments[0]).value = arguments[1]", field, value)
        b.click("#exam-add")
        self.assertEqual(self.text_of("#glance-exam"), f"Organic Chemistry in 14 days ({d(14)})")
        self.show("#exam-list")
        # From the start two days back: 30 minutes; 570 to go over two weeks.
        self.assertIn("30 min studied since", self.text_of("#exam-list"))
        self.assertIn("Target 10 h: 570 min to go, 285 min a week over the 2 weeks left.",
                      self.text_of("#exam-list"))
        self.assertIn("1 entry is not counted", self.text_of("#exam-undated"))

        # The sooner exam is the one on the glance; a past day is refused.
        b.execute("""document.getElementById('exam-subject').value = 'Math';
            document.getElementById('exam-date').value = arguments[0];""", d(1))
        b.click("#exam-add")
        self.assertEqual(self.text_of("#glance-exam"), f"Math tomorrow ({d(1)})")
        b.execute("""document.getElementById('exam-subject').value = 'Art';
            document.getElementById('exam-date').value = arguments[0];""", d(-1))
        b.click("#exam-add")
        self.assertEqual(self.text_of("#exam-message"), "That day has passed.")
        self.assertEqual(len(json.loads(b.execute("return localStorage.getItem('studylog.exams')"))), 2)

        self.open(svc)
        self.assertEqual(self.text_of("#glance-exam"), f"Math tomorrow ({d(1)})")
        self.show("#exam-list")
        b.click("#exam-list li[data-subject='Math'] button")
        self.assertEqual(self.text_of("#glance-exam"), f"Organic Chemistry in 14 days ({d(14)})")
        b.click("#exam-list li button")
        self.assertFalse(b.displayed("#glance-exam-item"))
        self.assertEqual(svc.read_data(), diary)

    # ---- questions for my teacher ----

    def test_the_questions_sheet_prints_alone_with_its_dates_whole_and_copies_as_text(self):
        b = self.browser
        long_note = "why the second derivative test fails when the first is zero " * 2
        svc = self.serve([
            entry(date="2025-03-01", subject="Math", theme="Limits", level=5, challenge="epsilon-delta"),
            entry(date="2025-03-02", subject="Math", theme="Limits", level=2),     # made easy since
            entry(date="2025-03-03", subject="Math", theme="Extrema", level=4, challenge=long_note),
            entry(date="2025-03-04", subject="Organic chemistry", theme="Chirality", level=4,
                  challenge="R or S?"),
            entry(date="2025-03-05", subject="Art", theme="Hands", level=3, challenge="below the level"),
        ])
        self.fresh_page(svc)
        self.show("#questions-sheet")
        sheet = b.execute("""return Array.from(document.querySelectorAll('#questions-sheet li'),
            li => [li.closest('ul').previousElementSibling.textContent, li.getAttribute('data-date')]);""")
        self.assertEqual(sheet, [["Organic chemistry", "2025-03-04"], ["Math", "2025-03-03"]])

        # The filter applies.
        b.execute("location.hash = 'subject=Math'")
        b.wait_for("return document.querySelectorAll('#questions-sheet li').length === 1")
        b.execute("location.hash = ''")
        b.wait_for("return document.querySelectorAll('#questions-sheet li').length === 2")

        b.execute("""window.copied = null;
            Object.defineProperty(navigator, 'clipboard', {value: {writeText: t => { window.copied = t;
              return Promise.resolve(); }}});""")
        b.click("#questions-copy")
        b.wait_for("return window.copied !== null")
        self.assertEqual(b.execute("return window.copied"),
                         "Questions for my teacher\n\nOrganic chemistry\n- 2025-03-04, level 4, Chirality: R or S?"
                         f"\n\nMath\n- 2025-03-03, level 4, Extrema: {long_note.strip()}\n")
        self.assertEqual(self.text_of("#questions-message"), "Copied the sheet as plain text.")

        # Print: the sheet alone, on narrow paper too, no date broken.
        b.execute("window.print = () => {}")
        b.click("#questions-print")
        b.viewport(300, 1000)
        b.cdp("Emulation.setEmulatedMedia", media="print")
        self.addCleanup(b.cdp, "Emulation.clearDeviceMetricsOverride")
        self.addCleanup(b.cdp, "Emulation.setEmulatedMedia", media="")
        shown = b.execute("""return Array.from(document.querySelectorAll('main > *'))
            .filter(n => getComputedStyle(n).display !== 'none').map(n => n.id);""")
        self.assertEqual(shown, ["questions"])
        self.assertFalse(b.displayed("#questions-print"))
        date_lines = b.execute("""return Array.from(document.querySelectorAll('#questions-sheet .nowrap'), n => {
            const range = document.createRange();
            range.selectNodeContents(n);
            return new Set(Array.from(range.getClientRects(), r => Math.round(r.top))).size; });""")
        self.assertEqual(date_lines, [1, 1])
        pdf = base64.b64decode(b.cdp("Page.printToPDF", printBackground=False,
                                     paperWidth=3.5, paperHeight=5)["data"])
        self.assertTrue(pdf.startswith(b"%PDF"))
        self.assertGreaterEqual(len(re.findall(rb"/Type\s*/Page\b(?!s)", pdf)), 1)
        # The page's own Print still makes the report.
        b.execute("window.dispatchEvent(new Event('afterprint'))")
        b.execute("window.dispatchEvent(new Event('beforeprint'))")
        shown = b.execute("""return Array.from(document.querySelectorAll('main > *'))
            .filter(n => getComputedStyle(n).display !== 'none').map(n => n.id);""")
        self.assertEqual(shown, ["print-report"])
        b.execute("window.dispatchEvent(new Event('afterprint'))")

    # ---- is it getting easier ----

    def test_a_subject_getting_easier_is_said_and_charted(self):
        b = self.browser
        chem = [entry(date=f"2025-{1 + i // 4:02d}-{1 + 7 * (i % 4):02d}", subject="Organic chemistry",
                      theme="Chirality", duration=30 + i, level=lv)
                for i, lv in enumerate([5, 4, 4, 4, 3, 3, 3, 3, 2])]
        math = [entry(date=f"2025-01-{1 + i:02d}", subject="Math", level=3) for i in range(8)]  # 8 days: too short
        svc = self.serve(chem + math + [entry(date="someday", subject="Math", level=1)])
        self.fresh_page(svc)
        self.show("#trend-list")
        sentences = b.execute("return Array.from(document.querySelectorAll('#trend-list li'), li => li.textContent)")
        self.assertEqual(sentences, [
            "Organic chemistry: from level 4.3 to 2.7 over the last 8 weeks (9 sessions)",
            "Organic chemistry \u2014 Chirality: from level 4.3 to 2.7 over the last 8 weeks (9 sessions)"])
        self.assertEqual(b.execute("return Array.from(document.querySelectorAll('.trend-chart figcaption'),"
                                   " f => f.textContent)"), ["Organic chemistry"])
        self.assertEqual(b.execute("return document.querySelectorAll('.trend-chart circle').length"), 9)
        self.assertIn("1 entry is left out", self.text_of("#trend-undated"))


if __name__ == "__main__":
    unittest.main()
