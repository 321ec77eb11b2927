#!/usr/bin/env python3
"""Browser workload for the dashboard, run through bench/run (or alone).

Serves generated diaries of 10, 2,000 and 20,000 entries with a template
(the one the build made unless --template names another), loads /dashboard in
headless Chromium through WebDriver, scripting on and off, on a desktop
window and as a phone (a 390 px mobile viewport with the CPU slowed 4 times
through Emulation.setCPUThrottlingRate, the usual mobile setting), and prints
the medians over fresh loads of: main-thread work (DevTools Performance.getMetrics
TaskDuration), layout, style and script time, the number of layouts, the
longest task on the page's main thread (from a trace), and the load event.

Each load opens a new tab and closes the old one, so no renderer state
carries over; one server per diary size is enough, as it only renders. The
server and the browser started here are ended by PID.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))

import harness  # noqa: E402  (the test harness starts and stops the binary)
import server_bench  # noqa: E402  (the same generated diaries)
import trace_breakdown  # noqa: E402
import webdriver  # noqa: E402

SIZES = (10, 2000, 20000)
TRACE = "toplevel,devtools.timeline,disabled-by-default-devtools.timeline"
# What --breakdown adds: the stacks of forced layouts; --functions adds the
# script's samples too, which make the trace much larger and slower to read.
BREAKDOWN_TRACE = TRACE + ",disabled-by-default-devtools.timeline.stack"
FUNCTIONS_TRACE = BREAKDOWN_TRACE + ",disabled-by-default-v8.cpu_profiler"
# The budgets, per device and size: (main-thread work on, off, load event on),
# in seconds; None where no budget was set.
BUDGET = {
    "desktop": {2000: (0.4, 0.4, None), 20000: (1.5, 2.5, 1.5)},
    "phone": {2000: (0.6, None, None), 20000: (2.0, None, None)},
}
# How each device is emulated: (viewport width or None for the window as it
# is, CPU slow-down factor).
DEVICES = {"desktop": (None, 1), "phone": (390, 4)}
SETTLE_S = 1.0  # after the load event, for work the script leaves for later


def longest_tasks(events, urls):
    """The longest RunTask of each load (thread time, in seconds), keyed by
    its address.

    The trace arrives late and in pieces, so it is gathered over the whole
    run: each load has an address of its own, its CommitLoad event names the
    renderer main thread that took it, and its tasks are those on that
    thread from that commit until the next load's commit."""
    tasks = [(e["ts"], (e["pid"], e["tid"]), e.get("tdur", e.get("dur", 0)))
             for e in events if e.get("name") == "RunTask"]
    return {url: max((d for t, th, d in tasks if th == thread and start <= t < until),
                     default=0) / 1e6
            for url, (thread, start, until) in load_windows(events, urls).items()}


def load_windows(events, urls):
    """Each load's renderer main thread and span of trace time, keyed by its
    address: from its CommitLoad until the next load's."""
    commits = sorted((e["ts"], e["args"]["data"]["url"], (e["pid"], e["tid"]))
                     for e in events if e.get("name") == "CommitLoad"
                     and e.get("args", {}).get("data", {}).get("url") in urls)
    return {url: (thread, ts, commits[i + 1][0] if i + 1 < len(commits) else float("inf"))
            for i, (ts, url, thread) in enumerate(commits)}


def committed(events):
    return {e["args"]["data"].get("url") for e in events if e.get("name") == "CommitLoad"}


def fresh_tab(b):
    """Opens a new tab, closes the old one and switches to the new one."""
    old = b._session_call("GET", "/window")
    new = b._session_call("POST", "/window/new", {"type": "tab"})["handle"]
    b._session_call("DELETE", "/window")
    b._session_call("POST", "/window", {"handle": new})


def metrics(b):
    return {m["name"]: m["value"] for m in b.cdp("Performance.getMetrics")["metrics"]}


def one_load(b, url, device, scripting, events):
    """One fresh load of `url` on `device`; the trace that has arrived
    meanwhile is added to `events`."""
    fresh_tab(b)
    width, slowdown = DEVICES[device]
    if width:
        b.viewport(width, 844, mobile=True)
    else:
        b.cdp("Emulation.clearDeviceMetricsOverride")
    b.cdp("Emulation.setCPUThrottlingRate", rate=slowdown)
    b.cdp("Emulation.setScriptExecutionDisabled", value=not scripting)
    # Thread time: what the page cost its main thread, not how long it
    # waited for a core on a busy machine.
    b.cdp("Performance.enable", timeDomain="threadTicks")
    before = metrics(b)
    b.get(url)
    time.sleep(SETTLE_S)
    after = metrics(b)
    nav = b.execute("const n = performance.getEntriesByType('navigation')[0];"
                    "return [n.domContentLoadedEventEnd, n.loadEventEnd];")
    events.extend(b.trace_events())

    def delta(name):
        return after.get(name, 0) - before.get(name, 0)
    return {
        "task": delta("TaskDuration"), "layout": delta("LayoutDuration"),
        "style": delta("RecalcStyleDuration"), "script": delta("ScriptDuration"),
        "layouts": delta("LayoutCount"),
        "dcl": nav[0] / 1000.0, "load": nav[1] / 1000.0,
    }


def measure(binary, template, sizes, loads, devices, log=print, breakdown=None):
    """breakdown: None, "counts" or "functions" (see --breakdown)."""
    results = {}
    categories = {None: TRACE, "counts": BREAKDOWN_TRACE, "functions": FUNCTIONS_TRACE}
    b = webdriver.Browser(trace_categories=categories[breakdown])
    try:
        for n in sizes:
            data = server_bench.data_file_text(server_bench.make_entries(n))
            with open(template, encoding="utf-8") as f:
                tmpl = f.read()
            old_bin = harness.BIN
            harness.BIN = binary
            svc = harness.Service(data=data, template=tmpl)
            harness.BIN = old_bin
            try:
                svc.wait_listening()
                for device, scripting in ((d, s) for d in devices for s in (True, False)):
                    # Each load has an address of its own (the query is
                    # ignored by the server) to find its trace by.
                    urls = [f"http://{svc.addr}/dashboard?load={device}-{'on' if scripting else 'off'}{i}"
                            for i in range(loads)]
                    events = []
                    runs = [one_load(b, url, device, scripting, events) for url in urls]
                    for _ in range(10):  # the trace comes late: wait for the rest
                        if set(urls) <= committed(events):
                            break
                        b.execute("return 0")
                        time.sleep(0.5)
                        events.extend(b.trace_events())
                    longest = longest_tasks(events, set(urls))
                    for url, r in zip(urls, runs):
                        r["longest"] = longest.get(url, float("nan"))
                    med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
                    results[(device, n, scripting)] = med
                    log(row(device, n, scripting, med), flush=True)
                    if breakdown and scripting:
                        with urllib.request.urlopen(urls[0]) as reply:
                            where = trace_breakdown.source_lines(reply.read().decode())
                        windows = load_windows(events, set(urls)).values()
                        trace_breakdown.report(events, list(windows), where,
                                               lambda text: log(text, flush=True))
            finally:
                svc.close()
    finally:
        b.quit()
    return results


HEAD = (f"{'device':>7} {'entries':>8} {'script':>6} {'main':>7} {'layout':>7} {'style':>7} "
        f"{'script':>7} {'layouts':>7} {'longest':>8} {'DCL':>7} {'load':>7}  budget")


def row(device, n, scripting, m):
    budget = BUDGET[device].get(n)
    verdict = ""
    if budget:
        limit = budget[0] if scripting else budget[1]
        checks = [m["task"] <= limit] if limit is not None else []
        text = [f"main<={limit}s"] if limit is not None else []
        if scripting and budget[2] is not None:
            checks.append(m["load"] <= budget[2])
            text.append(f"load<={budget[2]}s")
        if n == 2000 and device == "desktop":
            checks.append(m["longest"] <= 0.2)
            text.append("task<=200ms")
        if checks:
            verdict = ("ok " if all(checks) else "OVER ") + ", ".join(text)
    return (f"{device:>7} {n:>8} {'on' if scripting else 'off':>6} {m['task']:>6.2f}s {m['layout']:>6.2f}s "
            f"{m['style']:>6.2f}s {m['script']:>6.2f}s {m['layouts']:>7.0f} "
            f"{m['longest'] * 1000:>6.0f}ms {m['dcl'] * 1000:>5.0f}ms {m['load'] * 1000:>5.0f}ms  {verdict}")


def main():
    ap = argparse.ArgumentParser(prog="bench/browser_bench.py", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    default_bin = os.path.join(ROOT, "build-bench", "studylog")
    if not os.path.exists(default_bin):
        default_bin = os.path.join(ROOT, "build", "studylog")
    ap.add_argument("--binary", default=default_bin)
    ap.add_argument("--template", help="the page to measure (default: the one the build of --binary made)")
    ap.add_argument("--sizes", default=",".join(map(str, SIZES)),
                    help="comma-separated diary sizes (default 10,2000,20000)")
    ap.add_argument("--devices", default=",".join(DEVICES),
                    help="comma-separated devices (default desktop,phone)")
    ap.add_argument("--loads", type=int, default=3, help="fresh loads per case (median)")
    ap.add_argument("--json", metavar="FILE", help="also write the medians as JSON")
    ap.add_argument("--breakdown", action="store_true",
                    help="also print where the main thread's time went (means over the loads; "
                         "recording it adds some cost of its own)")
    ap.add_argument("--functions", action="store_true",
                    help="with --breakdown, also sample the script's functions (slow to gather)")
    args = ap.parse_args()
    if args.template is None:
        args.template = os.path.join(os.path.dirname(os.path.abspath(args.binary)), "templates", "dashboard.tmpl")
    if webdriver.find_tools() is None:
        print("browser workload skipped: chromium and chromedriver are needed "
              "(scripts/deps test)", file=sys.stderr)
        return 0
    sizes = [int(s) for s in args.sizes.split(",") if s]
    print(f"dashboard in headless Chromium, medians of {args.loads} fresh loads "
          f"({os.path.relpath(args.template, ROOT) if args.template.startswith(ROOT) else args.template})")
    print(HEAD)
    # The server runs in a temporary folder: its path must not be relative.
    devices = [d for d in args.devices.split(",") if d]
    results = measure(os.path.abspath(args.binary), args.template, sizes, args.loads, devices,
                      breakdown=("functions" if args.functions else "counts") if args.breakdown else None)
    if args.json:
        with open(args.json, "w") as f:
            json.dump([{"device": d, "entries": n, "scripting": s, **m}
                       for (d, n, s), m in results.items()], f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
