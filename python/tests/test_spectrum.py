"""Spectra in Python: what the import gives, built from numpy, and the
image files, against the tool's."""

import json
import math

import numpy as np
import pytest

import quellix
from conftest import EMSA_FIXTURES, EXAMPLES, NIOX_GOOD, json_data, run_tool, tool_json

IMPORTED = EMSA_FIXTURES + [NIOX_GOOD]


def tag_values(group):
    """The Python values of an image JSON tag group, types left out."""
    def value(tag):
        kind, v = tag["type"], tag["value"]
        if kind == "group":
            return tag_values(v)
        if kind == "list":
            return [value(e) for e in v]
        if kind in ("double", "float"):
            return float(v)
        return v
    return {name: value(tag) for name, tag in group.items()}


def same_values(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(
            same_values(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(map(same_values, a, b))
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b and isinstance(b, str) == isinstance(a, str)


@pytest.mark.parametrize("path", IMPORTED, ids=lambda p: p.name)
def test_import_gives_the_tools_data_axes_and_tags(path, tmp_path):
    spectrum = quellix.read_emsa(path)
    image = tool_json("import", path)
    assert spectrum.name == image["name"]
    assert spectrum.intensity_units == image["intensityUnit"]
    np.testing.assert_array_equal(spectrum.data, json_data(image))
    assert spectrum.data.dtype == np.float32
    assert spectrum.axes == [quellix.Axis(d["size"], d["origin"], d["scale"], d["unit"])
                             for d in reversed(image["dimensions"])]
    assert same_values(spectrum.tags, tag_values(image["tags"]))
    # Written back, the spectrum is the tool's file to the byte: types too.
    spectrum.save(tmp_path / "s.json")
    assert (tmp_path / "s.json").read_text() == run_tool("import", path).stdout


def test_series_is_the_tools_line_profile_with_positions_first(tmp_path):
    args = (EXAMPLES / "series", "line_", "msa", 1, 5, 20.0, "nm")
    profile = quellix.read_series(*args)
    assert profile.data.shape == (5, profile.axes[1].size)
    assert profile.axes[0] == quellix.Axis(5, 0.0, 20.0, "nm")
    np.testing.assert_array_equal(profile.data[2], quellix.read_emsa(args[0] / "line_3.msa").data)
    profile.save(tmp_path / "p.json")
    assert (tmp_path / "p.json").read_text() == run_tool("profile", *args).stdout


@pytest.mark.parametrize("ext", ["csv", "dm3", "dm4"])
def test_saved_files_equal_the_tools(ext, tmp_path):
    quellix.load(NIOX_GOOD).save(tmp_path / f"py.{ext}")
    run_tool("import", NIOX_GOOD, "-o", tmp_path / f"tool.{ext}")
    assert (tmp_path / f"py.{ext}").read_bytes() == (tmp_path / f"tool.{ext}").read_bytes()


# A tag of every type, as Python holds it.
EVERY_TAG = {
    "text": "Ni Kα", "double": 0.1, "nan": math.nan, "inf": -math.inf, "long": -(2**31),
    "long8": np.int64(2**31), "ulong8": np.uint64(2**63), "bool": True, "float": np.float32(0.1),
    "short": np.int16(-3), "ushort": np.uint16(65535), "ulong": np.uint32(2**32 - 1),
    "char": np.int8(-128), "octet": np.uint8(255),
    "group": {"z": 1, "a": {"deep": "x"}}, "list": [{"Label": "a"}, 2.5, "b"],
    "struct": (np.int16(1), 2.0, np.float32(3)), "array": np.array([1, 2, 3], dtype=np.int32),
    "empty group": {}, "empty list": [],
}


@pytest.mark.parametrize("ext", ["json", "dm4"])
def test_spectrum_from_numpy_reads_back_with_its_types(ext, tmp_path):
    data = np.arange(24, dtype=np.int16).reshape(2, 3, 4)
    axes = [(2, 1.5, 2.0, "nm"), (3, 0.0, 1.0, ""), (4, -0.25, 0.5, "keV")]
    spectrum = quellix.Spectrum(data, axes, name="made", intensity_units="Counts", tags=EVERY_TAG)
    spectrum.save(tmp_path / f"s.{ext}")
    back = quellix.load(tmp_path / f"s.{ext}")
    assert (back.name, back.intensity_units, back.axes) == ("made", "Counts", spectrum.axes)
    np.testing.assert_array_equal(back.data, data)
    assert back.data.dtype == np.int16

    def check(a, b):
        assert type(a) is type(b), (a, b)
        if isinstance(a, dict):
            assert list(a) == list(b)
            for k in a:
                check(a[k], b[k])
        elif isinstance(a, (list, tuple)):
            assert len(a) == len(b)
            for x, y in zip(a, b):
                check(x, y)
        elif isinstance(a, np.ndarray):
            assert a.dtype == b.dtype
            np.testing.assert_array_equal(a, b)
        elif isinstance(a, float) and math.isnan(a):
            assert math.isnan(b)
        else:
            assert a == b

    check(spectrum.tags, back.tags)


@pytest.mark.parametrize("value, kind", [
    (2**31 - 1, "long"), (-(2**31) - 1, "long8"), (2**63 - 1, "long8"), (2**63, "ulong8"),
    (False, "bool"), (np.bool_(True), "bool"), (1.0, "double"), (np.float64(1), "double"),
    (np.int32(1), "long"), ((), "struct"), (np.array([], dtype=np.int8), "array"),
])
def test_python_values_take_the_tag_type_of_the_image_files(value, kind, tmp_path):
    quellix.Spectrum(np.zeros(1), tags={"t": value}).save(tmp_path / "s.json")
    assert json.loads((tmp_path / "s.json").read_text())["tags"]["t"]["type"] == kind


@pytest.mark.parametrize("kwargs, error, words", [
    ({"data": np.zeros(3, dtype=np.int64)}, TypeError, "dtype int64"),
    ({"data": np.zeros((2, 0))}, ValueError, "no channels"),
    ({"data": 1.0}, ValueError, "no channels"),
    ({"data": np.zeros(3), "axes": [(4, 0, 1, "eV")]}, ValueError, "size 4"),
    ({"data": np.zeros(3), "axes": [(3, "0", 1, "eV")]}, TypeError, "offset"),
    ({"data": np.zeros(3), "axes": []}, ValueError, "0 axes"),
    ({"data": np.zeros(3), "name": 5}, TypeError, "name"),
    ({"data": np.zeros(3), "tags": [1]}, TypeError, "tags must be a dict"),
])
def test_a_spectrum_that_cannot_be_an_image_is_refused(kwargs, error, words):
    with pytest.raises(error, match=words):
        quellix.Spectrum(**kwargs)


@pytest.mark.parametrize("tags, error, words", [
    ({"a": {"b": {1, 2}}}, TypeError, "tag a:b: a set"),
    ({"a": [2**64]}, ValueError, r"tag a\[0\]: .* 8 bytes"),
    ({"a": {3: "x"}}, TypeError, "name 3"),
    ({"a": np.zeros((2, 2))}, ValueError, "1-D"),
    ({"a": np.zeros(2, dtype=complex)}, TypeError, "complex"),
])
def test_a_tag_that_cannot_be_stored_is_named(tags, error, words, tmp_path):
    spectrum = quellix.Spectrum(np.zeros(3), tags=tags)
    with pytest.raises(error, match=words):
        spectrum.save(tmp_path / "s.json")
    assert not (tmp_path / "s.json").exists()
