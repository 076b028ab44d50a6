"""Spectra between quellix and HyperSpy.

to_signal(spectrum) makes the HyperSpy signal of the spectrum's signal kind
("Meta Data:Signal" when the tags have it, else an "EDS" group means EDS):
EDSTEMSpectrum at 30 kV or more, EDSSEMSpectrum below, EELSSpectrum, or a
plain Signal1D; energy (dimension 0) as the signal axis, further
dimensions (the positions of a line profile) as navigation axes; the
metadata HyperSpy's EDS and EELS tools read from the tags the import
writes; the whole tag tree as original_metadata.

from_signal(signal) goes back: data and axes, and the tags as the import
writes them. A signal that came from to_signal keeps its tag tree, with the
metadata HyperSpy changed written over it; any other signal gets the tags
its metadata gives. Values HyperSpy fills in by its own defaults (an EDS
signal's 130 eV resolution at Mn Ka, say) count as metadata.
"""

import copy
import datetime
import os
import re
from collections.abc import Mapping

import hyperspy.api as hs
import numpy as np
from hyperspy.defaults_parser import preferences

from . import _native
from . import load as _load
from ._spectrum import DTYPES, Axis, Spectrum

__all__ = ["from_signal", "load", "signal_kind", "to_signal"]

# EDS signals at this beam energy (keV) or above are taken from a TEM.
TEM_BEAM_ENERGY_KEV = 30.0

# Tag path, metadata path below Acquisition_instrument.<TEM|SEM>, and the
# tag's value per unit of the metadata's.
_BEAM = [
    (_native.VOLTAGE_TAG, "beam_energy", 1.0),
    (_native.PROBE_CURRENT_TAG, "beam_current", 1.0),
]
_EDS = _BEAM + [
    (_native.LIVE_TIME_TAG, "Detector.EDS.live_time", 1.0),
    ("EDS:Real time", "Detector.EDS.real_time", 1.0),
    ("EDS:Detector info:Elevation angle", "Detector.EDS.elevation_angle", 1.0),
    ("EDS:Detector info:Azimuthal angle", "Detector.EDS.azimuth_angle", 1.0),
    (_native.ENERGY_RESOLUTION_TAG, "Detector.EDS.energy_resolution_MnKa", 1.0),
    (_native.STAGE_X_TILT_TAG, "Stage.tilt_alpha", 1.0),
    (_native.STAGE_Y_TILT_TAG, "Stage.tilt_beta", 1.0),
]
# "Meta Data:Signal" texts of each kind.
_SIGNALS = {"X-ray": "EDS", "EELS": "EELS", "CL": "CL"}


def _get(tags, path):
    node = tags
    for part in path.split(":"):
        if not isinstance(node, Mapping) or part not in node:
            return None
        node = node[part]
    return node


def _set(tags, path, value):
    parts = path.split(":")
    node = tags
    for part in parts[:-1]:
        if not isinstance(node.get(part), Mapping):
            node[part] = {}
        node = node[part]
    node[parts[-1]] = value


def _number(value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.number)):
        return None
    return float(value)


def signal_kind(spectrum: Spectrum) -> "str | None":
    """"EDS", "EELS", "CL" or None (another or unknown signal)."""
    signal = _get(spectrum.tags, "Meta Data:Signal")
    if isinstance(signal, str):
        return _SIGNALS.get(signal)
    return "EDS" if isinstance(spectrum.tags.get("EDS"), Mapping) else None


def _date_paths(spectrum):
    if spectrum.data.ndim == 1:
        return "EDS:Acquisition:Date", "EDS:Acquisition:Start time"
    return "DataBar:Acquisition Date", "SI:Acquisition:Start time"


def _iso_date(text):
    """The import's "month/day/year" as HyperSpy's ISO date."""
    match = re.fullmatch(r"\s*(\d{1,2})/(\d{1,2})/(\d{1,4})\s*", text or "")
    if not match:
        return None
    month, day, year = (int(g) for g in match.groups())
    try:
        return datetime.date(year, month, day).isoformat()
    except ValueError:
        return None


def _iso_time(text):
    """The import's "h:m:s AM|PM" (0-11 hours) as HyperSpy's ISO time."""
    match = re.fullmatch(r"\s*(\d{1,2}):(\d{1,2}):(\d{1,2})\s*([AP]M)\s*", text or "")
    if not match:
        return None
    hour, minute, second = (int(g) for g in match.groups()[:3])
    hour = hour % 12 + (12 if match.group(4) == "PM" else 0)
    try:
        return datetime.time(hour, minute, second).isoformat()
    except ValueError:
        return None


def _import_date(iso):
    date = datetime.date.fromisoformat(iso)
    return f"{date.month}/{date.day}/{date.year}"


def _import_time(iso):
    time = datetime.time.fromisoformat(iso)
    return f"{time.hour % 12}:{time.minute}:{time.second} {'PM' if time.hour >= 12 else 'AM'}"


def _microscope(spectrum, kind):
    if kind == "EELS":
        return "TEM"
    voltage = _number(_get(spectrum.tags, _native.VOLTAGE_TAG))
    return "SEM" if voltage is not None and voltage < TEM_BEAM_ENERGY_KEV else "TEM"


def _mapping(kind):
    return _EDS if kind == "EDS" else _BEAM if kind == "EELS" else []


def _metadata(spectrum, kind):
    """The metadata items to_signal derives from the tags: {path: value}."""
    items = {"General.title": spectrum.name}
    microscope = _microscope(spectrum, kind)
    for tag, path, factor in _mapping(kind):
        value = _number(_get(spectrum.tags, tag))
        if value is not None:
            items[f"Acquisition_instrument.{microscope}.{path}"] = value / factor
    date_tag, time_tag = _date_paths(spectrum)
    date, time = _iso_date(_get(spectrum.tags, date_tag)), _iso_time(_get(spectrum.tags, time_tag))
    if date:
        items["General.date"] = date
    if time:
        items["General.time"] = time
    if spectrum.intensity_units:
        items["Signal.quantity"] = f"Intensity ({spectrum.intensity_units})"
    return items


def to_signal(spectrum: Spectrum) -> "hs.signals.BaseSignal":
    """The HyperSpy signal of a quellix.Spectrum."""
    if not isinstance(spectrum, Spectrum):
        raise TypeError(f"expected a quellix.Spectrum, not {type(spectrum).__name__}")
    spectrum._check()
    kind = signal_kind(spectrum)
    n = spectrum.data.ndim
    axes = []
    for i, axis in enumerate(spectrum.axes):
        name = "Energy" if i == n - 1 else "Position" if n == 2 else f"Dimension {n - 1 - i}"
        axes.append({"size": axis.size, "offset": float(axis.offset), "scale": float(axis.scale),
                     "units": axis.units, "name": name, "navigate": i < n - 1})
    if kind == "EDS":
        cls = hs.signals.EDSTEMSpectrum if _microscope(spectrum, kind) == "TEM" \
            else hs.signals.EDSSEMSpectrum
    elif kind == "EELS":
        cls = hs.signals.EELSSpectrum
    else:
        cls = hs.signals.Signal1D
    signal = cls(spectrum.data.copy(), axes=axes,
                 original_metadata=copy.deepcopy(spectrum.tags))
    for path, value in _metadata(spectrum, kind).items():
        signal.metadata.set_item(path, value)
    return signal


def _hyperspy_defaults():
    """What an EDS signal of HyperSpy's gets when its metadata lacks it."""
    eds = preferences.EDS
    return {"Detector.EDS.energy_resolution_MnKa": eds.eds_mn_ka,
            "Detector.EDS.elevation_angle": eds.eds_detector_elevation,
            "Detector.EDS.azimuth_angle": eds.eds_detector_azimuth,
            "Stage.tilt_alpha": eds.eds_tilt_stage}


def _kind_of_signal(signal):
    signal_type = signal.metadata.get_item("Signal.signal_type", "") or ""
    if signal_type.startswith("EDS"):
        return "EDS"
    if signal_type in ("EELS", "CL"):
        return signal_type
    return None


def _units(axis):
    units = axis.units
    return units if isinstance(units, str) and units != "<undefined>" else ""


def from_signal(signal: "hs.signals.BaseSignal") -> Spectrum:
    """The quellix.Spectrum of a HyperSpy signal, its tags as the import
    writes them, so that the module's functions find what they read."""
    if not isinstance(signal, hs.signals.BaseSignal):
        raise TypeError(f"expected a HyperSpy signal, not {type(signal).__name__}")
    data = np.asarray(signal.data)
    if data.dtype not in DTYPES:
        if data.dtype.kind in "iu":
            data = data.astype(np.float64)
        elif data.dtype.kind == "f":
            data = data.astype(np.float32 if data.dtype.itemsize < 4 else np.float64)
        else:
            raise TypeError(f"a {data.dtype} signal cannot be a host image")
    kind = _kind_of_signal(signal)
    axes = []
    for axis in sorted(signal.axes_manager._axes, key=lambda a: a.index_in_array):
        if not hasattr(axis, "scale"):
            raise ValueError(f"axis {axis.name} of the signal is not uniform: a host image "
                             "calibrates each dimension by an offset and a scale")
        axes.append(Axis(axis.size, float(axis.offset), float(axis.scale), _units(axis)))
    # The import's energy units: keV for EDS, eV for EELS.
    energy = axes[-1]
    per_kev = _native.EV_PER_KEV
    if kind == "EDS" and energy.units == "eV":
        axes[-1] = Axis(energy.size, energy.offset / per_kev, energy.scale / per_kev, "keV")
    elif kind == "EELS" and energy.units == "keV":
        axes[-1] = Axis(energy.size, energy.offset * per_kev, energy.scale * per_kev, "eV")

    original = signal.original_metadata.as_dictionary()
    ours = any(isinstance(original.get(k), Mapping) for k in ("Microscope Info", "EDS"))
    tags = copy.deepcopy(original) if ours else {}
    quantity = signal.metadata.get_item("Signal.quantity", "") or ""
    units = re.search(r"\(([^()]*)\)\s*$", quantity)
    # Named as the import names an image: by its file, when it came from one.
    name = str(signal.metadata.get_item("General.title", "") or "")
    source = signal.metadata.get_item("General.original_filename")
    if not ours and isinstance(source, str) and source:
        name = os.path.splitext(os.path.basename(source))[0]
    spectrum = Spectrum(data, axes, name, units.group(1) if units else "", tags)

    if kind == "EDS" and not isinstance(tags.get("EDS"), Mapping):
        tags["EDS"] = {}
    if kind in ("EELS", "CL") and _get(tags, "Meta Data:Signal") is None:
        tags["Meta Data"] = {"Format": "Spectrum" if data.ndim == 1 else "Spectrum image",
                             "Signal": kind}
    # Metadata that differs from what the tags give is written over them;
    # HyperSpy's own defaults do not add tags to a tree that lacks them.
    derived = _metadata(spectrum, kind)
    defaults = _hyperspy_defaults() if ours else {}
    for microscope in ("TEM", "SEM"):
        for tag, path, factor in _mapping(kind):
            key = f"Acquisition_instrument.{microscope}.{path}"
            value = _number(signal.metadata.get_item(key))
            if value is None or derived.get(key) == value:
                continue
            if _get(tags, tag) is None and defaults.get(path) == value:
                continue
            _set(tags, tag, value * factor)
    if kind == "EDS":
        # HyperSpy leaves out a tilt of 0; the import writes both.
        for tag in (_native.STAGE_X_TILT_TAG, _native.STAGE_Y_TILT_TAG):
            if _get(tags, tag) is None:
                _set(tags, tag, 0.0)
    date_tag, time_tag = _date_paths(spectrum)
    for key, tag, form in (("General.date", date_tag, _import_date),
                           ("General.time", time_tag, _import_time)):
        value = signal.metadata.get_item(key)
        if isinstance(value, str) and value != derived.get(key):
            try:
                _set(tags, tag, form(value))
            except ValueError:
                pass  # not an ISO date or time: nothing the tags can hold
    return spectrum


def load(path: "str | bytes | os.PathLike[str] | os.PathLike[bytes]") -> "hs.signals.BaseSignal":
    """to_signal(quellix.load(path))."""
    return to_signal(_load(path))
