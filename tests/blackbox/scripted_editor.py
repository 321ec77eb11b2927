"""A stand-in for a person's editor, for the tests of studylog-edit.

Run as `python3 scripted_editor.py [ARGS...] FILE`. The plan is the JSON
file named by $EDITOR_PLAN: a list with one step per time the editor is
opened, each an object with any of
  "swap":     true to leave a file with the text beside the copy first, as
              an editor's swap file;
  "wait_for": a path; the editor first creates PATH.opened, then waits
              (at most 60 s) until PATH exists;
  "content":  a text that replaces the file's whole content;
  "replace":  [[old, new], ...], each old replaced once, in turn;
  "entries":  [{"subject": S, "set": {member: value, ...}},
               {"subject": S, "insert_after": entry}, ...]: changes to
              the diary's entries, in turn: the members set on every entry
              of subject S, the entry put right after the first of subject
              S unless the diary holds it already. Applying them twice
              gives what applying them once gives, as a person redoing an
              edit on a newer diary would;
  "exit":     the exit status (0 by default).
Every run appends {"args", "file", "saw"} (its arguments, the file and what
it held when opened) as one JSON line to $EDITOR_PLAN.log."""

import json
import os
import sys
import time

plan_path = os.environ["EDITOR_PLAN"]
log_path = plan_path + ".log"
runs = 0
if os.path.exists(log_path):
    with open(log_path, encoding="utf-8") as f:
        runs = len(f.readlines())
with open(plan_path, encoding="utf-8") as f:
    step = json.load(f)[runs]

path = sys.argv[-1]
with open(path, encoding="utf-8") as f:
    text = f.read()
with open(log_path, "a", encoding="utf-8") as f:
    f.write(json.dumps({"args": sys.argv[1:-1], "file": path, "saw": text}) + "\n")

if step.get("swap"):
    folder, name = os.path.split(path)
    with open(os.path.join(folder, "." + name + ".swp"), "w", encoding="utf-8") as f:
        f.write(text)
if "wait_for" in step:
    open(step["wait_for"] + ".opened", "w").close()
    deadline = time.monotonic() + 60
    while not os.path.exists(step["wait_for"]) and time.monotonic() < deadline:
        time.sleep(0.01)
if "content" in step:
    text = step["content"]
if "entries" in step:
    entries = json.loads(text)
    for change in step["entries"]:
        at = [i for i, e in enumerate(entries) if e.get("subject") == change["subject"]]
        if not at:
            sys.exit(f"scripted_editor: no entry of subject {change['subject']!r}")
        for i in at:
            entries[i].update(change.get("set", {}))
        if "insert_after" in change and change["insert_after"] not in entries:
            entries.insert(at[0] + 1, change["insert_after"])
    text = json.dumps(entries, ensure_ascii=False)
for old, new in step.get("replace", []):
    if old not in text:
        sys.exit(f"scripted_editor: {old!r} is not in the file")
    text = text.replace(old, new, 1)
with open(path, "w", encoding="utf-8") as f:
    f.write(text)
sys.exit(step.get("exit", 0))
