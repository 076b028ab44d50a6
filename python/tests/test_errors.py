"""Script errors, refused arguments and failed host operations: each raises
as documented and leaves nothing behind in the host."""

import numpy as np
import pytest

import quellix
from conftest import EXAMPLES, NIOX_GOOD, nothing_left_behind, run_tool

SERIES = (EXAMPLES / "series", "line_", "msa", 1, 5, 20.0, "nm")


def good():
    return quellix.load(NIOX_GOOD)


def refused_by_the_reader(folder):
    path = folder / "half.msa"
    path.write_text("#FORMAT      : EMSA/MAS Spectral Data File\n#NPOINTS     : 2048.5\n"
                    "#NCOLUMNS    : 1\n#SPECTRUM    :\n1\n#ENDOFDATA   :\n")
    return path


# Each case, given a scratch folder: the call, and the tool's command line for
# the same script error.
SCRIPT_ERRORS = {
    "file the reader refuses": lambda d: (lambda: quellix.read_emsa(refused_by_the_reader(d)),
                                          ["import", d / "half.msa"]),
    "filter type 5": lambda d: (lambda: quellix.filter(good(), 5),
                                ["filter", NIOX_GOOD, "--type", "5"]),
    "filter type -1": lambda d: (lambda: quellix.filter(good(), -1),
                                 ["filter", NIOX_GOOD, "--type", "-1"]),
    "top-hat without resolution": lambda d: (lambda: quellix.filter(good(), "fixed-tophat"),
                                             ["filter", NIOX_GOOD, "--type", "3"]),
    "series backwards": lambda d: (lambda: quellix.read_series(*SERIES[:3], 5, 1, *SERIES[5:]),
                                   ["profile", *SERIES[:3], 5, 1, *SERIES[5:]]),
}


@pytest.mark.parametrize("case", SCRIPT_ERRORS)
def test_a_script_error_is_a_ScriptError_with_the_modules_message(case, tmp_path):
    call, tool_args = SCRIPT_ERRORS[case](tmp_path)
    with nothing_left_behind():
        with pytest.raises(quellix.ScriptError) as raised:
            call()
    assert isinstance(raised.value, RuntimeError) and str(raised.value)
    tool = run_tool(*tool_args, check=False)
    assert tool.returncode == 1
    assert f"error: {raised.value}\n" in tool.stderr


REFUSED = [
    (lambda s: quellix.filter(s, "median"), ValueError, "unknown filter 'median'"),
    (lambda s: quellix.filter(s, 1.0), TypeError, "whole number"),
    (lambda s: quellix.filter(s, True), TypeError, "whole number"),
    (lambda s: quellix.filter(s, 2**32), ValueError, "outside"),
    (lambda s: quellix.filter(s, 3, resolution_eV="130"), TypeError, "resolution_eV"),
    (lambda s: quellix.filter(str(NIOX_GOOD), 1), TypeError, "quellix.Spectrum"),
    (lambda s: quellix.niox(s), ValueError, "thickness_nm"),
    (lambda s: quellix.niox(s, ["solid_angle"]), ValueError, "thickness_nm"),
    (lambda s: quellix.niox(s, ["fwhm"]), ValueError, "unknown analysis 'fwhm'"),
    (lambda s: quellix.niox(s, 3), TypeError, "analyses"),
    (lambda s: quellix.niox(s, [], thickness_nm=50), ValueError, "no analysis selected"),
    (lambda s: quellix.niox(s, thickness_nm="50"), TypeError, "thickness_nm"),
    (lambda s: quellix.read_emsa(3), TypeError, "path"),
    (lambda s: quellix.read_emsa("/nonexistent/x.msa"), FileNotFoundError, "/nonexistent/x.msa"),
    (lambda s: quellix.read_emsa(EXAMPLES), IsADirectoryError, "examples"),
    (lambda s: quellix.read_series(*SERIES[:3], 2**31, 5, *SERIES[5:]), ValueError, "first"),
    (lambda s: quellix.read_series(*SERIES[:5], "20", "nm"), TypeError, "step"),
    (lambda s: quellix.read_series(*SERIES[:6], None), TypeError, "unit"),
    (lambda s: quellix.load("spectrum.png"), ValueError, "spectrum.png"),
    (lambda s: s.save("out.png"), ValueError, "out.png"),
    (lambda s: quellix.memory(-1), ValueError, "selector"),
    # A NUL would cut the text where C reads it: another file, another series.
    (lambda s: quellix.read_series(SERIES[0], "line_\x00", *SERIES[2:]), ValueError, "prefix.*NUL"),
    (lambda s: quellix.read_series(b"/tmp\x00/x", *SERIES[1:]), ValueError, "folder.*NUL"),
    (lambda s: quellix.read_series(*SERIES[:2], "msa\x00", *SERIES[3:]), ValueError,
     "extension.*NUL"),
    (lambda s: quellix.read_series(*SERIES[:6], "n\x00m"), ValueError, "unit.*NUL"),
    (lambda s: quellix.read_emsa(str(NIOX_GOOD) + "\x00.txt"), ValueError, "path.*NUL"),
    (lambda s: quellix.load(b"/nonexistent\x00.json"), ValueError, "path.*NUL"),
    (lambda s: s.save("/nonexistent-quellix/a\x00b.json"), ValueError, "path.*NUL"),
    (lambda s: setattr(s, "name", "a\x00b") or quellix.filter(s, 1), ValueError, "name.*NUL"),
    (lambda s: setattr(s, "intensity_units", "\x00") or s.save("/nonexistent-quellix/s.json"),
     ValueError, "intensity_units.*NUL"),
    (lambda s: s.tags.update({"Note": "a\x00b"}) or quellix.niox(s, thickness_nm=50),
     ValueError, "Note.*NUL"),
    (lambda s: s.tags.update({"N\x00te": "ab"}) or quellix.niox(s, thickness_nm=50),
     ValueError, "NUL"),
    (lambda s: setattr(s, "data", s.data.astype(np.int64)) or quellix.filter(s, 1),
     TypeError, "int64"),
]


@pytest.mark.parametrize("call, error, words", REFUSED)
def test_a_wrong_argument_is_refused_before_the_module_sees_it(call, error, words):
    spectrum = good()
    with nothing_left_behind() as host:
        host._native.reset_operation_count()
        with pytest.raises(error, match=words):
            call(spectrum)
        assert host._native.operation_count == 0


@pytest.mark.parametrize("content, error, words", [
    (None, FileNotFoundError, "missing.json"),
    ('{"name": 3}', ValueError, "bad.json: name: expected text"),
    (b"DM but not really", ValueError, "bad.dm4"),
])
def test_an_unreadable_image_file_is_named(content, error, words, tmp_path):
    name = "missing.json" if content is None else "bad.dm4" if isinstance(content, bytes) \
        else "bad.json"
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path.write_text(content)
    with pytest.raises(error, match=words):
        quellix.load(path)


def test_an_unwritable_file_is_an_OSError_naming_it(tmp_path):
    with pytest.raises(OSError, match="nowhere"):
        good().save(tmp_path / "nowhere" / "s.json")


CALLS = {
    "read_emsa": lambda: quellix.read_emsa(NIOX_GOOD),
    "read_series": lambda: quellix.read_series(*SERIES),
    "filter": lambda: quellix.filter(good(), 4, resolution_eV=130),
    "niox": lambda: quellix.niox(good(), "all", thickness_nm=50),
    "version": quellix.version,
}


@pytest.mark.parametrize("name", CALLS)
def test_every_failed_host_operation_is_a_ScriptError_and_leaves_nothing(name):
    call = CALLS[name]
    host = quellix.session()._native
    expected = call()
    host.reset_operation_count()
    call()
    operations = host.operation_count
    assert operations > 0
    for k in range(1, operations + 1):
        with nothing_left_behind():
            host.reset_operation_count()
            host.fail_operation(k)
            with pytest.raises(quellix.ScriptError, match=f"injected failure of .*operation {k}"):
                call()
            host.fail_operation(0)
    again = call()
    if name == "niox":
        assert again.report == expected.report
    elif name != "version":
        np.testing.assert_array_equal(again.data, expected.data)


def test_a_raising_result_sink_raises_after_the_call_and_leaves_nothing(tmp_path):
    def sink(text):
        raise KeyError(text)

    quellix.session().close()
    with quellix.Session(result_sink=sink):
        with nothing_left_behind():
            with pytest.raises(KeyError, match="Unable to open"):
                quellix.read_series(EXAMPLES / "series", "line_", "msa", 5, 6, 1.0, "nm")


def test_one_session_at_a_time_and_a_missing_module_is_named():
    quellix.session()
    with pytest.raises(RuntimeError, match="close it first"):
        quellix.Session()
    quellix.session().close()
    with pytest.raises(RuntimeError, match="/nonexistent/libDMQuellix.so"):
        quellix.Session("/nonexistent/libDMQuellix.so")
    assert quellix.version()  # the default session opens again
