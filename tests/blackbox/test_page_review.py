"""The parts of the dashboard a person meets every day: the review list kept
useful at any age, goals that match subjects in any letter case, today at a
glance, entries newest first, and a paused timer that says so. The real
binary serves the shipped template; headless Chromium reads and clicks."""

import datetime
import json
import unittest

import test_dashboard_browser as suite
from test_dashboard_browser import ALL_ROWS_JS, TOOLS, SKIP_REASON, entry, row_of

MARKS_KEY = "studylog.review-marks"


@unittest.skipUnless(TOOLS, SKIP_REASON)
class DailyPageTest(unittest.TestCase):
    # The browser suite's own helpers and set-up, without its tests.
    for _name in ("setUpClass", "tearDownClass", "setUp", "serve", "open", "rows", "show", "text_of",
                  "day_in_browser", "set_filter_subject", "goal_bars", "chart_goal", "review_items",
                  "CLOCK_HOOK", "use_test_clock", "_try_cdp", "set_clock", "wait_clock", "new_tab",
                  "start_timer_page", "run_axe"):
        locals()[_name] = vars(suite.DashboardBrowserTest)[_name]
    del _name

    def fresh_page(self, svc, fragment=""):
        """The page with nothing kept in this browser from an earlier test."""
        self.open(svc)
        self.browser.execute("localStorage.clear(); sessionStorage.clear()")
        self.open(svc, fragment)
        self.addCleanup(self.browser.execute, "localStorage.clear()")

    def wait_glance(self):
        """Waits for the reviews due, which are counted once the page is idle."""
        self.browser.wait_for("return !document.getElementById('glance-due').hasAttribute('aria-busy')")

    def review_item(self, theme):
        return f"#review-list li[data-theme='{theme}']"

    def visible_text(self, css):
        return self.browser.execute("return document.querySelector(arguments[0]).innerText", css)

    # ---- goals ----

    def test_a_goal_counts_its_subject_in_any_letter_case_and_stays_in_view(self):
        b = self.browser
        svc = self.serve([])
        self.open(svc)
        today = self.day_in_browser()
        svc.write_data(json.dumps([entry(date=today, subject="Piano", duration=80),
                                   entry(date=today, subject="piano ", duration=30),
                                   entry(date=today, subject="Math", duration=45)]))
        self.fresh_page(svc)
        b.click("#goal-settings summary")
        b.type("#goal-subject", "piano")
        b.type("#goal-subject-minutes", "60")
        b.click("#goal-save")
        bars = self.goal_bars()
        self.assertEqual([g[:3] for g in bars], [["piano", 110, 60]])
        self.assertIn("110 of 60 min, met", bars[0][3])
        self.assertEqual(b.execute("return document.getElementById('goal-subject-minutes').value"), "60")

        # Another spelling of the subject shows its goal, and saving under it
        # replaces the goal rather than adding a second one.
        b.execute("""const s = document.getElementById('goal-subject');
            s.value = ' PIANO'; s.dispatchEvent(new Event('change'));""")
        self.assertEqual(b.execute("return document.getElementById('goal-subject-minutes').value"), "60")
        b.type("#goal-subject-minutes", "120")
        b.click("#goal-save")
        self.assertEqual([g[:3] for g in self.goal_bars()], [["PIANO", 110, 120]])
        self.assertEqual(json.loads(b.execute("return localStorage.getItem('studylog.goals')"))["subjects"],
                         {"PIANO": 120})

        # The filter's subject finds the goal too, in the bars and on the chart.
        self.set_filter_subject("Piano")
        self.assertEqual([g[:3] for g in self.goal_bars()], [["PIANO", 110, 120]])
        self.assertEqual(self.chart_goal(), 120)

    def test_the_goal_lines_label_is_clear_of_the_bars(self):
        b = self.browser
        svc = self.serve([])
        self.open(svc)
        # Tall bars in the latest weeks, where the label used to sit, and a
        # goal they pass.
        svc.write_data(json.dumps([entry(date=self.day_in_browser(-7 * w), duration=300) for w in range(10)]))
        self.fresh_page(svc)
        b.execute("localStorage.setItem('studylog.goals', JSON.stringify({overall: 120, subjects: {}}))")
        for width in (1280, 390):
            with self.subTest(width=width):
                b.viewport(width, 900, mobile=width < 600)
                self.open(svc)
                self.assertEqual(self.chart_goal(), 120)
                overlaps = b.execute("""
                    const box = n => n.getBoundingClientRect();
                    const label = box(document.querySelector('#week-chart .goal-label'));
                    return Array.from(document.querySelectorAll('#week-chart rect.bar'), box)
                      .filter(r => r.height > 0 && r.left < label.right && label.left < r.right
                                   && r.top < label.bottom && label.top < r.bottom).length;""")
                self.assertEqual(overlaps, 0)
        b.cdp("Emulation.clearDeviceMetricsOverride")
