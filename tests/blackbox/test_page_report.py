"""The printed report, the import's check and the table without scripting on
a phone, in headless Chromium against the real binary and the shipped page."""

import base64
import datetime
import re
import unittest
import zlib

import harness
import test_dashboard_browser as dash
from test_dashboard_browser import HEADER_LINE, entry

# The number of lines a cell's text takes.
PRINTED_LINES_JS = """
const lines = cell => {
  const range = document.createRange();
  range.selectNodeContents(cell);
  return new Set(Array.from(range.getClientRects(), r => Math.round(r.top))).size;
};
"""
# Reads, under print media, each row of the printed entries and the number
# of lines its date takes and its tallest cell takes.
PRINTED_ROWS_JS = PRINTED_LINES_JS + """
return Array.from(document.querySelectorAll('#print-report .report-entries tbody tr'),
                  tr => [lines(tr.cells[0]), Math.max(...Array.from(tr.cells, lines))]);
"""
A4_CONTENT_PX = 718  # A4 less the print margins, in CSS pixels
LETTER_CONTENT_PX = 739  # US Letter likewise


def printed_pdf(b):
    """The page printed on A4, as a PDF's bytes."""
    return base64.b64decode(b.cdp("Page.printToPDF", printBackground=False,
                                  paperWidth=8.27, paperHeight=11.69)["data"])


def pdf_pages(b):
    return len(re.findall(rb"/Type\s*/Page\b(?!s)", printed_pdf(b)))


def pdf_page_texts(pdf):
    """The text of each page of a PDF as Chromium writes it: every text run
    on a line of its own, its glyphs read through its font's ToUnicode map."""
    objects = {}
    for m in re.finditer(rb"(\d+) 0 obj\s*(.*?)endobj", pdf, re.S):
        head, is_stream, rest = m.group(2).partition(b"stream")
        data = None
        if is_stream:
            raw = rest.lstrip(b"\r\n")
            raw = raw[:raw.rindex(b"endstream")]
            data = zlib.decompress(raw) if b"/FlateDecode" in head else raw
        objects[int(m.group(1))] = (head, data)

    def glyph_map(number):
        text, glyphs = objects[number][1].decode("latin-1"), {}
        for block in re.findall(r"beginbfchar(.*?)endbfchar", text, re.S):
            for code, to in re.findall(r"<([0-9A-Fa-f]+)>\s*<([0-9A-Fa-f]+)>", block):
                glyphs[int(code, 16)] = bytes.fromhex(to).decode("utf-16-be")
        for block in re.findall(r"beginbfrange(.*?)endbfrange", text, re.S):
            for low, high, to in re.findall(r"<([0-9A-Fa-f]+)>\s*<([0-9A-Fa-f]+)>\s*<([0-9A-Fa-f]+)>", block):
                for i in range(int(high, 16) - int(low, 16) + 1):
                    glyphs[int(low, 16) + i] = chr(int(to, 16) + i)
        return glyphs

    fonts = {}
    for name, number in re.findall(rb"/(F\d+) (\d+) 0 R", pdf):
        to_unicode = re.search(rb"/ToUnicode (\d+) 0 R", objects[int(number)][0])
        if to_unicode:
            fonts[name.decode()] = glyph_map(int(to_unicode.group(1)))
    pages = []
    for head, _ in objects.values():
        if not re.search(rb"/Type\s*/Page\b(?!s)", head):
            continue
        text, glyphs = [], {}
        for number in re.findall(rb"/Contents (\d+) 0 R", head):
            content = objects[int(number)][1].decode("latin-1")
            for op in re.finditer(r"/(F\d+) [\d.]+ Tf|<([0-9A-Fa-f]+)> Tj|\bET\b", content):
                if op.group(1):
                    glyphs = fonts.get(op.group(1), {})
                elif op.group(2):
                    run = op.group(2)
                    text.extend(glyphs.get(int(run[i:i + 4], 16), "\ufffd") for i in range(0, len(run), 4))
                else:
                    text.append("\n")
        pages.append("".join(text))
    return pages


# Under print media, the words of the report's table cells that a line
# break cuts (a break after a hyphen is the word's own).
BROKEN_WORDS_JS = """
const broken = [];
for (const td of document.querySelectorAll('#print-report tbody td')) {
  const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);
  for (let node; (node = walker.nextNode());) {
    for (const word of node.data.matchAll(/[^\\s-]+-?/g)) {
      const range = document.createRange();
      range.setStart(node, word.index);
      range.setEnd(node, word.index + word[0].length);
      if (new Set(Array.from(range.getClientRects(), r => Math.round(r.top))).size > 1) broken.push(word[0]);
    }
  }
}
return broken;
"""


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

    def print_view(self, width=A4_CONTENT_PX):
        """Shows the printed report as paper of `width` would (the window as
        it is when None)."""
        b = self.browser
        if width:
            b.viewport(width, 1000)
        b.execute("window.dispatchEvent(new Event('beforeprint'))")
        b.cdp("Emulation.setEmulatedMedia", media="print")
        self.addCleanup(b.cdp, "Emulation.clearDeviceMetricsOverride")
        self.addCleanup(b.cdp, "Emulation.setEmulatedMedia", media="")

    # ---- the printed report ----

    def test_printed_dates_stay_whole_and_short_rows_take_one_line(self):
        # 301 entries; those whose texts fit a line of A4 beside each other,
        # and every tenth with a note that cannot.
        long_note = "a note that goes on about what was hard in this session " * 3
        data = [entry(date=f"2026-{1 + i // 28 % 12:02d}-{1 + i % 28:02d}",
                      subject=("Physics", "Japanese", "Music theory")[i % 3],
                      theme=f"Chapter {i % 40}: exercises on limits", duration=5 + i % 200,
                      challenge=long_note if i % 10 == 0 else "the last proof" if i % 4 == 0 else "",
                      level=1 + i % 5)
                for i in range(301)]
        svc = self.serve(data)
        self.open(svc)
        self.print_view()
        rows = self.browser.execute(PRINTED_ROWS_JS)
        self.assertEqual(len(rows), 301)
        self.assertEqual([i for i, (date_lines, _) in enumerate(rows) if date_lines != 1], [])
        self.assertEqual([i for i, (_, lines) in enumerate(rows) if lines != 1 and i % 10], [])
        # The review's days break only between their phrases (hard on, last
        # studied, due), never inside a date, and leave the texts room: a
        # row takes two lines at most but for the long notes.
        review = self.browser.execute(PRINTED_LINES_JS + """return Array.from(
            document.querySelectorAll('#print-report .report-review tbody tr'),
            tr => [Array.from(tr.querySelectorAll('.nowrap'), lines),
                   Math.max(...Array.from(tr.cells, lines)), tr.cells[2].textContent]);""")
        self.assertGreater(len(review), 10)
        self.assertEqual([r for r in review if len(r[0]) < 4 or set(r[0]) != {1}], [])
        self.assertEqual([r for r in review if r[1] > 2 and r[2] != long_note], [])
        self.browser.execute("window.dispatchEvent(new Event('afterprint'))")
        # About 50 rows a page after a page or two of figures and charts;
        # with every date broken these entries took 27 A4 pages.
        self.assertLessEqual(pdf_pages(self.browser), 11)

    def test_printed_review_rows_keep_their_words_whole_and_short_ones_take_a_line(self):
        # Hard items with the themes and notes of a real diary, whose days
        # and standing cannot share one line with the texts; and with short
        # texts, whose rows fit a line.
        themes = ("Kanji N3 reading", "Organic chemistry: alkenes", "Limits and continuity", "Sonata form")
        notes = ("Couldn't see why the determinant is zero", "slow", "", "Forgot the irregular verbs again")
        cases = [
            ("long texts", 3, [entry(date=f"2026-03-{1 + i:02d}", subject=("Chemistry", "Japanese")[i % 2],
                                     theme=f"{themes[i % 4]} {i}", challenge=notes[i % 4], level=4 + i % 2)
                               for i in range(12)]),
            ("short texts", 1, [entry(date=f"2026-03-{1 + i:02d}", subject=("Math", "Art")[i % 2],
                                      theme=f"Limits {i}", level=4) for i in range(12)]),
        ]
        for what, most_lines, data in cases:
            with self.subTest(what):
                svc = self.serve(data)
                self.open(svc)
                self.print_view()
                # Per row: the subject's lines, the tallest cell's, and each
                # day phrase's.
                rows = self.browser.execute(PRINTED_LINES_JS + """return Array.from(
                    document.querySelectorAll('#print-report .report-review tbody tr'),
                    tr => [lines(tr.cells[0]), Math.max(...Array.from(tr.cells, lines)),
                           Array.from(tr.querySelectorAll('.nowrap'), lines)]);""")
                self.assertEqual(len(rows), 12)
                self.assertEqual([r for r in rows if r[0] != 1 or r[1] > most_lines or r[2] != [1, 1, 1, 1]], [])
                self.browser.execute("window.dispatchEvent(new Event('afterprint'))")
                self.browser.cdp("Emulation.setEmulatedMedia", media="")

    def test_printed_review_says_what_the_list_says(self):
        b = self.browser
        svc = self.serve([
            entry(date="2025-03-01", subject="Math", theme="Limits", challenge="epsilon", level=5),
            entry(date="2025-03-06", subject="Math", theme="Limits", level=3),
            entry(date="2025-03-02", subject="Art", theme="Hands", level=4),
            entry(date="2025-03-03", subject="Music", theme="Scales", level=4),
        ])
        self.open(svc)
        self.show("#review-list")
        today = datetime.date.today().isoformat()
        b.click("#review-list li[data-theme='Scales'] button.review-done")
        page = b.execute("""return Object.fromEntries(Array.from(document.querySelectorAll('#review-list li'),
            li => [li.dataset.theme, li.querySelector('.review-when').textContent]));""")
        self.print_view()
        heads = b.execute("""return Array.from(document.querySelectorAll('#print-report .report-review th'),
            th => th.textContent);""")
        self.assertEqual(heads, ["Subject", "Theme", "Note", "Hard on", "Last studied", "Due", "Status"])
        rows = b.execute("""return Array.from(document.querySelectorAll('#print-report .report-review tbody tr'),
            tr => Array.from(tr.cells, td => td.textContent));""")
        printed = {row[1]: row for row in rows}
        self.assertEqual(set(printed), {"Limits", "Hands", "Scales"})
        self.assertEqual(printed["Limits"][2:5], ["epsilon", "2025-03-01 (level 5)", "2025-03-06 (level 3)"])
        self.assertEqual(printed["Hands"][3:5], ["2025-03-02 (level 4)", "\u2014"])
        self.assertEqual(printed["Scales"][4], f"marked reviewed {today}")
        # The list's own sentence holds the same dates, intervals and state.
        for theme, row in printed.items():
            due, after = row[5].split(", ")
            with self.subTest(theme=theme):
                self.assertIn(f"Hard on {row[3]}", page[theme])
                if row[4] != "\u2014":
                    self.assertIn(row[4].replace("marked reviewed", "").strip(), page[theme])
                self.assertIn(f"Next review {after}: {due}, {row[6]}.", page[theme])
        b.execute("window.dispatchEvent(new Event('afterprint'))")

    def test_printed_pages_are_numbered_and_the_first_says_when(self):
        data = [entry(date=f"2026-{1 + i // 28 % 12:02d}-{1 + i % 28:02d}", theme=f"Chapter {i}")
                for i in range(240)]
        self.open(self.serve(data))
        self.browser.execute("window.dispatchEvent(new Event('beforeprint'))")
        pages = pdf_page_texts(printed_pdf(self.browser))
        self.browser.execute("window.dispatchEvent(new Event('afterprint'))")
        self.assertGreater(len(pages), 2)
        numbers = [re.findall(r"Page\s+(\d+)\s+of\s+(\d+)", page) for page in pages]
        self.assertEqual(numbers, [[(str(i + 1), str(len(pages)))] for i in range(len(pages))])
        self.assertIn(f"Printed on {datetime.date.today().isoformat()}", pages[0])
        self.assertIn("Chapter 239", "".join(pages), "the text is read, not only the page numbers")

    def test_printed_words_stay_whole_and_the_review_follows_the_search(self):
        b = self.browser
        address = "https://example.org/courses/japanese/kanji/n3/reading-practice/lesson-twelve"
        data = [
            entry(date="2026-03-01", subject="Japanese", theme="Kanji N3 reading", level=5,
                  challenge="Confused the on'yomi and kun'yomi of similar characters again"),
            entry(date="2026-03-02", subject="Japanese", theme="Grammar", level=4,
                  challenge=f"kanji compounds in the passive voice, see {address}"),
            entry(date="2026-03-03", subject="Japanese", theme="Listening", level=4, challenge="too fast"),
            entry(date="2026-03-04", subject="Electromagnetism", theme="Maxwell's equations in matter", level=5,
                  challenge="Boundary conditions for the displacement field"),
            entry(date="2026-03-05", subject="Mathematics", theme="Representation theory of finite groups",
                  level=4, challenge="Characters and orthogonality relations"),
        ]
        svc = self.serve(data)
        for fragment, themes in (("", {e["theme"] for e in data}), ("q=KANJI", {"Kanji N3 reading", "Grammar"})):
            with self.subTest(fragment=fragment):
                self.open(svc, fragment)
                self.show("#review-list")
                on_screen = b.execute("""return Array.from(document.querySelectorAll('#review-list li'),
                    li => li.dataset.theme);""")
                self.assertEqual(set(on_screen), themes)
                for width in (A4_CONTENT_PX, LETTER_CONTENT_PX):
                    self.print_view(width)
                    printed = b.execute("""return Array.from(
                        document.querySelectorAll('#print-report .report-review tbody tr'), tr => tr.cells[1].textContent);""")
                    self.assertEqual(set(printed), themes, width)
                    self.assertEqual(b.execute(BROKEN_WORDS_JS), [], width)
                    # The address is the one word too long for its column: it
                    # breaks where it was given places to, and stays on the paper.
                    self.assertLessEqual(b.execute("""const r = document.getElementById('print-report');
                        return Math.max(...Array.from(r.querySelectorAll('table'), t => t.scrollWidth)) - r.clientWidth;"""), 0)
                    b.execute("window.dispatchEvent(new Event('afterprint'))")
                    b.cdp("Emulation.setEmulatedMedia", media="")
                    b.cdp("Emulation.clearDeviceMetricsOverride")

    def test_printed_charts_cover_the_filters_dates(self):
        b = self.browser
        # A year of entries, every other day; the filter keeps 7 weeks and 3 days.
        data = [entry(date=f"2025-{m:02d}-{d:02d}", duration=10 + d) for m in range(1, 13)
                for d in range(1, 29, 2)]
        svc = self.serve(data)
        self.open(svc, "from=2025-02-01&to=2025-03-20")
        screen_bars = self.week_bars()
        self.print_view(width=None)  # the window stays: the screen's chart keeps its room
        printed = b.execute("""const r = document.getElementById('print-report');
            return [Array.from(r.querySelectorAll('svg rect.bar'), x => x.getAttribute('data-week')),
                    Array.from(r.querySelectorAll('svg rect[data-date]'), x => x.getAttribute('data-date'))];""")
        weeks, days = printed
        # 2025-02-01 is a Saturday: its week starts on Monday 27 January;
        # 2025-03-20 is in the week of Monday 17 March.
        self.assertEqual(weeks[0], "2025-01-27")
        self.assertEqual(weeks[-1], "2025-03-17")
        self.assertEqual(len(weeks), 8)
        self.assertEqual((days[0], days[-1]), ("2025-01-27", "2025-03-20"))
        # After printing the screen shows its own chart again.
        b.execute("window.dispatchEvent(new Event('afterprint'))")
        b.cdp("Emulation.setEmulatedMedia", media="")
        self.assertEqual(self.week_bars(), screen_bars)

    def week_bars(self):
        self.show("#week-chart")
        return self.browser.execute("""return Array.from(document.querySelectorAll('#week-chart rect.bar'),
            x => x.getAttribute('data-week'));""")

    # ---- the table without scripting, on a phone ----

    def test_without_script_a_phone_shows_every_column_of_every_entry(self):
        b = self.browser
        data = [entry(date="2025-03-03", subject="Mathematics", theme="Eigenvalues of symmetric matrices",
                      duration=45, challenge="the spectral theorem's proof", level=4),
                entry(date="2025-03-04", subject="Japanese", theme="Kanji", duration=240, level=1)]
        svc = self.serve(data)
        b.cdp("Emulation.setScriptExecutionDisabled", value=True)
        for width in (320, 390):
            with self.subTest(width=width):
                b.viewport(width, 800, mobile=True)
                self.open(svc)
                layout = b.execute("""const box = document.querySelector('.table-scroll');
                    const cells = Array.from(document.querySelectorAll('#all-rows td'))
                      .filter(td => td.textContent !== '');
                    return {page: document.documentElement.scrollWidth,
                            scrolls: box.scrollWidth > box.clientWidth,
                            outside: cells.filter(td => {
                              const r = td.getBoundingClientRect();
                              return r.width === 0 || r.left < 0 || r.right > arguments[0];
                            }).map(td => td.textContent)};""", width)
                self.assertLessEqual(layout["page"], width)
                self.assertFalse(layout["scrolls"])
                self.assertEqual(layout["outside"], [])
                # What a bare number is: minutes and level are said.
                self.assertEqual(b.execute("""const td = document.querySelectorAll('#all-rows tr')[0].cells;
                    return [getComputedStyle(td[3], '::after').content, getComputedStyle(td[4], '::before').content];"""),
                                 ['" min"', '"level "'])
        # A desktop keeps the table's columns side by side.
        b.viewport(1280, 800)
        self.open(svc)
        self.assertEqual(b.execute("""const row = document.querySelector('#all-rows tr');
            return new Set(Array.from(row.cells, td => Math.round(td.getBoundingClientRect().top))).size;"""), 1)
        b.cdp("Emulation.clearDeviceMetricsOverride")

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
        b.click("#import summary")
        b._session_call("POST", f"/element/{b.find('#import-file')}/value", {"text": path})
        b.click("#import-check")
        b.wait_for("return !document.getElementById('import-preview').hidden")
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
