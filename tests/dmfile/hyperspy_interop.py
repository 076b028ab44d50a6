"""Opens DM3/DM4 files written by the stand-alone host with HyperSpy.

usage: hyperspy_interop.py WRITER FOLDER [QUELLIX]
Runs WRITER FOLDER, then checks each file's signal kind and type, shape,
axes, data and a few tags. With QUELLIX, the tool, also imports EELS and EDS
files (one, and a series) through the module and checks that HyperSpy takes
each for its kind of spectrum. Exits 77 (skipped) when HyperSpy is missing.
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


def emsa_file(path, signal, xperchan, offset, values):
    with open(path, "w") as out:
        out.write("#FORMAT      : EMSA/MAS Spectral Data File\n#VERSION     : 1.0\n"
                  "#TITLE       : interop\n#DATE        : 14-MAR-2024\n#TIME        : 11:02:03\n"
                  f"#NPOINTS     : {len(values)}\n"
                  "#NCOLUMNS    : 1\n#XUNITS      : eV\n#YUNITS      : counts\n"
                  f"#DATATYPE    : Y\n#XPERCHAN    : {xperchan}\n#OFFSET      : {offset}\n"
                  f"#SIGNALTYPE  : {signal}\n#SPECTRUM    : Spectral Data Starts Here\n")
        out.writelines(f"{v}\n" for v in values)
        out.write("#ENDOFDATA   : \n")


# What each kind of EMSA file becomes: HyperSpy's class and signal_type, and
# the energy axis the import gives it.
IMPORTS = {
    "ELS": ("EELSSpectrum", "EELS", 100.0, 0.5, "eV"),
    "EDS": ("EDSTEMSpectrum", "EDS_TEM", -0.2, 0.01, "keV"),
}


def check_imports(quellix, folder):
    values = [float((7 * i) % 50) for i in range(64)]
    for signal, (kind, signal_type, offset, scale, units) in IMPORTS.items():
        source = os.path.join(folder, signal.lower() + ".msa")
        xperchan, first = (0.5, 100.0) if signal == "ELS" else (10.0, -200.0)
        emsa_file(source, signal, xperchan, first, values)
        rows = []
        for r in range(3):
            row = [v + r for v in values]
            emsa_file(os.path.join(folder, f"{signal.lower()}_line_{r}.msa"), signal, xperchan,
                      first, row)
            rows.append(row)
        for ext in ("dm3", "dm4"):
            what = f"{signal} import .{ext}"
            out = os.path.join(folder, f"import_{signal.lower()}.{ext}")
            subprocess.run([quellix, "import", source, "-o", out], check=True)
            s = hs.load(out)
            equal(type(s).__name__, kind, what + " class")
            equal(s.metadata.Signal.signal_type, signal_type, what + " signal_type")
            check(np.array_equal(s.data, np.array(values, dtype=np.float32)), what + " data")
            check_axis(s.axes_manager.signal_axes[0], 64, offset, scale, units, False,
                       what + " energy")

            what = f"{signal} series .{ext}"
            out = os.path.join(folder, f"profile_{signal.lower()}.{ext}")
            subprocess.run([quellix, "profile", folder, signal.lower() + "_line_", "msa", "0", "2",
                            "0.5", "nm", "-o", out], check=True)
            s = hs.load(out)
            equal(type(s).__name__, kind, what + " class")
            equal(s.metadata.Signal.signal_type, signal_type, what + " signal_type")
            check(np.array_equal(s.data, np.array(rows, dtype=np.float32)), what + " data")
            check_axis(s.axes_manager.navigation_axes[0], 3, 0.0, 0.5, "nm", True,
                       what + " position")
            check_axis(s.axes_manager.signal_axes[0], 64, offset, scale, units, False,
                       what + " energy")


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
    if len(sys.argv) > 3:
        check_imports(sys.argv[3], folder)
    print(f"{len(failures)} failed" if failures else "all HyperSpy checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
