"""hs.load(path, reader=quellix.hyperspy): HyperSpy's own loading through the
package, with a signal of the file's kind and the metadata the file gives,
field by field against HyperSpy's own readers."""

import os
import re

import numpy as np
import pytest

import quellix
from conftest import FIXTURES, NIOX_GOOD

hs = pytest.importorskip("hyperspy.api")
qh = pytest.importorskip("quellix.hyperspy")

EMSA = FIXTURES / "emsa"
DM = FIXTURES / "dm"

SHARED = [f"dm/{n}" for n in (
    "cl_linescan_67x1336.dm4", "eds_spectrum_uint32.dm3", "eels_spectrum_350ev.dm3",
    "eels_spectrum_350ev.dm4", "eels_spectrum_minus100ev.dm3", "image_float32_128x64.dm3",
    "image_float32_128x64.dm4", "lineprofile_3x2_nionswift.dm3", "lineprofile_3x2_nionswift.dm4",
    "two_images_haadf_plot.dm3")] + [f"emsa/{n}" for n in (
    "bruker_esprit_kev_4col.msa", "dtsa2_stem_long_sample_line.msa",
    "eels_lowloss_crlf_textdate.msa", "eelsdb_xy_tab_in_keyword.msa", "emmff_table1_els_xy.msa",
    "emmff_table2_eds_y_5col.msa", "hyperspy08_resaved_scrambled_order.msa",
    "iso22029_2022_unpadded_els_xy.msa", "nistmonte_cr_only_4col.msa",
    "oxford_inca_eds_xy_kev.msa", "pixl_xrf_no_calibration.msa", "tescan_tima_5col.msa")]


def needs_shared_fixtures():
    """Skips without ../shared/fixtures; in CI, where every test must run, fails."""
    if not FIXTURES.is_dir():
        if os.environ.get("CI"):
            pytest.fail(f"{FIXTURES} missing: CI runs every test that reads the shared fixtures")
        pytest.skip(f"{FIXTURES} missing")


def reader_metadata(path) -> dict:
    """The metadata the reader gives HyperSpy, before its signal classes add
    their defaults."""
    signal_dict, = qh.file_reader(str(path))
    return signal_dict["metadata"]


def leaves(tree, prefix=""):
    for key, value in tree.items():
        if isinstance(value, dict):
            yield from leaves(value, f"{prefix}{key}.")
        else:
            yield f"{prefix}{key}", value


def test_the_shared_fixture_list_is_the_folders():
    needs_shared_fixtures()
    present = sorted(f"{p.parent.name}/{p.name}" for p in FIXTURES.glob("*/*")
                     if p.suffix != ".md")
    assert present == sorted(SHARED)


def test_hs_load_with_the_reader_is_to_signal_of_quellix_load():
    signal = hs.load(NIOX_GOOD, reader=qh)
    ours = qh.to_signal(quellix.load(NIOX_GOOD))
    assert type(signal) is type(ours) is hs.signals.EDSTEMSpectrum
    np.testing.assert_array_equal(signal.data, ours.data)
    assert signal.metadata.General.FileIO.Number_0.io_plugin == "quellix.hyperspy"
    assert signal.tmp_parameters.filename == "niox_good"


def test_the_reader_takes_every_format_the_package_loads(tmp_path):
    spectrum = quellix.load(NIOX_GOOD)
    for ext in ("json", "dm3", "dm4"):
        spectrum.save(tmp_path / f"s.{ext}")
        signal = hs.load(tmp_path / f"s.{ext}", reader=qh)
        assert isinstance(signal, hs.signals.EDSTEMSpectrum), ext
        np.testing.assert_array_equal(signal.data, spectrum.data)
        assert signal.metadata.Acquisition_instrument.TEM.beam_energy == 200.0, ext
    # HyperSpy's own options still apply.
    assert isinstance(hs.load(NIOX_GOOD, reader=qh, signal_type="EDS_SEM"),
                      hs.signals.EDSSEMSpectrum)
    with pytest.raises(TypeError, match="without options"):
        hs.load(NIOX_GOOD, reader=qh, encoding="latin-1")


def emsa_with(tmp_path, source, **keywords):
    """A copy of an EMSA/MAS file with some keywords' values replaced."""
    text = source.read_text(encoding="latin-1")
    for keyword, value in keywords.items():
        text, n = re.subn(rf"^#{keyword}( *-?\w*)?\s*:.*$", f"#{keyword:<12}: {value}", text,
                          flags=re.M)
        assert n == 1, keyword
    path = tmp_path / f"{source.stem}.msa"
    path.write_text(text, encoding="latin-1")
    return path


@pytest.mark.parametrize("signal_type, kv, cls", [
    ("EDS_SEM", 30, "EDSSEMSpectrum"),  # the usual SEM condition
    ("EDS_SEM", 200, "EDSSEMSpectrum"),
    ("EDS_TEM", 10, "EDSTEMSpectrum"),
    ("EDS", 30, "EDSTEMSpectrum"),      # no microscope said: by the voltage
    ("EDS", 20, "EDSSEMSpectrum"),
    ("ELS", 20, "EELSSpectrum"),
])
def test_the_class_follows_the_files_signal_type(tmp_path, signal_type, kv, cls):
    needs_shared_fixtures()
    path = emsa_with(tmp_path, EMSA / "hyperspy08_resaved_scrambled_order.msa",
                     SIGNALTYPE=signal_type, BEAMKV=kv)
    signal = hs.load(path, reader=qh)
    assert type(signal).__name__ == cls
    microscope = "SEM" if cls == "EDSSEMSpectrum" else "TEM"
    assert signal.metadata.get_item(f"Acquisition_instrument.{microscope}.beam_energy") == kv


def test_images_and_cl_have_their_own_class_and_axes():
    needs_shared_fixtures()
    image = hs.load(DM / "image_float32_128x64.dm4", reader=qh)
    assert type(image) is hs.signals.Signal2D
    assert [(a.name, a.size, a.scale, a.units) for a in image.axes_manager.signal_axes] == \
        [("x", 128, 1.0, "nm"), ("y", 64, 2.0, "A")]
    line = hs.load(DM / "cl_linescan_67x1336.dm4", reader=qh)
    assert line.metadata.Signal.signal_type == "CL"
    assert line.axes_manager.navigation_shape == (67,)
    assert line.metadata.Acquisition_instrument.SEM.beam_energy == 5.0  # 5000 V in the file


def test_what_the_file_does_not_give_is_left_out():
    needs_shared_fixtures()
    # Beam energy only; the import's 0.0 for the rest does not become metadata.
    nist = dict(leaves(reader_metadata(EMSA / "nistmonte_cr_only_4col.msa")))
    assert not [k for k in nist if k.startswith("Acquisition_instrument.")
                and not k.endswith("beam_energy")]
    eelsdb = dict(leaves(reader_metadata(EMSA / "eelsdb_xy_tab_in_keyword.msa")))
    assert not [k for k in eelsdb if k.startswith("Acquisition_instrument.")]
    assert "General.date" not in eelsdb  # DATE given empty
    # A DM file without an EDS group has no EDS items; with one, its own case.
    eds = dict(leaves(reader_metadata(DM / "eds_spectrum_uint32.dm3")))
    assert (eds["Acquisition_instrument.TEM.Detector.EDS.elevation_angle"],
            eds["Acquisition_instrument.TEM.Detector.EDS.azimuth_angle"],
            eds["Acquisition_instrument.TEM.Stage.tilt_alpha"],
            eds["Acquisition_instrument.TEM.beam_energy"]) == (18.0, 45.0, 24.950478513002935,
                                                               200.0)
    assert "Acquisition_instrument.TEM.Detector.EDS.energy_resolution_MnKa" not in eds


def test_the_resolution_keyword_reaches_the_metadata(tmp_path):
    needs_shared_fixtures()
    path = emsa_with(tmp_path, EMSA / "hyperspy08_resaved_scrambled_order.msa", FWHMMNKA=127.5)
    assert hs.load(path, reader=qh).metadata.get_item(
        "Acquisition_instrument.SEM.Detector.EDS.energy_resolution_MnKa") == 127.5


# The fields compared, below Acquisition_instrument.<microscope> where they
# start with a dot.
FIELDS = ["General.title", "General.date", "General.time", "General.original_filename",
          "Signal.signal_type", "Signal.quantity", ".beam_energy", ".beam_current",
          ".Stage.tilt_alpha", ".Stage.tilt_beta", ".Detector.EDS.live_time",
          ".Detector.EDS.real_time", ".Detector.EDS.elevation_angle",
          ".Detector.EDS.azimuth_angle", ".Detector.EDS.energy_resolution_MnKa",
          ".convergence_angle", ".Detector.EELS.collection_angle", ".Detector.EELS.exposure",
          ".Detector.EELS.dwell_time"]
# What HyperSpy's EDS classes fill in when the metadata lacks it.
EDS_DEFAULTS = {".Detector.EDS.elevation_angle": 35.0, ".Detector.EDS.azimuth_angle": 0.0,
                ".Detector.EDS.energy_resolution_MnKa": 130.0, ".Stage.tilt_alpha": 0.0}
# Where the two differ, and why ours is right (docs/python.md lists them).
DIFFERENCES = {
    ("emsa/bruker_esprit_kev_4col.msa", ".Stage.tilt_beta"): "HyperSpy does not map YTILTSTGE",
    ("emsa/emmff_table2_eds_y_5col.msa", ".Stage.tilt_beta"): "HyperSpy does not map YTILTSTGE",
    ("emsa/eels_lowloss_crlf_textdate.msa", "General.time"):
        "HyperSpy misreads a #TIME with seconds",
    ("emsa/eels_lowloss_crlf_textdate.msa", "General.title"): "a blank TITLE: the file's name",
    ("emsa/eelsdb_xy_tab_in_keyword.msa", "Signal.quantity"): "a blank YUNITS: no \"()\"",
    ("dm/eels_spectrum_minus100ev.dm3", "Signal.quantity"): "the file's unit e-, kept",
    ("emsa/tescan_tima_5col.msa", "Signal.signal_type"):
        "no SIGNALTYPE: HyperSpy calls it EELS, the import X-ray",
    ("emsa/tescan_tima_5col.msa", "Signal.quantity"): "follows the signal type",
}


def compared(signal) -> dict:
    items = {}
    for path, value in leaves(signal.metadata.as_dictionary()):
        path = re.sub(r"^Acquisition_instrument\.(TEM|SEM)\.", ".", path)
        if path in FIELDS:
            items[path] = value
    return items


@pytest.mark.parametrize("name", SHARED)
def test_each_field_equals_hyperspys_own_or_is_a_listed_difference(name):
    needs_shared_fixtures()
    path = FIXTURES / name
    ours = hs.load(path, reader=qh)
    if name == "emsa/pixl_xrf_no_calibration.msa":
        with pytest.raises(ValueError):  # HyperSpy 1.7.3 cannot read it
            hs.load(path)
        assert ours.data.shape == (4096,)
        return
    theirs = hs.load(path)
    theirs = theirs[0] if isinstance(theirs, list) else theirs
    if name == "emsa/bruker_esprit_kev_4col.msa":
        assert theirs.data.shape == (0,) and ours.data.shape == (4096,)  # HyperSpy reads 0 points
    a, b = compared(ours), compared(theirs)
    unexplained = {}
    for field in FIELDS:
        if a.get(field) == b.get(field) or (name, field) in DIFFERENCES:
            continue
        # HyperSpy 1.7.3 loads SIGNALTYPE EDS as a Signal1D, without its EDS defaults.
        plain_eds = b.get("Signal.signal_type") in ("EDS", "EELS") and \
            a.get("Signal.signal_type", "").startswith("EDS_")
        if plain_eds and field == "Signal.signal_type":
            continue
        if plain_eds and field not in b and EDS_DEFAULTS.get(field) == a.get(field):
            continue
        unexplained[field] = (a.get(field), b.get(field))
    assert unexplained == {}


def test_a_signal_hyperspy_read_gets_the_tags_the_import_writes():
    tags = qh.from_signal(hs.load(NIOX_GOOD, signal_type="EDS_TEM")).tags
    # HyperSpy's EDS class filled in its 130 eV, which the signal now holds.
    assert tags["EDS"]["Detector info"].pop("Energy resolution") == 130.0
    assert tags == quellix.load(NIOX_GOOD).tags
