"""The import's check, in headless Chromium against the real binary and the
shipped page."""

import re
import unittest

import harness
import test_dashboard_browser as dash
from test_dashboard_browser import HEADER_LINE, entry


def borrowed(name):
    """A helper of the main browser suite, used here without its tests."""
    return vars(dash.DashboardBrowserTest)[name]


@unittest.skipUnless(dash.TOOLS, dash.SKIP_REASON)
class PageReportTest(unittest.TestCase):
    setUpClass = borrowed("setUpClass")
    tearDownClass = borrowed("tearDownClass")
    setUp = borrowed("setUp")
    serve, open, show, text_of = (borrowed(n) for n in ("serve", "open", "show", "text_of"))
    write_file, check_import, use_token = (borrowed(n) for n in ("write_file", "check_import", "use_token"))

    # ---- the import's check ----

    def test_the_preview_numbers_rows_as_counted_and_shows_the_note(self):
        svc = self.serve([])
        self.open(svc)
        self.use_token()
        path = self.write_file("notes.csv", HEADER_LINE +
                               "2025-03-01,Math,Limits,45,\"two\nlines\",3\n"
                               "\n"
                               "2025-03-02,Art,Hands,20,fingers,4\n")
        self.check_import(path)
        self.assertEqual(self.browser.execute("""const t = document.getElementById('import-rows');
            return [Array.from(t.tHead.rows[0].cells, c => c.textContent),
                    ...Array.from(t.tBodies[0].rows, tr => Array.from(tr.cells, c => c.textContent))];"""), [
            ["Row", "Date", "Subject", "Theme", "Minutes", "Level", "Note", "Check"],
            ["1", "2025-03-01", "Math", "Limits", "45", "3", "two\nlines", "New"],
            ["2 (line 5)", "2025-03-02", "Art", "Hands", "20", "4", "fingers", "New"]])

    def test_a_large_file_is_checked_in_slices_with_progress(self):
        b = self.browser
        svc = self.serve([entry(theme=f"t{i}") for i in range(500)])
        self.open(svc)
        self.use_token()
        # About 3 MiB: far more than one slice of work on any machine.
        rows = "".join(f"2025-03-{1 + i % 28:02d},Subject {i % 7},Theme number {i},{1 + i % 300},"
                       f"a note of some length for row {i},{1 + i % 5}\n" for i in range(40000))
        path = self.write_file("large.csv", HEADER_LINE + rows)
        # A chain of timers notes what the progress bar and the message show
        # each time the page lets another task run while it checks.
        b.execute("""window.__seen = [];
            const note = () => {
              const bar = document.getElementById('import-check-progress');
              const box = document.getElementById('import-check-box');
              if (bar && box && !box.hidden) window.__seen.push([bar.value,
                document.getElementById('import-message').textContent]);
              if (document.getElementById('import-preview').hidden) setTimeout(note, 0);
            };
            document.getElementById('import-check').addEventListener('click', () => setTimeout(note, 0));""")
        self.assertEqual(len(self.check_import(path)), 100)  # the first new rows are listed
        seen = b.execute("return window.__seen")
        between = sorted({value for value, _ in seen if 0 < value < 1})
        self.assertGreaterEqual(len(between), 3, seen[:20])
        self.assertEqual(between, sorted(between))
        said = [text for _, text in seen]
        self.assertTrue(any(re.fullmatch(r"Checking the file\u2026 [1-9]\d?%", t) for t in said), said[:20])
        self.assertEqual(b.execute("""const m = document.getElementById('import-message');
            return [m.getAttribute('role'), m.getAttribute('aria-live')];"""), ["status", "polite"])
        self.assertTrue(b.execute("return document.getElementById('import-check-box').hidden"))
        self.assertIn("40,000 rows read: 40,000 new", self.text_of("#import-summary"))

    def test_the_imports_token_can_be_remembered_on_this_device(self):
        b = self.browser
        svc = self.serve([])
        self.open(svc)
        b.execute("sessionStorage.clear(); localStorage.clear();")
        self.addCleanup(b.execute, "sessionStorage.clear(); localStorage.clear();")
        path = self.write_file("one.csv", HEADER_LINE + "2025-03-01,Math,Limits,45,,3\n")
        b.click("#import summary")
        self.assertIn("anyone who uses this browser profile", self.text_of("#import-token-field"))
        b.type("#import-token", harness.TOKEN)
        b.click("#import-remember")
        self.assertEqual(self.check_import(path), [["1", "New"]])
        self.assertEqual(b.execute("""return [localStorage.getItem('studylog.token'),
            sessionStorage.getItem('studylog.token')];"""), [harness.TOKEN, None])
        # Remembered as the add form remembers it: a reload asks for nothing.
        self.open(svc)
        self.assertFalse(b.displayed("#import-token-field"))
        self.assertIn("remembered on this device", self.text_of("#token-where"))


if __name__ == "__main__":
    unittest.main()
