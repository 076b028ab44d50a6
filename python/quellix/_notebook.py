"""A NiOx result as a notebook shows it: its figures as an HTML table, and
the Ni K plot as SVG."""

from __future__ import annotations

import html
import os
import secrets
from typing import Any, Iterator, Optional, Tuple

from . import _native
from ._spectrum import Spectrum, c_path

# The analyses of the results as data, in the report's order, with the
# names a reader knows them by.
ANALYSIS_NAMES = {"energyResolution": "Energy resolution", "inverseHoleCount": "Inverse hole count",
                  "fioriPB": "Fiori P/B", "totalPB": "Total P/B", "solidAngle": "Solid angle",
                  "calibration": "Calibration", "lowEnergy": "Low energy"}


class Plot:
    """An SVG picture: shown by a notebook (`_repr_svg_`), written by `save`."""

    def __init__(self, svg: str) -> None:
        self.svg = svg

    def _repr_svg_(self) -> str:
        """The SVG text, as a notebook shows it."""
        return self.svg

    def save(self, path: "os.PathLike[str] | str | bytes") -> None:
        """Writes the SVG file whole or not at all: a temporary file beside the
        target, renamed over it once complete."""
        target = os.fsdecode(c_path(path))
        folder, name = os.path.split(os.path.abspath(target))
        # Created as any new file is (the umask's mode), not mkstemp's 0600.
        temporary = os.path.join(folder, f".{name}.{os.getpid()}.{secrets.token_hex(4)}.tmp")
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as out:
                out.write(self.svg)
                out.flush()
                os.fsync(out.fileno())
            os.replace(temporary, target)
        except BaseException:
            os.unlink(temporary)
            raise

    def __repr__(self) -> str:
        return f"<quellix.Plot {len(self.svg)} characters of SVG>"


def ni_k_plot(spectrum: Spectrum, fit: Optional[Spectrum]) -> Plot:
    """The tool's niox --plot picture of `spectrum`, with `fit` drawn over it."""
    return Plot(_native.plot_ni_k(spectrum._raw(), None if fit is None else fit._raw()))


def _text(value: Any) -> str:
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, float):
        return f"{value:.6g}"
    if isinstance(value, list):
        return ", ".join(_text(v) for v in value)
    return str(value)


def _rows(value: Any, prefix: str = "") -> Iterator[Tuple[str, str]]:
    """(figure, value) of an analysis, nested groups named with dots; a list
    of groups (the calibration's peaks) by their position."""
    if isinstance(value, dict):
        for key, item in value.items():
            yield from _rows(item, f"{prefix}.{key}" if prefix else key)
    elif isinstance(value, list) and value and all(isinstance(v, dict) for v in value):
        for i, item in enumerate(value):
            yield from _rows(item, f"{prefix}[{i}]")
    else:
        yield prefix, _text(value)


def results_html(results: Optional[dict], report: str) -> str:
    """The results' figures as an HTML table, one row per figure under its
    analysis, every text escaped; the report as text when there are no
    results (a module other than the package's own)."""
    e = html.escape
    if results is None:
        return f"<pre>{e(report)}</pre>"
    head = " · ".join(e(_text(results[k])) for k in ("name", "file", "acquired")
                      if results.get(k) is not None)
    parts = [f"<table class=\"quellix-niox\"><caption>NiOx: {head}</caption>",
             "<tr><th>Analysis</th><th>Figure</th><th>Value</th></tr>"]
    for key, analysis in results.items():
        if not isinstance(analysis, dict):
            continue
        title = ANALYSIS_NAMES.get(key, key)
        for figure, text in _rows(analysis):
            parts.append(f"<tr><td>{e(title)}</td><td>{e(figure)}</td><td>{e(text)}</td></tr>")
    parts.append("</table>")
    return "\n".join(parts)
