"""The script functions from Python give the tool's results."""

import json
import logging
import re

import numpy as np
import pytest

import quellix
from conftest import EMSA_FIXTURES, NIOX_GOOD, NIOX_POOR, run_tool

# The processing history stamps the local time of the call, and the tool
# and the package run in different seconds; the tool's indented JSON puts
# it over several lines.
_TIME = re.compile(r'("Time":\s*\{\s*"type":\s*"string",\s*"value":\s*)"[^"]*"')


def without_time(text):
    return _TIME.sub(r'\1""', text)


@pytest.mark.parametrize("kind, name, resolution", [
    (1, "first-derivative", None), (2, "second-derivative", None),
    (3, "fixed-tophat", 130.0), (4, "variable-tophat", 175.0),
])
@pytest.mark.parametrize("path", [NIOX_GOOD, EMSA_FIXTURES[0]], ids=lambda p: p.name)
def test_filter_gives_the_tools_image(path, kind, name, resolution, tmp_path):
    args = ["filter", path, "--type", name]
    if resolution is not None:
        args += ["--resolution", resolution]
    expected = without_time(run_tool(*args).stdout)
    for k in (kind, name):
        quellix.filter(quellix.load(path), k, resolution_eV=resolution).save(tmp_path / "f.json")
        assert without_time((tmp_path / "f.json").read_text()) == expected


def test_filter_leaves_its_input_as_it_was(good):
    tags = json.dumps(good.tags, default=str)
    data = good.data.copy()
    quellix.filter(good, 3, resolution_eV=130)
    assert json.dumps(good.tags, default=str) == tags
    np.testing.assert_array_equal(good.data, data)


@pytest.mark.parametrize("analyses, flags", [
    ("all", ["--all"]),
    (["resolution"], ["--resolution"]),
    (("fiori", "total", "hole_count"), ["--fiori", "--total", "--hole-count"]),
])
@pytest.mark.parametrize("path", [NIOX_GOOD, NIOX_POOR] + EMSA_FIXTURES[:2],
                         ids=lambda p: p.name)
def test_niox_gives_the_tools_report_and_fit(path, analyses, flags, tmp_path):
    tool = run_tool("niox", path, *flags, "--thickness", 50, check=False)
    try:
        result = quellix.niox(quellix.load(path), analyses, thickness_nm=50)
    except quellix.ScriptError as e:
        assert tool.returncode == 1 and f"error: {e}\n" in tool.stderr
        assert e.report == tool.stdout
        return
    assert tool.returncode == 0
    assert result.report == tool.stdout
    if "--resolution" in flags or "--all" in flags:
        run_tool("niox", path, *flags, "--thickness", 50, "--fit", tmp_path / "tool.json")
        result.fit.save(tmp_path / "py.json")
        assert (tmp_path / "py.json").read_text() == (tmp_path / "tool.json").read_text()
    else:
        assert result.fit is None


def test_niox_reads_the_first_row_of_a_line_profile_as_the_tool_does(tmp_path):
    good = quellix.load(NIOX_GOOD)
    profile = quellix.Spectrum(np.stack([good.data, good.data[::-1]]),
                               [quellix.Axis(2, 0.0, 5.0, "nm"), good.axes[0]],
                               name="profile", intensity_units="Counts", tags=good.tags)
    profile.save(tmp_path / "profile.json")
    assert (quellix.niox(profile, thickness_nm=50).report ==
            run_tool("niox", tmp_path / "profile.json", "--all", "--thickness", 50).stdout)


def test_version_memory_and_functions_are_the_tools():
    assert quellix.version() + "\n" == run_tool("version").stdout
    # Total physical memory and total committable do not change between calls.
    for selector in (2, 4):
        assert f"{quellix.memory(selector):.3f}\n" == run_tool("memory", selector).stdout
    assert "".join(f + "\n" for f in quellix.session().functions()) == \
        run_tool("functions").stdout


def test_results_lines_reach_the_sink_and_the_diagnostic_line_the_log(capfd, caplog, tmp_path):
    (tmp_path / "s_1.msa").write_bytes(NIOX_GOOD.read_bytes())
    with caplog.at_level(logging.DEBUG, logger="quellix"):
        profile = quellix.read_series(tmp_path, "s_", "msa", 1, 2, 1.0, "nm")
    out, err = capfd.readouterr()
    assert out == "" and "nPerfectLine" not in err
    # The five-column file's line counts, one record.
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("quellix", logging.DEBUG, "nPerfectLine: 409, nExtraMod: 3")]
    caplog.clear()
    quellix.read_series(tmp_path, "s_", "msa", 1, 2, 1.0, "nm")
    assert caplog.records == [] and "nPerfectLine" not in "".join(capfd.readouterr())
    missing = tmp_path / "s_2.msa"
    assert f"FAIL : Unable to open {missing}!" in err
    np.testing.assert_array_equal(profile.data[1], profile.data[0])

    lines = []
    quellix.session().close()  # the sink belongs to a session: open one that collects
    with quellix.Session(result_sink=lines.append):
        quellix.read_series(tmp_path, "s_", "msa", 1, 2, 1.0, "nm")
    assert any(f"FAIL : Unable to open {missing}!" in line for line in lines)
    out, err = capfd.readouterr()
    assert out == "" and "FAIL" not in err
