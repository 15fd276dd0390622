#!/usr/bin/env python3
"""Draws a trace written by vark --trace as a picture.

    python3 docs/render-trace.py --vark build/vark docs/trace.png
        builds a copy of example/ with `vark -j2 --trace=...` and draws
        that trace (the picture in the manual);
    python3 docs/render-trace.py --trace FILE OUT.png
        draws the trace in FILE.

Every process of the trace gets a band with its phases and one row per job
slot; each command is a bar labelled with its target. The picture is
written as SVG and turned into PNG by rsvg-convert (Debian's package
librsvg2-bin); OUT ending in .svg keeps the SVG.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape

WIDTH = 1000
LEFT = 190      # room for the row labels
ROW = 26
GAP = 10
FONT = "DejaVu Sans, Verdana, sans-serif"
PALETTE = ["#4e79a7", "#f28e2b", "#59a14f", "#b07aa1", "#76b7b2",
           "#edc948", "#ff9da7", "#9c755f"]


def example_trace(vark, workdir):
    """Builds a copy of the example project and returns its trace."""
    here = os.path.dirname(os.path.abspath(__file__))
    project = os.path.join(workdir, "example")
    shutil.copytree(os.path.join(here, "..", "example"), project)
    trace = os.path.join(workdir, "trace.json")
    subprocess.run([os.path.abspath(vark), "-j2", "--trace=" + trace, "run"],
                   cwd=project, check=True)
    return trace


def short_names(names):
    """Process names with their directories relative to the top one's
    parent: "vark example", "vark[1] example/sub"."""
    top = min(names, key=lambda p: (names[p]["order"], p))
    top_dir = names[top]["name"].partition(" ")[2]
    base = os.path.dirname(top_dir)
    short = {}
    for pid, n in names.items():
        prog, _, where = n["name"].partition(" ")
        if where.startswith(base + "/"):
            where = where[len(base) + 1:]
        short[pid] = (prog + " " + where).strip()
    return short


def rows_of(events, names):
    """The rows to draw: per process, its phases, then each slot used."""
    short = short_names(names)
    rows = []
    for pid in sorted(names, key=lambda p: (names[p]["order"], p)):
        mine = [e for e in events if e["pid"] == pid]
        rows.append((short[pid], 0, pid))
        for tid in sorted({e["tid"] for e in mine if e["tid"] != 0}):
            rows.append(("slot %d" % tid, tid, pid))
    return rows


def tick_step(span_ms):
    """A step of 1, 2 or 5 times a power of ten giving at most ten ticks."""
    step = 0.001
    while True:
        for m in (1, 2, 5):
            if span_ms / (step * m) <= 10:
                return step * m
        step *= 10


def draw(trace_path, out_path, title):
    with open(trace_path, encoding="utf-8") as f:
        trace = json.load(f)
    names, events = {}, []
    for e in trace["traceEvents"]:
        if e["ph"] == "M" and e["name"] == "process_name":
            names.setdefault(e["pid"], {"order": 0})["name"] = e["args"]["name"]
        elif e["ph"] == "M" and e["name"] == "process_sort_index":
            names.setdefault(e["pid"], {})["order"] = e["args"]["sort_index"]
        elif e["ph"] == "X":
            events.append(e)
    if not events:
        sys.exit("no events in " + trace_path)
    for pid in {e["pid"] for e in events}:
        names.setdefault(pid, {}).setdefault("name", "process %d" % pid)
        names[pid].setdefault("order", 0)

    start = min(e["ts"] for e in events)
    end = max(e["ts"] + e["dur"] for e in events)
    span = max(end - start, 1)
    scale = (WIDTH - LEFT - 20) / span

    def x(ts):
        return LEFT + (ts - start) * scale

    rows = rows_of(events, names)
    top = 50
    out = []
    y = top
    colours = {}
    for label, tid, pid in rows:
        first = tid == 0
        if first and y != top:
            y += GAP
        weight = "bold" if first else "normal"
        out.append('<text x="8" y="%.1f" font-size="12" font-weight="%s">'
                   '%s</text>' % (y + ROW * 0.65, weight,
                                  escape(label if len(label) <= 26 else
                                         "..." + label[-23:])))
        out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" '
                   'stroke="#ddd"/>' % (LEFT, y + ROW, WIDTH - 20, y + ROW))
        for e in events:
            if e["pid"] != pid or e["tid"] != tid:
                continue
            x0, w = x(e["ts"]), max(e["dur"] * scale, 1.5)
            args = e.get("args", {})
            if e["cat"] == "phase":
                fill = "#c9c9c9"
            elif args.get("status", 0) != 0 or "signal" in args:
                fill = "#e15759"
            else:
                fill = colours.setdefault(
                    e["name"], PALETTE[len(colours) % len(PALETTE)])
            tip = e["name"] + (": " + args["command"] if "command" in args
                               else "")
            out.append('<rect x="%.1f" y="%.1f" width="%.1f" height="%d" '
                       'rx="3" fill="%s"><title>%s</title></rect>'
                       % (x0, y + 3, w, ROW - 6, fill, escape(tip)))
            if w > 7 * len(e["name"]) + 8:
                out.append('<text x="%.1f" y="%.1f" font-size="11" '
                           'fill="%s">%s</text>'
                           % (x0 + 4, y + ROW * 0.65,
                              "#333" if e["cat"] == "phase" else "white",
                              escape(e["name"])))
        y += ROW

    # The time axis, in milliseconds from the first event.
    axis = y + 8
    out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#555"/>'
               % (LEFT, axis, WIDTH - 20, axis))
    step = tick_step(span / 1000)
    n = 0
    while n * step * 1000 <= span:
        ms = round(n * step, 6)
        tx = x(start + ms * 1000)
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#555"/>'
                   '<text x="%.1f" y="%d" font-size="11" text-anchor="middle">'
                   '%g ms</text>' % (tx, axis, tx, axis + 4, tx, axis + 17, ms))
        n += 1
    height = axis + 30
    svg = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="%s">' % (WIDTH, height, FONT),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="8" y="24" font-size="15" font-weight="bold">%s</text>'
           % escape("%s (%.1f ms)" % (title, span / 1000))] + out
    svg.append("</svg>")
    text = "\n".join(svg) + "\n"
    if out_path.endswith(".svg"):
        with open(out_path, "w", encoding="utf-8") as f:
            f.write(text)
        return
    subprocess.run(["rsvg-convert", "--format=png", "--output=" + out_path],
                   input=text.encode("utf-8"), check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--vark", help="build the example with this vark")
    source.add_argument("--trace", help="draw this trace file")
    parser.add_argument("--title", help="the heading of the picture")
    parser.add_argument("out", help="the picture to write (.png or .svg)")
    args = parser.parse_args()
    if args.trace:
        draw(args.trace, args.out, args.title or os.path.basename(args.trace))
        return
    with tempfile.TemporaryDirectory() as workdir:
        draw(example_trace(args.vark, workdir), args.out,
             args.title or "vark -j2 run, in example/")


main()
