#!/usr/bin/env python3
"""A long history drawn: 20,000 evaluations over 10 detectors, one of them a
spike far above the rest and past a limit. The trend and the page stay under
2 MB, the spike is ringed once and stays the top of its line (thinning keeps
each pixel column's extremes and its points outside a limit); with many
points past a limit, each line rings one a column and counts the others in
its title; and the JSON printed row by row is the array of every row.

usage: qc_large_history.py QUELLIX SOURCE_DIR
"""
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(sys.argv[2], "bench", "history"))
import qc_scale  # noqa: E402  (the benchmark's history maker)

COUNT = 20000
SPIKE = 12345


def main():
    tool, source = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory(prefix="quellix-long-") as work:
        one = qc_scale.template(tool, source, work)
        db = os.path.join(work, "long.sqlite")
        qc_scale.history(one, db, COUNT)
        with sqlite3.connect(db) as c:
            c.execute("UPDATE evaluations SET energyResolution_fwhmMnKa_eV = 300 WHERE name = ?",
                      ("week %d" % SPIKE,))
        svg, page = os.path.join(work, "t.svg"), os.path.join(work, "t.html")
        run = subprocess.run([tool, "qc", db, "--trend", svg, "--html", page, "--csv",
                              os.path.join(work, "t.csv"), "--limit", "fwhmMnKa_eV <= 200"],
                             capture_output=True, text=True)
        if run.returncode != 0:
            failures.append("qc exited %d: %s" % (run.returncode, run.stderr[-500:]))
        else:
            for path in (svg, page):
                if os.path.getsize(path) >= 2e6:
                    failures.append("%s is %.1f MB" % (path, os.path.getsize(path) / 1e6))
            text = open(svg, encoding="utf-8").read()
            rings = re.findall(r'<circle cx="([\d.]+)" cy="([\d.]+)" r="7"', text)
            if len(rings) != 1:
                failures.append("%d points ringed, expected the spike alone" % len(rings))
            # The first panel is the fixed-factor FWHM, one line a detector.
            lines = re.findall(r'<polyline points="([^"]*)"', text)[:10]
            if len(lines) != 10:
                failures.append("%d lines of the fixed-factor FWHM, expected 10" % len(lines))
            elif rings:
                tops = [min(float(p.split(",")[1]) for p in line.split()) for line in lines]
                if not any(abs(top - float(rings[0][1])) <= 0.05 for top in tops):
                    failures.append("the spike is not the top of its line: %s vs %s"
                                    % (min(tops), rings[0][1]))
        # Many points past a limit: one ring a line's column, the
        # others counted in its title.
        crowded = os.path.join(work, "c.svg")
        run = subprocess.run([tool, "qc", db, "--trend", crowded, "--limit", "fwhmMnKa_eV <= 137"],
                             capture_output=True, text=True)
        if run.returncode not in (0, 3):
            failures.append("qc exited %d: %s" % (run.returncode, run.stderr[-500:]))
        else:
            text = open(crowded, encoding="utf-8").read()
            rings = re.findall(r'<circle cx="([\d.]+)" cy="[\d.]+" r="7"', text)
            # Ten lines over 700 pixel columns: 70 columns a line (71 at the edge).
            if not 0 < len(rings) <= 710:
                failures.append("%d rings past the limit, expected one a line's column"
                                % len(rings))
            if not re.search(r"<title>outside a limit \(and \d+ more outside here\)</title>", text):
                failures.append("no ring counts the points it stands for")
        printed = subprocess.run([tool, "qc", db, "--json"], capture_output=True, text=True)
        try:
            rows = json.loads(printed.stdout)
            if len(rows) != COUNT or rows[SPIKE]["name"] != "week %d" % SPIKE:
                failures.append("--json holds %d rows" % len(rows))
        except ValueError as e:
            failures.append("--json is no JSON: %s" % e)
    for f in failures:
        print("FAIL: " + f)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
