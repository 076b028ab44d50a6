"""NiOxResult.results is the tool's `niox --json` object for the same spectrum."""

import json
import math
import os
import re
from pathlib import Path

import numpy as np
import pytest

import quellix
from conftest import EMSA_FIXTURES, EXAMPLES, NIOX_GOOD, NIOX_POOR, TOOL, nothing_left_behind, \
    run_tool

ANALYSES = ("energyResolution", "inverseHoleCount", "fioriPB", "totalPB", "solidAngle")
NON_FINITE = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}


def thickness_of(path):
    return float(re.search(r"^#THICKNESS-nm: *(\S+)", path.read_text(), re.M).group(1))


def in_python(value):
    """The tool's figures as Python holds them: its non-finite texts as floats."""
    if isinstance(value, dict):
        return {k: v if k == "error" else in_python(v) for k, v in value.items()}
    if isinstance(value, list):
        return [in_python(v) for v in value]
    return NON_FINITE.get(value, value) if isinstance(value, str) else value


def tool_object(path, flags, thickness):
    """The tool's object for one file, its figures as Python holds them, and
    its exit status."""
    args = ["niox", path, *flags, "--json"]
    if thickness is not None:
        args += ["--thickness", thickness]
    tool = run_tool(*args, check=False)
    [o] = json.loads(tool.stdout)
    return {k: in_python(v) if k in ANALYSES else v for k, v in o.items()}, tool.returncode


def same(a, b):
    # Text of both: order-sensitive, NaN equal to NaN, 1 apart from 1.0 and "NaN".
    return json.dumps(a) == json.dumps(b)


SELECTIONS = [
    ("all", ["--all"]),
    (["fiori", "hole_count"], ["--fiori", "--hole-count"]),
    (["resolution", "solid-angle"], ["--resolution", "--solid-angle"]),
]
SERIES = sorted((EXAMPLES / "series").glob("line_*.msa"))
FILES = [(NIOX_GOOD, 50.0), (NIOX_POOR, 50.0)] + [(p, thickness_of(p)) for p in SERIES] + \
    [(p, 50.0) for p in EMSA_FIXTURES[:2]]


@pytest.mark.parametrize("analyses, flags", SELECTIONS, ids=["all", "fiori+hole", "res+solid"])
@pytest.mark.parametrize("path, thickness", FILES, ids=[p.name for p, _ in FILES])
def test_results_are_the_tools_json_object(path, thickness, analyses, flags):
    expected, status = tool_object(path, flags, thickness)
    try:
        result = quellix.niox(quellix.load(path), analyses, thickness_nm=thickness)
    except quellix.ScriptError as e:
        assert status == 1 and expected == {"file": str(path), "error": str(e)}
        return
    assert status == 0
    assert result.results["file"] == str(path)
    assert same(result.results, expected)
    assert [k for k in result.results if k in ANALYSES] == [k for k in expected if k in ANALYSES]


def test_results_without_thickness_and_an_image_file_keep_the_tools_file(tmp_path):
    good = quellix.load(NIOX_GOOD)
    good.save(tmp_path / "good.json")
    loaded = quellix.load(tmp_path / "good.json")
    expected, _ = tool_object(tmp_path / "good.json", ["--total"], None)
    assert same(quellix.niox(loaded, ["total"]).results, expected)
    assert expected["file"] == str(tmp_path / "good.json")


def good_spectrum():
    good = quellix.load(NIOX_GOOD)
    return quellix.Spectrum(good.data.copy(), good.axes, "built", good.intensity_units, good.tags)


def no_background():
    s = good_spectrum()
    channel = np.arange(s.data.size)
    s.data = np.where((channel > 735) & (channel < 760), s.data, 0).astype(s.data.dtype)
    return s


# Spectra built in Python, with no file: the numbers of a good one, an empty
# one (NaN everywhere), a Ni K peak on nothing (infinite ratios), and one
# without the solid angle's tags (its case text).
BUILT = {
    "good": good_spectrum,
    "all zero": lambda: quellix.Spectrum(np.zeros(2048), [quellix.Axis(2048, 0.0, 0.01, "keV")]),
    "no background": no_background,
    "no tags": lambda: quellix.Spectrum(good_spectrum().data, good_spectrum().axes),
}


@pytest.mark.parametrize("case", BUILT)
def test_a_spectrum_built_in_python_gives_the_tools_results_with_file_none(case, tmp_path):
    spectrum = BUILT[case]()
    assert spectrum.path is None
    spectrum.save(tmp_path / "s.json")
    expected, status = tool_object(tmp_path / "s.json", ["--all"], 50)
    assert status == 0
    results = quellix.niox(spectrum, "all", thickness_nm=50).results
    assert results["file"] is None
    assert same(results, {**expected, "file": None})


@pytest.mark.parametrize("case, analysis, figure, check", [
    ("all zero", "fioriPB", "value", math.isnan),
    ("all zero", "energyResolution", "sigma_eV", math.isnan),
    ("no background", "totalPB", "value", lambda x: x == math.inf),
    ("no tags", "solidAngle", "error", lambda x: "Live time" in x),
])
def test_non_finite_figures_are_floats_and_cases_are_text(case, analysis, figure, check):
    value = quellix.niox(BUILT[case](), "all", thickness_nm=50).results[analysis][figure]
    assert isinstance(value, float if figure != "error" else str) and check(value)


def test_results_belong_to_the_packages_own_module_only():
    package_module = quellix._native.default_module_path()
    tool_module = str(Path(TOOL).parent / "libDMQuellix.so")
    assert os.path.realpath(package_module) != os.path.realpath(tool_module)
    quellix.session().close()
    for module, own in [(tool_module, False), (package_module, True)]:
        with quellix.Session(module):
            result = quellix.niox(quellix.load(NIOX_GOOD), ["total"])
            assert result.report.startswith("Results from niox_good")
            assert (result.results is not None) == own


@pytest.mark.parametrize("analyses", ["all", ["resolution"]])
def test_a_script_error_gives_no_results_and_leaves_nothing(analyses):
    good = quellix.load(NIOX_GOOD)
    in_nm = quellix.Spectrum(good.data, [good.axes[0]._replace(units="nm")], tags=good.tags)
    with nothing_left_behind():
        with pytest.raises(quellix.ScriptError, match="energy axis in 'nm'"):
            quellix.niox(in_nm, analyses, thickness_nm=50)


def test_a_spectrum_path_that_is_not_a_path_is_refused():
    good = quellix.load(NIOX_GOOD)
    good.path = 3
    with pytest.raises(TypeError, match="Spectrum.path"):
        quellix.niox(good, ["total"])


@pytest.mark.parametrize("line, replacement, acquired, note", [
    ("#DATE        : 14-MAR-2024", "#DATE        : 31-FEB-2024", None,
     "the acquisition date 2/31/2024 (month/day/year) is not a calendar date"),
    ("#TIME        : 10:15", "#TIME        : ", None, "the start time (#TIME) is empty"),
    ("#DATE        : 14-MAR-2024", "#DATE        : 14-MAR-24", "2024-03-14T10:15:00",
     "has a two-digit year, read as 2024"),
], ids=["feb-31", "blank-time", "two-digit-year"])
def test_doubtful_dates_give_the_tools_acquired_and_a_note(tmp_path, capsys, line, replacement,
                                                           acquired, note):
    path = tmp_path / "dated.msa"
    path.write_text(NIOX_GOOD.read_text().replace(line, replacement))
    result = quellix.niox(quellix.load(path), "fiori")
    assert result.results["acquired"] == acquired
    err = capsys.readouterr().err
    assert f"note: {path}: " in err and note in err
    tool = run_tool("niox", path, "--fiori", "--json")
    assert json.loads(tool.stdout)[0]["acquired"] == acquired
    assert note in tool.stderr
