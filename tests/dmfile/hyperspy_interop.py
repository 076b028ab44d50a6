"""Opens DM3/DM4 files written by the stand-alone host with HyperSpy.

usage: hyperspy_interop.py WRITER FOLDER
Runs WRITER FOLDER, then checks each file's signal kind and type, shape,
axes, data and a few tags. Exits 77 (skipped) when HyperSpy is missing.
"""
import os
import subprocess
import sys

try:
    import numpy as np
    import hyperspy.api as hs
except ImportError as error:
    print("skipped: HyperSpy is not importable:", error)
    sys.exit(77)

REL = 1e-6
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def close(actual, expected, what):
    check(abs(actual - expected) <= REL * max(1.0, abs(expected)),
          f"{what}: {actual!r}, expected {expected!r}")


def equal(actual, expected, what):
    check(actual == expected, f"{what}: {actual!r}, expected {expected!r}")


def image_tags(signal):
    return signal.original_metadata.ImageList.TagGroup0.ImageTags


def check_axis(axis, size, offset, scale, units, navigate, what):
    equal(axis.size, size, what + " size")
    close(axis.offset, offset, what + " offset")
    close(axis.scale, scale, what + " scale")
    equal(axis.units, units, what + " units")
    equal(axis.navigate, navigate, what + " navigate")


def check_common(s, title, raw, shape, what):
    equal(s.metadata.General.title, title, what + " title")
    equal(s.data.shape, shape, what + " shape")
    equal(str(s.data.dtype), "float32", what + " dtype")
    expected = np.fromfile(raw, dtype=np.float32).reshape(shape)
    check(np.array_equal(s.data, expected), what + " data equal bit for bit")
    tags = image_tags(s)
    close(tags.Microscope_Info.Voltage, 200.0, what + " Microscope Info Voltage")
    close(tags.EDS.Live_time, 100.5, what + " EDS Live time")
    close(s.metadata.Acquisition_instrument.TEM.Detector.EDS.live_time, 100.5,
          what + " mapped live time")
    close(s.metadata.Acquisition_instrument.TEM.beam_energy, 0.2, what + " mapped beam energy")
    equal(tags.Microscope_Info.get_item("Operator"), "Operator \u00b5", what + " Operator")
    equal(tags.Meta_Data.Signal, "X-ray", what + " Meta Data Signal")


def check_spectrum(path, raw, title, units_y, what):
    s = hs.load(path)
    equal(type(s).__name__, "EDSTEMSpectrum", what + " class")
    equal(s.metadata.Signal.signal_type, "EDS_TEM", what + " signal_type")
    check_common(s, title, raw, (2048,), what)
    check_axis(s.axes_manager.signal_axes[0], 2048, 0.0, 0.01, "keV", False, what + " energy")
    equal(s.metadata.Signal.quantity, f"X-rays ({units_y})", what + " quantity")
    close(image_tags(s).EDS.get_item("Detector info.Solid angle"), 0.7, what + " Solid angle")
    return s


def main():
    writer, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    subprocess.run([writer, folder], check=True)
    for ext in ("dm3", "dm4"):
        f = lambda name: os.path.join(folder, name)
        check_spectrum(f("eds." + ext), f("eds.raw"), "NiOx 20kV", "Counts", "eds." + ext)

        s = check_spectrum(f("filtered." + ext), f("filtered.raw"), "NiOx 20kV (fixed tophat)",
                           "Counts/keV**2", "filtered." + ext)
        entry = image_tags(s).Processing.TagGroup0
        equal(entry.Operation, "fixed tophat", "filtered." + ext + " Processing Operation")
        close(entry.Parameters.get_item("Fixed lobe width (eV)"), 130.0,
              "filtered." + ext + " Processing lobe width")
        equal(entry.Time, "03/14/2024, 11:02:03 AM", "filtered." + ext + " Processing Time")

        what = "lineprofile." + ext
        s = hs.load(f("lineprofile." + ext))
        equal(type(s).__name__, "EDSTEMSpectrum", what + " class")
        equal(s.metadata.Signal.signal_type, "EDS_TEM", what + " signal_type")
        check_common(s, "line_", f("lineprofile.raw"), (20, 512), what)
        check_axis(s.axes_manager.navigation_axes[0], 20, 0.0, 0.5, "nm", True, what + " position")
        check_axis(s.axes_manager.signal_axes[0], 512, -0.2, 0.02, "keV", False, what + " energy")
        equal(image_tags(s).DataBar.get_item("Acquisition Date"), "03/14/2024",
              what + " DataBar date")
        equal(image_tags(s).Meta_Data.Format, "Spectrum image", what + " Meta Data Format")
    print(f"{len(failures)} failed" if failures else "all HyperSpy checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
