"""A NiOx result in a notebook: its figures as an HTML table, the Ni K plot
as the tool draws it."""

import html
import re

import numpy as np
import pytest

import quellix
from conftest import NIOX_GOOD, NIOX_POOR, run_tool


@pytest.mark.parametrize("path, analyses, flags", [
    (NIOX_GOOD, "all", ["--all", "--thickness", "50"]),
    (NIOX_POOR, ["hole-count", "fiori"], ["--hole-count", "--fiori"]),
])
def test_the_plot_is_the_tools(tmp_path, path, analyses, flags):
    result = quellix.niox(quellix.load(path), analyses, thickness_nm=50)
    run_tool("niox", path, *flags, "--plot", tmp_path / "tool.svg")
    plot = result.plot()
    assert plot._repr_svg_() == (tmp_path / "tool.svg").read_text()
    plot.save(tmp_path / "python.svg")
    assert (tmp_path / "python.svg").read_bytes() == (tmp_path / "tool.svg").read_bytes()
    assert [p.name for p in tmp_path.iterdir()].count("python.svg") == 1
    assert len(list(tmp_path.iterdir())) == 2  # no temporary file left


def test_a_plot_that_cannot_be_drawn_or_saved_says_so(tmp_path):
    below = quellix.Spectrum(np.ones(100, np.float32), axes=[quellix.Axis(100, 0.0, 0.01, "keV")],
                             tags={})
    with pytest.raises(ValueError, match="6"):
        quellix.NiOxResult("", None, None, below).plot()
    plot = quellix.niox(quellix.load(NIOX_GOOD), "hole-count").plot()
    (tmp_path / "old.svg").write_text("old")
    with pytest.raises(OSError):
        plot.save(tmp_path / "missing" / "x.svg")
    with pytest.raises(IsADirectoryError):
        plot.save(tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.svg"]


def test_the_html_table_holds_every_figure_escaped():
    spectrum = quellix.load(NIOX_GOOD)
    spectrum.name = "<b>Ni & Mo</b>"
    result = quellix.niox(spectrum, "all", thickness_nm=50)
    table = result._repr_html_()
    assert "<b>" not in table and html.escape("<b>Ni & Mo</b>") in table
    cells = re.findall(r"<tr><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td></tr>", table)
    figures = {(a, f): v for a, f, v in cells}
    assert figures[("Energy resolution", "fwhmNiKaMeasured_eV")] == \
        f"{result.results['energyResolution']['fwhmNiKaMeasured_eV']:.6g}"
    assert figures[("Solid angle", "tilt_deg")] == "15, 0"
    assert figures[("Calibration", "peaks[2].line")] == "Mo Ka"
    assert figures[("Inverse hole count", "niK.net")] == "449527"
    leaves = sum(1 for a in result.results.values() if isinstance(a, dict) for _ in _leaves(a))
    assert len(cells) == leaves


def _leaves(value):
    if isinstance(value, dict):
        for v in value.values():
            yield from _leaves(v)
    elif isinstance(value, list) and value and isinstance(value[0], dict):
        for v in value:
            yield from _leaves(v)
    else:
        yield value
