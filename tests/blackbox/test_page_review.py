"""The parts of the dashboard a person meets every day: the review list kept
useful at any age, goals that match subjects in any letter case, today at a
glance, entries newest first, and a paused timer that says so. The real
binary serves the shipped template; headless Chromium reads and clicks."""

import datetime
import json
import re
import unittest

import harness
import test_dashboard_browser as suite
from test_dashboard_browser import ALL_ROWS_JS, TOOLS, SKIP_REASON, entry, row_of

MARKS_KEY = "studylog.review-marks"


@unittest.skipUnless(TOOLS, SKIP_REASON)
class DailyPageTest(unittest.TestCase):
    # The browser suite's own helpers and set-up, without its tests.
    for _name in ("setUpClass", "tearDownClass", "setUp", "serve", "open", "rows", "show", "text_of",
                  "day_in_browser", "set_filter_subject", "goal_bars", "chart_goal", "review_items",
                  "CLOCK_HOOK", "use_test_clock", "_try_cdp", "set_clock", "wait_clock", "new_tab",
                  "start_timer_page", "run_axe", "open_form", "fill_form", "submit_and_wait_for_message"):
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

    # ---- the review list ----

    def test_each_review_line_counts_its_due_day_from_the_day_it_shows(self):
        d = self.day_in_browser
        svc = self.serve([])
        self.open(svc)
        svc.write_data(json.dumps([
            entry(date=d(-10), subject="Math", theme="Limits", level=5),
            entry(date=d(-5), subject="Math", theme="Limits", level=3),  # a review: 3 days on
            entry(date=d(-4), subject="Art", theme="Hands", level=4),
        ]))
        self.fresh_page(svc)
        self.show("#review-list")
        limits = self.text_of(self.review_item("Limits"))
        self.assertIn(f"Hard on {d(-10)} (level 5); last studied {d(-5)} (level 3).", limits)
        self.assertIn(f"Next review 3 days after: {d(-2)}, 2 days overdue.", limits)
        hands = self.text_of(self.review_item("Hands"))
        self.assertIn(f"Hard on {d(-4)} (level 4). Next review 1 day after: {d(-3)}, 3 days overdue.", hands)

    def test_an_old_diarys_review_list_is_marked_set_aside_and_started_afresh_in_this_browser(self):
        b = self.browser
        d = self.day_in_browser
        svc = self.serve([])
        self.open(svc)
        svc.write_data(json.dumps([
            entry(date=d(-730), subject="Math", theme="Limits", level=5),
            entry(date=d(-700), subject="Art", theme="Hands", level=4),
            entry(date=d(-650), subject="Bio", theme="Cells", level=4),
            entry(date=d(-2), subject="Chem", theme="Moles", level=4),
        ]))
        diary = svc.read_data()
        self.fresh_page(svc)
        self.assertEqual(self.review_items(), [["Math", "Limits", 729], ["Art", "Hands", 699],
                                               ["Bio", "Cells", 649], ["Chem", "Moles", 1]])
        self.assertIn("kept in this browser only", self.text_of("#review"))

        # Reviewed without a session: the next interval, from today.
        b.click(self.review_item("Limits") + " button.review-done")
        self.assertEqual(self.review_items()[-1], ["Math", "Limits", -3])
        self.assertIn(f"marked reviewed {d(0)}. Next review 3 days after: {d(3)}, due in 3 days.",
                      self.text_of(self.review_item("Limits")))
        self.assertIn(f"marked reviewed on {d(0)}; next review {d(3)}", self.text_of("#review-message"))
        self.assertEqual(b.execute("return document.activeElement.textContent"), "Undo")

        # Set aside for a month (the first choice kept as it is).
        b.click(self.review_item("Hands") + " button.review-aside")
        self.assertEqual([i[1] for i in self.review_items()], ["Cells", "Moles", "Limits"])
        self.assertIn(f"Art \u2014 Hands, until {d(30)}", self.text_of("#review-aside"))

        # A fresh start a month back clears what was last studied before it.
        b.click("#review-manage summary")
        b.execute("document.getElementById('review-fresh').value = arguments[0]", d(-30))
        b.click("#review-fresh-apply")
        self.assertEqual([i[1] for i in self.review_items()], ["Moles", "Limits"])
        self.assertIn(f"Started fresh from {d(-30)}: 2 items last studied before it are cleared",
                      self.text_of("#review-fresh-note"))

        # All of it kept in this browser, none of it in the diary.
        self.assertEqual(svc.read_data(), diary)
        marks = json.loads(b.execute("return localStorage.getItem(arguments[0])", MARKS_KEY))
        self.assertEqual(marks["reviewed"], {"math\nlimits": [d(0)]})
        self.assertEqual(marks["aside"], {"art\nhands": {"on": d(0), "until": d(30)}})
        self.assertEqual(marks["freshFrom"], d(-30))
        self.open(svc)
        self.assertEqual([i[1] for i in self.review_items()], ["Moles", "Limits"])

        # Each can be taken back.
        b.click("#review-manage summary")
        b.click("#review-fresh-undo")
        self.assertEqual([i[1] for i in self.review_items()], ["Cells", "Moles", "Limits"])
        b.click("#review-aside summary")
        b.click("#review-aside button")
        self.assertEqual([i[1] for i in self.review_items()], ["Hands", "Cells", "Moles", "Limits"])
        b.click(self.review_item("Limits") + " button.review-done")  # again today: changes nothing
        self.assertEqual(self.review_items()[-1], ["Math", "Limits", -3])
        b.click("#review-message button")  # Undo
        self.assertEqual(self.review_items()[0], ["Math", "Limits", 729])
        self.assertEqual(svc.read_data(), diary)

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
        # Kept under the name as typed; shown as the diary's latest entry
        # writes it (the later of the day's two, "piano ").
        self.assertEqual([g[:3] for g in self.goal_bars()], [["piano", 110, 120]])
        self.assertEqual(json.loads(b.execute("return localStorage.getItem('studylog.goals')"))["subjects"],
                         {"PIANO": 120})

        # The filter's subject finds the goal too, in the bars and on the chart.
        self.set_filter_subject("Piano")
        self.assertEqual([g[:3] for g in self.goal_bars()], [["piano", 110, 120]])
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

    # ---- today at a glance, and the order of the entries ----

    def test_today_at_a_glance_opens_the_page_with_links_to_its_parts(self):
        b = self.browser
        d = self.day_in_browser
        svc = self.serve([])
        self.open(svc)
        today = datetime.date.fromisoformat(d(0))
        monday = today - datetime.timedelta(days=today.weekday())
        svc.write_data(json.dumps([
            entry(date=d(0), subject="Math", duration=30),
            entry(date=d(0), subject="Art", duration=20),
            entry(date=monday.isoformat(), subject="Art", duration=15),
            entry(date=(monday - datetime.timedelta(days=1)).isoformat(), duration=100),  # last week
            entry(date=d(-3), subject="Bio", theme="Cells", duration=10, level=4),  # due
            entry(date=d(-10), subject="Geo", theme="Maps", duration=10, level=5),  # due
            entry(date=d(-1), subject="Geo", theme="Rivers", duration=10, level=5),  # due today
            entry(date=d(0), subject="Chem", theme="Moles", duration=5, level=4),  # due tomorrow
        ]))
        week = 30 + 20 + 15 + 5 + sum(10 for day in (-3, -10, -1)
                                      if datetime.date.fromisoformat(d(day)) >= monday)
        # On a Monday the Monday session is one of today's too.
        minutes_today = 30 + 20 + 5 + (15 if monday == today else 0)
        # The page arrives with the figures busy: on a slow connection it is
        # drawn before its entries are there, and a 0 then would be false.
        served = svc.request("GET", "/dashboard").body.decode()
        self.assertEqual(re.findall(r'<span class="glance-value" id="glance-(\w+)" aria-busy="true">&hellip;</span>',
                                    served), ["today", "week", "due"])
        self.fresh_page(svc)
        b.execute("localStorage.setItem('studylog.goals', JSON.stringify({overall: 600, subjects: {}}))")
        self.open(svc, "subject=Math")  # the figures are the whole diary's
        # (Above it only the notice of a page kept on this device, shown when
        # the page is that copy.)
        self.assertEqual(b.execute("""return Array.from(document.querySelector('main').children)
            .filter(e => !e.hidden)[0].id"""), "glance")
        self.wait_glance()
        self.assertEqual([self.text_of(f"#glance-{n}") for n in ("today", "week", "due")],
                         [f"{minutes_today} min", f"{week} of 600 min, {600 - week} left", "3"])
        self.assertEqual(b.execute("return document.querySelectorAll('#glance [aria-busy]').length"), 0)
        links = b.execute("""return Array.from(document.querySelectorAll('#glance li:not([hidden]) a'),
            a => a.getAttribute('href'))""")
        self.assertEqual(links, ["#entries-box", "#goals", "#review"])
        for link, target in zip(links, ("entries-box", "goals", "review")):
            with self.subTest(link=link):
                b.execute("window.scrollTo(0, 0)")
                b.click(f"#glance a[href='{link}']")
                self.assertEqual(b.execute("return document.activeElement.id"), target)
                self.assertTrue(b.execute("""const top = document.activeElement.getBoundingClientRect().top;
                    return top > -1 && top < innerHeight / 2;"""))
                self.assertEqual(b.execute("return location.hash"), "#subject=Math")  # the filter stays

        # A review marked done is no longer due; a goal changed shows at once.
        self.set_filter_subject("")
        self.show("#review-list")
        b.click(self.review_item("Maps") + " button.review-done")
        self.wait_glance()
        self.assertEqual(self.text_of("#glance-due"), "2")
        b.click("#goal-settings summary")
        b.type("#goal-overall", str(week))
        b.click("#goal-save")
        self.assertEqual(self.text_of("#glance-week"), f"{week} of {week} min, met")

    def test_an_entry_added_on_the_page_counts_in_the_review_list_and_the_glance_at_once(self):
        d = self.day_in_browser
        svc = self.serve([])
        self.open(svc)
        svc.write_data(json.dumps([entry(date=d(-3), subject="Math", theme="Limits", level=4)]))
        self.fresh_page(svc)
        self.wait_glance()
        self.assertEqual(self.text_of("#glance-due"), "1")
        self.assertEqual([i[1] for i in self.review_items()], ["Limits"])
        # An easy session of the item clears it.
        self.fill_form(subject="Math", theme="Limits", minutes="20", level=1, challenge="", token=harness.TOKEN)
        self.assertIn("Saved", self.submit_and_wait_for_message())
        self.wait_glance()
        self.assertEqual([self.text_of("#glance-today"), self.text_of("#glance-due")], ["20 min", "none"])
        self.assertEqual(self.review_items(), [])

    def test_entries_come_newest_first_on_every_screen_and_a_picked_order_is_kept(self):
        b = self.browser
        data = [entry(date="2025-03-05", theme="b"), entry(date="2025-03-01", theme="a"),
                entry(date="someday", theme="x"), entry(date="2025-03-09", theme="c"),
                entry(date="2025-03-05", theme="d", subject="Art")]
        newest = [data[i] for i in (3, 4, 0, 1, 2)]  # a day's later entry first; no day last
        svc = self.serve(data)
        for width in (1280, 390):
            with self.subTest(width=width):
                b.viewport(width, 900, mobile=width < 600)
                self.fresh_page(svc)
                self.assertEqual(self.rows(), [row_of(e) for e in newest])
                self.assertEqual(b.execute("return location.hash"), "")
                self.assertEqual(b.execute("return document.getElementById('sort-newest')"
                                           ".getAttribute('aria-pressed')"), "true")
        b.cdp("Emulation.clearDeviceMetricsOverride")
        self.assertIn("the order you choose is kept in this browser", self.text_of("#entries-box"))

        # The order picked last is the one the page opens in, unless the
        # address names one.
        b.click("#entries th[data-field='subject'] button")
        by_subject = [row_of(data[i]) for i in (4, 0, 1, 2, 3)]
        self.assertEqual(self.rows(), by_subject)
        self.open(svc)
        self.assertEqual(self.rows(), by_subject)
        self.open(svc, "sort=file")
        self.assertEqual(self.rows(), [row_of(e) for e in data])
        b.click("#sort-newest")
        self.open(svc)
        self.assertEqual(self.rows(), [row_of(e) for e in newest])
        b.click("#sort-newest")  # pressed again: the order of the file
        self.assertEqual(b.execute("return location.hash"), "#sort=file")
        self.open(svc)
        self.assertEqual(self.rows(), [row_of(e) for e in data])

        # Without scripting, the table keeps the order of the file.
        b.cdp("Emulation.setScriptExecutionDisabled", value=True)
        self.open(svc)
        self.assertEqual(b.execute(ALL_ROWS_JS), [row_of(e) for e in data])

    # ---- the timer ----

    def test_a_paused_timer_says_so_on_the_page(self):
        b = self.browser
        svc = self.serve([entry()])
        t0 = 1741000000000
        self.start_timer_page(svc, t0)
        self.addCleanup(b.execute, "localStorage.clear()")
        b.click("#timer-start")
        self.set_clock(t0 + 65000)
        self.wait_clock("1:05")
        self.assertNotIn("paused", self.visible_text("#timer").lower())
        b.click("#timer-pause")
        self.assertIn("PAUSED", self.visible_text("#timer-title + *").upper())  # beside the clock
        for scheme in ("light", "dark"):
            with self.subTest(scheme=scheme):
                b.color_scheme(scheme)
                self.assertEqual(self.run_axe(), [])
        b.color_scheme("light")
        # Still paused, and saying so, after a reload.
        b.execute("location.reload()")
        self.open(svc)
        self.wait_clock("1:05")
        self.assertIn("paused", self.visible_text("#timer").lower())
        b.click("#timer-pause")  # Resume
        self.assertNotIn("paused", self.visible_text("#timer").lower())
