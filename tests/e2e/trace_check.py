#!/usr/bin/env python3
"""Checks a trace written by vark --trace and prints it in a stable form.

The trace must be valid JSON holding a "traceEvents" array. Each process
(named by its process_name event) is printed with its phases in time order,
the tracks its commands used and whether two events of one track overlap,
the recipe of another process whose time span holds all of its events (the
line that started it, for a recursive invocation), and its commands sorted
by target, then by start: "target: command => status". The times themselves
are never printed, so the output does not depend on how fast the machine is.
"""
import json
import sys


def fail(text):
    print(text)
    sys.exit(1)


def status_text(args):
    if "signal" in args:
        return "signal %d" % args["signal"]
    if "status" in args:
        return str(args["status"])
    return "?"


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        try:
            trace = json.load(f)
        except ValueError as e:
            fail("invalid JSON: %s" % e)
    names, order = {}, {}
    events = []
    for e in trace["traceEvents"]:
        if e["ph"] == "M":
            if e["name"] == "process_name":
                names[e["pid"]] = e["args"]["name"]
            elif e["name"] == "process_sort_index":
                order[e["pid"]] = e["args"]["sort_index"]
            continue
        if e["ph"] != "X" or e["ts"] < 0 or e["dur"] < 0:
            fail("not a complete event: %r" % e)
        events.append(e)
    for e in events:
        if e["pid"] not in names:
            fail("event of an unnamed process: %r" % e)

    def span(e):
        return e["ts"], e["ts"] + e["dur"]

    pids = sorted(names, key=lambda p: (order.get(p, 0), names[p]))
    for pid in pids:
        mine = [e for e in events if e["pid"] == pid]
        recipes = [e for e in mine if e["cat"] == "recipe"]
        header = "process " + names[pid]
        if mine:
            first = min(span(e)[0] for e in mine)
            last = max(span(e)[1] for e in mine)
            for e in events:
                start, end = span(e)
                if (e["pid"] != pid and e["cat"] == "recipe" and
                        start <= first and last <= end):
                    header += ", inside %s %s" % (names[e["pid"]], e["name"])
        print(header)
        phases = sorted((e for e in mine if e["cat"] == "phase"), key=span)
        print("  phases: " + ", ".join(e["name"] for e in phases))
        tracks = sorted({e["tid"] for e in recipes})
        overlaps = []
        for tid in tracks:
            on = sorted((e for e in recipes if e["tid"] == tid), key=span)
            for a, b in zip(on, on[1:]):
                if span(a)[1] > span(b)[0]:
                    overlaps.append("%s and %s on %d" % (a["name"], b["name"],
                                                         tid))
        print("  tracks: %s, %s" % (" ".join(map(str, tracks)),
                                    "; ".join(overlaps) or "none overlapping"))
        dirs = sorted({e["args"]["directory"] for e in recipes})
        if dirs:
            print("  directory: " + " ".join(dirs))
        for e in sorted(recipes, key=lambda e: (e["name"], e["ts"])):
            print("  %s: %s => %s" % (e["name"], e["args"]["command"],
                                      status_text(e["args"])))


main()
