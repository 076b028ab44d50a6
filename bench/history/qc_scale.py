#!/usr/bin/env python3
"""How `quellix qc` scales with its history: each output on a history of
10,000 and of 100,000 evaluations over 10 detectors, its wall time, the
peak memory of the process (ru_maxrss) and the size of what it wrote.

The histories are made with SQL inserts from one evaluation recorded by
the tool, each copy with its own spectrum hash, acquisition time (ten
minutes apart), detector (det0 ... det9) and figures (a slow drift plus
scatter), so that the tool reads rows as `niox --record` writes them.

usage: qc_scale.py QUELLIX SOURCE_DIR [--sizes 10000,100000] [--check]
--check exits 1 when an output costs more than 12 times its cost on the
smallest history, peaks at 300 MB or more, or writes 2 MB or more of SVG
or HTML.
"""
import argparse
import os
import resource
import sqlite3
import subprocess
import sys
import tempfile
import time

OUTPUTS = {
    "table": [],
    "--json": ["--json"],
    "--csv": ["--csv", "{work}/out.csv"],
    "--trend": ["--trend", "{work}/out.svg"],
    "--html": ["--html", "{work}/out.html"],
}
LIMITS = ["--limit", "fwhmMnKa_eV <= 140"]


def template(tool, source, work):
    spectrum = os.path.join(work, "one.msa")
    subprocess.run([sys.executable, os.path.join(source, "tools/make_niox_spectrum.py"),
                    "--single", spectrum, "--fwhm", "130"], check=True, stdout=subprocess.DEVNULL)
    db = os.path.join(work, "template.sqlite")
    subprocess.run([tool, "niox", spectrum, "--all", "--thickness", "50", "--record", db],
                   check=True, stdout=subprocess.DEVNULL)
    return db


def history(template_db, path, count):
    if os.path.exists(path):
        os.remove(path)
    with sqlite3.connect(template_db) as t:
        schema = [row[0] for row in t.execute(
            "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%'")]
        version = t.execute("PRAGMA user_version").fetchone()[0]
    db = sqlite3.connect(path)
    for sql in schema:
        db.execute(sql)
    db.execute("PRAGMA user_version = %d" % version)
    db.execute("ATTACH ? AS t", (template_db,))
    columns = [row[1] for row in db.execute("PRAGMA t.table_info(evaluations)") if row[1] != "id"]
    varied = {
        "spectrum_hash": "printf('%016x', n)",
        # One identity an evaluation, as the recorder's unique index asks.
        "identity": "printf('%016x', n)",
        "acquired": "strftime('%Y-%m-%dT%H:%M:%S', '2024-01-01', '+' || (n * 600) || ' seconds')",
        "detector": "'det' || (n % 10)",
        "name": "'week ' || n",
        "file": "'spectra/week' || n || '.msa'",
        "energyResolution_fwhmMnKa_eV":
            "energyResolution_fwhmMnKa_eV + n * 1e-4 + ((n * 7919) % 101) / 50.0 - 1.0",
        "fioriPB_per10eV": "fioriPB_per10eV + ((n * 104729) % 97) - 48",
    }
    chosen = ", ".join(varied.get(c, c) for c in columns)
    db.execute("WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM k WHERE n + 1 < ?) "
               "INSERT INTO evaluations (%s) SELECT %s FROM k, t.evaluations"
               % (", ".join(columns), chosen), (count,))
    db.commit()
    db.close()


def measure(tool, db, arguments):
    """Wall seconds, peak MiB, bytes written (to the file, else to stdout)."""
    out = tempfile.TemporaryFile()
    start = time.perf_counter()
    child = subprocess.Popen([tool, "qc", db] + arguments + LIMITS, stdout=out,
                             stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 3):
        raise SystemExit("qc %s exited %d" % (" ".join(arguments), code))
    written = out.seek(0, os.SEEK_END)
    for a in arguments:
        if a.endswith((".csv", ".svg", ".html")):
            written = os.path.getsize(a)
    return seconds, usage.ru_maxrss / 1024.0, written


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("source")
    parser.add_argument("--sizes", default="10000,100000")
    parser.add_argument("--check", action="store_true")
    a = parser.parse_args()
    sizes = [int(s) for s in a.sizes.split(",")]
    problems = []
    with tempfile.TemporaryDirectory(prefix="quellix-qc-scale-") as work:
        one = template(a.tool, a.source, work)
        results = {}
        for n in sizes:
            db = os.path.join(work, "h%d.sqlite" % n)
            history(one, db, n)
            for name, arguments in OUTPUTS.items():
                arguments = [x.format(work=work) for x in arguments]
                results[name, n] = measure(a.tool, db, arguments)
        print("| qc output | " + " | ".join("%d evaluations" % n for n in sizes) +
              " | ratio of time |")
        print("|---|" + "---|" * len(sizes) + "---|")
        for name in OUTPUTS:
            cells = ["%.2f s, %.0f MiB, %.2f MB" % (s, m, b / 1e6)
                     for s, m, b in (results[name, n] for n in sizes)]
            ratio = results[name, sizes[-1]][0] / results[name, sizes[0]][0]
            print("| %s | %s | %.1f |" % (name, " | ".join(cells), ratio))
            seconds, mib, written = results[name, sizes[-1]]
            if ratio > 12:
                problems.append("%s: %.1f times the cost on %d" % (name, ratio, sizes[0]))
            if mib >= 300:
                problems.append("%s: peak %.0f MiB" % (name, mib))
            if name in ("--trend", "--html") and written >= 2e6:
                problems.append("%s: %.1f MB written" % (name, written / 1e6))
    for p in problems:
        print("over: " + p)
    return 1 if a.check and problems else 0


if __name__ == "__main__":
    sys.exit(main())
