#!/usr/bin/env python3
"""`qc --html` opened in a real browser: headless Chromium loads the page
without a console message, its screenshot is not blank, the rendered table
has one row per evaluation of each detector with the failing figure marked,
names holding markup show as text, and it prints on A4 pages.

usage: qc_html_page.py QUELLIX SOURCE_DIR
Skips (77) when Chromium is missing, unless CI is set: then it fails.
"""
import html.parser
import os
import re
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import zlib

SKIP = 77


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def browse(browser, profile, *arguments):
    command = [browser, "--headless", "--user-data-dir=" + profile,
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--no-first-run", "--disable-gpu",
               "--enable-logging=stderr", "--v=0"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    return subprocess.run(command + list(arguments), capture_output=True, text=True,
                          timeout=120)


def png_pixels(path):
    """Rows of a non-interlaced 8-bit RGB or RGBA PNG, as bytes per row."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path + " is no PNG"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    assert depth == 8 and colour in (2, 6) and interlace == 0, "unexpected PNG layout"
    step = 3 if colour == 2 else 4
    raw, stride, rows, previous = zlib.decompress(idat), width * step, [], bytes(width * step)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            a = row[i - step] if i >= step else 0
            b = previous[i]
            c = previous[i - step] if i >= step else 0
            if kind == 1:
                row[i] = (row[i] + a) & 255
            elif kind == 2:
                row[i] = (row[i] + b) & 255
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(row))
        previous = row
    return width, height, step, rows


class Dom(html.parser.HTMLParser):
    """Per detector section: its heading, the evaluations table's body rows
    and the cells marked as failing; and every element name met."""

    def __init__(self):
        super().__init__()
        self.sections, self.tags, self.text_to = [], set(), None
        self.in_body = self.in_table = False

    def handle_starttag(self, tag, attributes):
        a = dict(attributes)
        self.tags.add(tag)
        if tag == "section":
            self.sections.append({"heading": "", "rows": 0, "failed": [], "cells": []})
        elif tag == "h2" and self.sections:
            self.text_to = "heading"
        elif tag == "table":
            self.in_table = "evaluations" in (a.get("class") or "").split()
        elif tag == "tbody" and self.in_table:
            self.in_body = True
        elif tag == "tr" and self.in_body:
            self.sections[-1]["rows"] += 1
        elif tag == "td" and "fail" in (a.get("class") or "").split() and self.sections:
            self.text_to = "failed"
            self.sections[-1]["failed"].append("")

    def handle_endtag(self, tag):
        if tag == "tbody":
            self.in_body = False
        if tag in ("h2", "td"):
            self.text_to = None

    def handle_data(self, data):
        if self.text_to == "heading":
            self.sections[-1]["heading"] += data
        elif self.text_to == "failed":
            self.sections[-1]["failed"][-1] += data


def main():
    tool, source = sys.argv[1], sys.argv[2]
    browser = chromium()
    if not browser:
        if os.environ.get("CI"):
            print("FAIL: Chromium is missing, and CI is set")
            return 1
        print("skipped: Chromium is missing")
        return SKIP
    failures = []
    with tempfile.TemporaryDirectory(prefix="quellix-html-") as work:
        # Two detectors: A's four evaluations pass, B's latest (175 eV) fails.
        # Each of its own seed: the history keeps one row per spectrum.
        plan = [("A&B <i>det</i>", 128), ("A&B <i>det</i>", 131), ("A&B <i>det</i>", 128),
                ("A&B <i>det</i>", 131), ("<script>alert(1)</script>", 128),
                ("<script>alert(1)</script>", 175)]
        db = os.path.join(work, "qc.sqlite")
        for n, (_, fwhm) in enumerate(plan):
            spectrum = os.path.join(work, "week%d.msa" % n)
            subprocess.run([sys.executable, os.path.join(source, "tools/make_niox_spectrum.py"),
                            "--single", spectrum, "--fwhm", str(fwhm), "--seed", str(n + 1)],
                           check=True, stdout=subprocess.DEVNULL)
            with open(spectrum) as f:
                text = re.sub(r"(?m)^#TIME\s*:.*$", "#TIME        : 09:%02d" % (10 * n), f.read())
            with open(spectrum, "w") as f:
                f.write(text)
            subprocess.run([tool, "niox", spectrum, "--all", "--thickness", "50", "--record", db],
                           check=True, stdout=subprocess.DEVNULL)
        # Detector and name as a facility's tags might hold them.
        with sqlite3.connect(db) as connection:
            for n, (detector, _) in enumerate(plan):
                connection.execute("UPDATE evaluations SET detector = ?, name = ? WHERE id = ?",
                                   (detector, "week %d & <b>more</b>" % n, n + 1))
        page = os.path.join(work, "qc.html")
        qc = subprocess.run([tool, "qc", db, "--html", page, "--limit", "fwhmMnKa_eV <= 140"],
                            capture_output=True, text=True)
        if qc.returncode != 3 or not os.path.exists(page):
            print("FAIL: qc --html exited %d (expected 3, the limit failed):\n%s"
                  % (qc.returncode, qc.stderr))
            return 1
        with open(page, encoding="utf-8") as f:
            source_text = f.read()
        for outside in ("<script", "src=", "href=", "url(", "@import", "<link"):
            if outside in source_text:
                failures.append("the page holds %r: it must load nothing" % outside)
        url = "file://" + page

        shown = browse(browser, os.path.join(work, "profile-dom"), "--dump-dom", url)
        if shown.returncode != 0:
            failures.append("--dump-dom exited %d: %s" % (shown.returncode, shown.stderr[-2000:]))
        console = [line for line in shown.stderr.splitlines() if "CONSOLE" in line]
        if console:
            failures.append("console messages while loading: " + "; ".join(console))
        dom = Dom()
        dom.feed(shown.stdout)
        if "script" in dom.tags:
            failures.append("a name made a script element")
        expected = {"Detector A&B <i>det</i>": (4, False),
                    "Detector <script>alert(1)</script>": (2, True)}
        got = {s["heading"]: s for s in dom.sections}
        for heading, (count, fails) in expected.items():
            s = got.get(heading)
            if not s:
                failures.append("no section %r among %r" % (heading, list(got)))
                continue
            if s["rows"] != count:
                failures.append("%s: %d table rows, expected %d" % (heading, s["rows"], count))
            marked = [t for t in s["failed"] if t.strip()]
            if fails and not any(t.strip() == "FAIL" for t in marked):
                failures.append("%s: the failing limit is not marked FAIL: %r" % (heading, marked))
            if fails and not any(re.fullmatch(r"1[5-9]\d\.\d", t.strip()) for t in marked):
                failures.append("%s: the failing figure is not marked: %r" % (heading, marked))
            if not fails and marked:
                failures.append("%s: marked as failing: %r" % (heading, marked))

        picture = os.path.join(work, "qc.png")
        shot = browse(browser, os.path.join(work, "profile-shot"), "--screenshot=" + picture,
                      "--window-size=1000,1400", "--hide-scrollbars", url)
        if shot.returncode != 0 or not os.path.exists(picture):
            failures.append("--screenshot failed: " + shot.stderr[-2000:])
        else:
            width, height, step, rows = png_pixels(picture)
            colours = set()
            dark = 0
            for row in rows[::7]:
                for x in range(0, width * step, step * 5):
                    pixel = row[x:x + 3]
                    colours.add(pixel)
                    dark += sum(pixel) < 200
            # Text, the trend's lines and the red FAIL cell: many colours and
            # dark ink, where a blank or failed page has one or two.
            if len(colours) < 20 or dark < 100:
                failures.append("the screenshot looks blank: %d colours, %d dark samples"
                                % (len(colours), dark))
            if os.environ.get("QUELLIX_KEEP_SCREENSHOT"):
                shutil.copy(picture, os.environ["QUELLIX_KEEP_SCREENSHOT"])

        pdf = os.path.join(work, "qc.pdf")
        printed = browse(browser, os.path.join(work, "profile-pdf"), "--print-to-pdf=" + pdf,
                         "--no-pdf-header-footer", url)
        if printed.returncode != 0 or not os.path.exists(pdf):
            failures.append("--print-to-pdf failed: " + printed.stderr[-2000:])
        else:
            info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True)
            size = re.search(r"Page size:\s*([\d.]+) x ([\d.]+) pts", info.stdout)
            pages = re.search(r"Pages:\s*(\d+)", info.stdout)
            # A4 is 595.28 x 841.89 points.
            if not size or abs(float(size.group(1)) - 595.28) > 1 or \
                    abs(float(size.group(2)) - 841.89) > 1:
                failures.append("not printed on A4: " + info.stdout)
            if not pages or int(pages.group(1)) < 1:
                failures.append("no page printed: " + info.stdout)
    for f in failures:
        print("FAIL: " + f)
    print("%d passed, %d failed" % (1 if not failures else 0, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
