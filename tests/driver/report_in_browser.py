#!/usr/bin/env python3
"""Opens vekc's report pages in a real browser (headless Chromium) and checks what it renders.

For the road example and the layer stack, each at 16 and 1472 tiles: the page is written
by `vekc report`, stays under 5 MB, renders without a single console message, and its rendered
document holds every section and figure. A screenshot of each page is saved in OUT_DIR.

usage: report_in_browser.py VEKC EXAMPLES OUT_DIR
"""
import os
import re
import shutil
import subprocess
import sys

PAGES = [("road", "road.graph.json", 16), ("road", "road.graph.json", 1472), ("layer_stack", "layer_stack.graph.json", 16),
         ("layer_stack", "layer_stack.graph.json", 1472)]
SECTIONS = ["summary", "graph", "tiles", "exchanges"]
GRIDS = ["peak", "live_peak", "bytes_received", "kernel_runs", "work_entries"]
LIMIT = 5 * 1024 * 1024


def browser():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def chromium(program, page, *arguments):
    # Every console message of the page is logged as a line holding ":CONSOLE".
    command = [program, "--headless", "--no-sandbox", "--disable-gpu", "--enable-logging=stderr", "--v=0",
               "--user-data-dir=" + page + ".profile", *arguments, "file://" + page]
    done = subprocess.run(command, capture_output=True, text=True, timeout=180)
    shutil.rmtree(page + ".profile", ignore_errors=True)
    return done


def check(vekc, examples, out, program, name, graph, tiles):
    failures = []
    page = os.path.join(out, "report-%s-%d.html" % (name, tiles))
    written = subprocess.run([vekc, "report", os.path.join(examples, graph), "--tiles", str(tiles), "-o", page],
                             capture_output=True, text=True, timeout=600)
    if written.returncode != 0:
        return ["vekc report %s at %d tiles failed: %s" % (name, tiles, written.stderr.strip())]
    size = os.path.getsize(page)
    if size >= LIMIT:
        failures.append("%s at %d tiles: the page takes %d bytes, more than %d" % (name, tiles, size, LIMIT))

    dom = chromium(program, page, "--dump-dom")
    if dom.returncode != 0:
        return failures + ["the browser could not open %s: %s" % (page, dom.stderr[-2000:])]
    document = dom.stdout
    console = [line for line in dom.stderr.splitlines() if ":CONSOLE" in line]
    if console:
        failures.append("%s at %d tiles: the console says %s" % (name, tiles, console))
    for section in SECTIONS + ["memory-"]:
        if not re.search(r'<section id="%s' % section, document):
            failures.append("%s at %d tiles: no section %s" % (name, tiles, section))
    for grid in GRIDS:
        if 'id="grid-%s"' % grid not in document:
            failures.append("%s at %d tiles: no grid of %s" % (name, tiles, grid))
    rows = len(re.findall(r'<tr id="tile-\d+"', document))
    if rows != tiles:
        failures.append("%s at %d tiles: %d tile rows in the table" % (name, tiles, rows))
    # The graph is drawn (a picture of its own inside the graph section), and every other figure is.
    graph_section = document[document.find('<section id="graph"'):document.find('<section id="tiles"')]
    if "<svg" not in graph_section:
        failures.append("%s at %d tiles: the graph is not drawn" % (name, tiles))
    for label in ["memory of tile", "bytes per exchange phase", "tiles by peak memory", "legend"]:
        if 'aria-label="%s' % label not in document:
            failures.append("%s at %d tiles: no figure %s" % (name, tiles, label))

    shot = os.path.join(out, "report-%s-%d.png" % (name, tiles))
    if os.path.exists(shot):
        os.remove(shot)
    taken = chromium(program, page, "--hide-scrollbars", "--window-size=1280,4600", "--screenshot=" + shot)
    if taken.returncode != 0 or not os.path.exists(shot) or os.path.getsize(shot) == 0:
        failures.append("%s at %d tiles: no screenshot: %s" % (name, tiles, taken.stderr[-2000:]))
    print("%s at %d tiles: %d bytes, screenshot %s" % (name, tiles, size, shot))
    return failures


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    vekc, examples, out = sys.argv[1:]
    program = browser()
    if program is None:
        print("no Chromium on this machine: scripts/install-deps installs it", file=sys.stderr)
        return 1
    if shutil.which("dot") is None:
        print("no Graphviz dot on this machine: scripts/install-deps installs it", file=sys.stderr)
        return 1
    os.makedirs(out, exist_ok=True)
    failures = []
    for name, graph, tiles in PAGES:
        failures += check(vekc, examples, os.path.abspath(out), program, name, graph, tiles)
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
