"""Where one page load's main-thread time went, from a Chromium trace
(bench/browser_bench.py --breakdown).

Three views of the same load:
- the trace's events by kind (ParseHTML, FunctionCall, Layout, ...), each
  counted by its self time, so the kinds add up to the thread's work;
- the layouts and style recalculations that script forced (read after a
  write), by the script line at the top of the stack that forced them;
- the script's functions from the V8 sampling profiler, with self and total
  time, named by their source file in page/js/ and the line there.

The served page is one HTML document, so a script position is a line of it;
`source_lines` maps such a line back to the file it came from, by the
`// page/js/<name>.js` comments that the assembly puts before each file.
"""

import collections
import re

MARK = re.compile(r"^\s*// page/js/(\w+\.js)$")


def source_lines(html):
    """A function from a 0-based line of the served page to "file:line" (the
    file's own 1-based line), or to "page:line" before the first file."""
    marks = [(i, m.group(1)) for i, line in enumerate(html.split("\n"))
             for m in [MARK.match(line)] if m]

    def name(line):
        found = [(i, f) for i, f in marks if i <= line]
        if not found:
            return f"page:{line + 1}"
        i, f = found[-1]
        return f"{f}:{line - i}"
    return name


def _on_thread(events, window):
    thread, start, until = window
    return [e for e in events if (e.get("pid"), e.get("tid")) == thread
            and start <= e.get("ts", 0) < until]


def by_kind(events, window):
    """Self time (thread time, ms) per event name of the load's main thread:
    each complete event minus the events nested inside it."""
    spans = sorted((e["ts"], e["ts"] + e.get("dur", 0), e.get("tdur", e.get("dur", 0)), e["name"])
                   for e in _on_thread(events, window)
                   if e.get("ph") == "X" and "RunTask" not in e["name"])
    self_time = collections.Counter()
    open_spans = []  # [end, name] of the events enclosing the current one
    for start, end, tdur, name in spans:
        while open_spans and open_spans[-1][0] <= start:
            open_spans.pop()
        if open_spans:
            self_time[open_spans[-1][1]] -= tdur
        self_time[name] += tdur
        open_spans.append((end, name))
    return {name: t / 1000 for name, t in self_time.items()}


def work_counts(events, window):
    """What the rendering passes of the load went through: (layouts, objects
    laid out, style passes, elements styled). Unlike times, these hardly
    move when the machine is busy, so they compare two pages fairly."""
    layouts = objects = styles = elements = 0
    for e in _on_thread(events, window):
        if e.get("ph") != "X":
            continue
        if e["name"] == "Layout":
            layouts += 1
            objects += e.get("args", {}).get("beginData", {}).get("dirtyObjects", 0)
        elif e["name"] == "UpdateLayoutTree":
            styles += 1
            elements += e.get("args", {}).get("elementCount", 0)
    return layouts, objects, styles, elements


def forced(events, window, where):
    """The layouts and style passes started by script: (kind, "file:line of
    the top frame", count, ms), largest first."""
    found = collections.defaultdict(lambda: [0, 0])
    for e in _on_thread(events, window):
        if e.get("name") not in ("Layout", "UpdateLayoutTree") or e.get("ph") != "X":
            continue
        data = e.get("args", {}).get("beginData", {}) or e.get("args", {}).get("data", {})
        stack = data.get("stackTrace") or []
        if not stack:
            continue
        top = stack[0]
        key = (e["name"], f"{top.get('functionName') or '(anonymous)'} {where(top['lineNumber'])}")
        found[key][0] += 1
        found[key][1] += e.get("tdur", e.get("dur", 0)) / 1000
    return sorted(((kind, at, c, t) for (kind, at), (c, t) in found.items()), key=lambda r: -r[3])


def profile(events, window, where):
    """Per script function: (name, self ms, total ms), from the V8 samples
    taken on the load's thread; times are the samples' wall-clock spacing."""
    thread, start, until = window
    chunks = collections.defaultdict(list)
    starts = {}
    for e in events:
        if e.get("pid") != thread[0]:
            continue
        if e.get("name") == "Profile":
            starts[e["id"]] = e
        elif e.get("name") == "ProfileChunk":
            chunks[e["id"]].append(e)
    self_time = collections.Counter()
    total = collections.Counter()
    for pid_id, head in starts.items():
        nodes, samples, deltas = {}, [], []
        for chunk in sorted(chunks[pid_id], key=lambda c: c["ts"]):
            data = chunk["args"]["data"]
            cpu = data.get("cpuProfile", {})
            for node in cpu.get("nodes", []):
                nodes[node["id"]] = node
            samples += cpu.get("samples", [])
            deltas += data.get("timeDeltas", [])
        # A profile starts with the renderer, before the load commits: only
        # the samples inside the load's window count.
        when = head["args"]["data"].get("startTime", head["ts"])
        times = []
        for delta in deltas:
            when += delta
            times.append(when)
        kept = [(s, d) for s, d, t in zip(samples, deltas[1:] + [0], times) if start <= t < until]
        for sample, delta in kept:
            seen = set()
            node = nodes.get(sample)
            first = True
            while node:
                frame = node["callFrame"]
                name = frame.get("functionName") or "(anonymous)"
                if frame.get("url"):
                    name += " " + where(frame.get("lineNumber", 0))
                if first:
                    self_time[name] += delta / 1000
                    first = False
                if name not in seen:
                    total[name] += delta / 1000
                    seen.add(name)
                node = nodes.get(node.get("parent"))
    return sorted(((n, self_time[n], total[n]) for n in total), key=lambda r: -r[2])


def report(events, windows, where, log, top=12):
    """Prints the views for each load's window, summed over the loads
    and divided by their number (means, in ms)."""
    loads = len(windows) or 1
    kinds = collections.Counter()
    counts = [0, 0, 0, 0]
    layouts = collections.defaultdict(lambda: [0, 0])
    funcs = collections.defaultdict(lambda: [0, 0])
    for window in windows:
        kinds.update(by_kind(events, window))
        counts = [a + b for a, b in zip(counts, work_counts(events, window))]
        for kind, at, count, ms in forced(events, window, where):
            layouts[(kind, at)][0] += count
            layouts[(kind, at)][1] += ms
        for name, own, whole in profile(events, window, where):
            funcs[name][0] += own
            funcs[name][1] += whole
    log("    by kind (self ms): " + ", ".join(
        f"{k} {t / loads:.0f}" for k, t in kinds.most_common(top) if t / loads >= 1))
    log("    rendering work: {:.0f} layouts of {:.0f} objects, {:.0f} style passes over "
        "{:.0f} elements".format(*(c / loads for c in counts)))
    log("    forced by script (count, ms):")
    for (kind, at), (count, ms) in sorted(layouts.items(), key=lambda kv: -kv[1][1])[:top]:
        log(f"      {kind:<16} {count / loads:>5.1f} {ms / loads:>7.1f}  {at}")
    shown = [kv for kv in funcs.items() if kv[0] not in ("(root)", "(idle)")]
    if shown:
        log("    script functions (self ms, total ms):")
    for name, (own, whole) in sorted(shown, key=lambda kv: -kv[1][1])[:top * 2]:
        log(f"      {own / loads:>7.1f} {whole / loads:>7.1f}  {name}")
