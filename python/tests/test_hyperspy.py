"""quellix.hyperspy: signals of the right kind with the metadata HyperSpy's
EDS and EELS tools read, and back to spectra the module can work on."""

import numpy as np
import pytest

import quellix
from conftest import EXAMPLES, FIXTURES, NIOX_GOOD, NIOX_POOR, run_tool

hs = pytest.importorskip("hyperspy.api")
qh = pytest.importorskip("quellix.hyperspy")

EMSA = FIXTURES / "emsa"


@pytest.mark.parametrize("path", [NIOX_GOOD, NIOX_POOR, EMSA / "emmff_table2_eds_y_5col.msa"],
                         ids=lambda p: p.name)
def test_a_round_trip_through_hyperspy_keeps_the_spectrum_and_its_report(path, tmp_path):
    spectrum = quellix.load(path)
    signal = qh.to_signal(spectrum)
    signal.save(tmp_path / "s.hspy")  # HyperSpy's own file keeps what it needs
    back = qh.from_signal(hs.load(tmp_path / "s.hspy"))
    assert (back.name, back.axes) == (spectrum.name, spectrum.axes)
    # The import writes "Counts" for any YUNITS; the signal's quantity holds the file's.
    assert f"({back.intensity_units})" in signal.metadata.Signal.quantity
    np.testing.assert_array_equal(back.data, spectrum.data)
    assert back.tags.keys() == spectrum.tags.keys()
    assert quellix.niox(back, thickness_nm=50).report == \
        quellix.niox(spectrum, thickness_nm=50).report


def test_a_spectrum_hyperspy_read_itself_gives_the_tools_report():
    signal = hs.load(NIOX_GOOD, signal_type="EDS_TEM")
    assert signal.axes_manager[-1].units == "eV"  # HyperSpy keeps the file's unit
    report = quellix.niox(qh.from_signal(signal), thickness_nm=50).report
    assert report == run_tool("niox", NIOX_GOOD, "--all", "--thickness", 50).stdout


def test_metadata_changed_in_hyperspy_reaches_the_tags():
    signal = qh.to_signal(quellix.load(NIOX_GOOD))
    signal.set_microscope_parameters(live_time=50.0, beam_energy=300.0)
    tags = qh.from_signal(signal).tags
    assert tags["EDS"]["Live time"] == 50.0
    assert tags["Microscope Info"]["Voltage"] == 300.0
    # What HyperSpy only filled in by default does not become a tag.
    assert "Energy resolution" not in tags["EDS"]["Detector info"]


def expected_eds(spectrum, microscope):
    t = spectrum.tags
    d = t["EDS"]["Detector info"]
    return {
        f"Acquisition_instrument.{microscope}.beam_energy": t["Microscope Info"]["Voltage"],
        f"Acquisition_instrument.{microscope}.beam_current":
            t["Microscope Info"]["Probe Current (nA)"],
        f"Acquisition_instrument.{microscope}.Detector.EDS.live_time": t["EDS"]["Live time"],
        f"Acquisition_instrument.{microscope}.Detector.EDS.real_time": t["EDS"]["Real time"],
        f"Acquisition_instrument.{microscope}.Detector.EDS.elevation_angle": d["Elevation angle"],
        f"Acquisition_instrument.{microscope}.Detector.EDS.azimuth_angle": d["Azimuthal angle"],
        f"Acquisition_instrument.{microscope}.Stage.tilt_alpha": d["Stage x-tilt"],
        "General.title": spectrum.keywords["TITLE"].strip(),
    }


@pytest.mark.parametrize("path, cls, microscope", [
    (NIOX_GOOD, "EDSTEMSpectrum", "TEM"),                             # 200 kV
    (EMSA / "dtsa2_stem_long_sample_line.msa", "EDSTEMSpectrum", "TEM"),  # 30 kV
    (EMSA / "bruker_esprit_kev_4col.msa", "EDSSEMSpectrum", "SEM"),   # 15 kV
])
def test_an_eds_import_is_an_eds_signal_of_its_microscope(path, cls, microscope):
    spectrum = quellix.load(path)
    signal = qh.to_signal(spectrum)
    assert type(signal).__name__ == cls
    for key, value in expected_eds(spectrum, microscope).items():
        assert signal.metadata.get_item(key) == value, key
    axis = signal.axes_manager.signal_axes[0]
    assert (axis.name, axis.size, axis.offset, axis.scale, axis.units) == \
        ("Energy", *spectrum.axes[0])
    assert signal.original_metadata.as_dictionary() == spectrum.tags


def test_date_time_and_resolution_when_the_tags_have_them():
    spectrum = quellix.load(NIOX_GOOD)
    assert spectrum.tags["EDS"]["Acquisition"]["Date"] == "3/14/2024"
    spectrum.tags["EDS"]["Detector info"]["Energy resolution"] = 128.0
    signal = qh.to_signal(spectrum)
    assert signal.metadata.General.date == "2024-03-14"
    assert signal.metadata.General.time == "10:15:00"
    assert signal.metadata.Acquisition_instrument.TEM.Detector.EDS.energy_resolution_MnKa == 128.0
    assert qh.from_signal(signal).tags == spectrum.tags


def test_a_line_profile_has_its_positions_as_the_navigation_axis():
    profile = quellix.read_series(EXAMPLES / "series", "line_", "msa", 1, 5, 20.0, "nm")
    signal = qh.to_signal(profile)
    assert isinstance(signal, hs.signals.EDSTEMSpectrum)
    nav, = signal.axes_manager.navigation_axes
    assert (nav.name, nav.size, nav.offset, nav.scale, nav.units) == ("Position", 5, 0, 20, "nm")
    assert signal.axes_manager.signal_axes[0].size == profile.data.shape[1]
    np.testing.assert_array_equal(signal.inav[3].data, profile.data[3])
    back = qh.from_signal(signal)
    assert back.axes == profile.axes and back.tags == profile.tags


@pytest.mark.shared_fixtures
@pytest.mark.parametrize("signal, cls", [("EELS", "EELSSpectrum"), ("CL", "Signal1D"),
                                         ("X-ray", "EDSTEMSpectrum"), ("Other", "Signal1D")])
def test_the_meta_data_signal_decides_the_kind(signal, cls):
    spectrum = quellix.load(EMSA / "emmff_table1_els_xy.msa")
    spectrum.tags["Meta Data"] = {"Format": "Spectrum", "Signal": signal}
    spectrum.keywords = None  # no file's SIGNALTYPE to go by
    converted = qh.to_signal(spectrum)
    assert type(converted).__name__ == cls
    if signal == "EELS":
        tem = converted.metadata.Acquisition_instrument.TEM
        assert tem.beam_energy == spectrum.tags["Microscope Info"]["Voltage"] == 120.0
    assert qh.from_signal(converted).tags == spectrum.tags


@pytest.mark.shared_fixtures
def test_an_eels_import_is_an_eels_signal():
    spectrum = quellix.load(EMSA / "emmff_table1_els_xy.msa")
    assert spectrum.tags["Meta Data"]["Signal"] == "EELS"
    assert isinstance(qh.to_signal(spectrum), hs.signals.EELSSpectrum)


def test_without_an_eds_group_a_spectrum_is_plain():
    signal = qh.to_signal(quellix.Spectrum(np.arange(4.0), name="bare"))
    assert type(signal) is hs.signals.Signal1D and signal.metadata.General.title == "bare"


def test_a_hyperspy_eels_signal_gets_the_signal_description_and_ev():
    signal = hs.signals.EELSSpectrum(np.arange(8.0))
    signal.axes_manager[0].units, signal.axes_manager[0].scale = "keV", 0.002
    signal.metadata.set_item("Acquisition_instrument.TEM.beam_energy", 200.0)
    spectrum = qh.from_signal(signal)
    assert spectrum.tags["Meta Data"] == {"Format": "Spectrum", "Signal": "EELS"}
    assert spectrum.tags["Microscope Info"]["Voltage"] == 200.0
    assert spectrum.axes == [quellix.Axis(8, 0.0, 2.0, "eV")]
    assert isinstance(qh.to_signal(spectrum), hs.signals.EELSSpectrum)


def test_load_is_to_signal_of_quellix_load():
    signal = qh.load(NIOX_GOOD)
    np.testing.assert_array_equal(signal.data, quellix.load(NIOX_GOOD).data)
    assert isinstance(signal, hs.signals.EDSTEMSpectrum)
