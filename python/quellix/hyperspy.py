"""Spectra between quellix and HyperSpy.

This module is also a HyperSpy reader: hs.load(path, reader=quellix.hyperspy)
reads what quellix.load reads. to_signal(spectrum) makes the signal of the
file's kind: its SIGNALTYPE (EDS_SEM and EDS_TEM name the microscope), else
"Meta Data:Signal", else an "EDS" group means EDS; plain EDS is
EDSTEMSpectrum at 30 kV or more and EDSSEMSpectrum below; EELSSpectrum; CL;
a Signal2D for another 2-D image. Energy (dimension 0) is the signal axis,
the positions of a line profile the navigation axes. The metadata comes from
the tags and an EMSA/MAS file's keywords, only what the file gave; the whole
tag tree is the original_metadata.

from_signal(signal) goes back: data and axes, and the tags as the import
writes them. A signal that came from to_signal keeps its tag tree, with the
metadata HyperSpy changed written over it; another EDS or EELS spectrum gets
the import's tree for what HyperSpy's EMSA/MAS writer makes of it. Values
HyperSpy fills in by its own defaults (an EDS signal's 130 eV resolution at
Mn Ka, say) count as metadata.
"""

import copy
import datetime
import os
import re
import tempfile
from collections.abc import Mapping

import hyperspy.api as hs
import numpy as np
from hyperspy.defaults_parser import preferences
from hyperspy.io import dict2signal

from . import _native
from . import load as _load
from . import read_emsa as _read_emsa
from ._spectrum import DTYPES, Axis, Spectrum

__all__ = ["file_reader", "from_signal", "load", "signal_kind", "to_signal"]

# EDS signals at this beam energy (keV) or above are taken from a TEM, unless
# the file says which (SIGNALTYPE EDS_SEM or EDS_TEM).
TEM_BEAM_ENERGY_KEV = 30.0

# A voltage tag this large is in volts (the host stores volts; the import kV).
_VOLTS_FROM = 1000.0


def _kilovolts(value: float) -> float:
    return value / _native.EV_PER_KEV if abs(value) >= _VOLTS_FROM else value


def _same(value: float) -> float:
    return value


# Metadata path below Acquisition_instrument.<TEM|SEM>, the tags it is read
# from (the first there wins; DM's own groups too, matched case-blind), the
# EMSA keyword that must have been given for the import's tag to count, and
# the tag's value in the metadata's unit.
_BEAM = [
    ("beam_energy", [_native.VOLTAGE_TAG], "BEAMKV", _kilovolts),
    ("beam_current", [_native.PROBE_CURRENT_TAG], "PROBECUR", _same),
    ("Stage.tilt_alpha", [_native.STAGE_X_TILT_TAG, "Microscope Info:Stage Position:Stage Alpha"],
     "XTILTSTGE", _same),
    ("Stage.tilt_beta", [_native.STAGE_Y_TILT_TAG, "Microscope Info:Stage Position:Stage Beta"],
     "YTILTSTGE", _same),
]
_EDS = _BEAM + [
    ("Detector.EDS.live_time", [_native.LIVE_TIME_TAG], "LIVETIME", _same),
    ("Detector.EDS.real_time", ["EDS:Real time"], "REALTIME", _same),
    ("Detector.EDS.elevation_angle", ["EDS:Detector info:Elevation angle"], "ELEVANGLE", _same),
    ("Detector.EDS.azimuth_angle", ["EDS:Detector info:Azimuthal angle"], "AZIMANGLE", _same),
    # The import writes this tag only from a FWHMMNKA it was given.
    ("Detector.EDS.energy_resolution_MnKa", [_native.ENERGY_RESOLUTION_TAG], None, _same),
]
_EELS_TAGS = [
    ("convergence_angle", ["EELS:Experimental Conditions:Convergence semi-angle (mrad)"]),
    ("Detector.EELS.collection_angle",
     ["EELS:Experimental Conditions:Collection semi-angle (mrad)"]),
    ("Detector.EELS.exposure", ["EELS:Acquisition:Integration time (s)"]),
]
# What the import keeps of an EELS file in no tag, read from its keywords.
_EELS_KEYWORDS = [
    ("convergence_angle", "CONVANGLE"),
    ("Detector.EELS.collection_angle", "COLLANGLE"),
    ("Detector.EELS.exposure", "INTEGTIME"),
    ("Detector.EELS.dwell_time", "DWELLTIME"),
]
# "Meta Data:Signal" texts of each kind.
_SIGNALS = {"X-ray": "EDS", "EELS": "EELS", "CL": "CL"}
# SIGNALTYPE values of each kind, and the microscope those that say it name.
_SIGNAL_TYPES = {"EDS": "EDS", "EDS_SEM": "EDS", "EDS_TEM": "EDS", "ELS": "EELS", "EELS": "EELS",
                 "CLS": "CL"}
_FILE_MICROSCOPES = {"EDS_SEM": "SEM", "EDS_TEM": "TEM"}
# HyperSpy's names of the kinds' signals, by microscope for EDS.
_SIGNAL_TYPE_NAMES = {"EELS": "EELS", "CL": "CL"}
# A number at the start of a keyword's value, as the header reader takes it.
_NUMBER = re.compile(r"\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)")


def _child(node: Mapping, part: str) -> object:
    """A group's entry by name: exactly, else case-blind; None when absent."""
    if part in node:
        return node[part]
    folded = part.casefold()
    return next((v for k, v in node.items() if isinstance(k, str) and k.casefold() == folded),
                None)


def _get(tags, path):
    """The tag at a path, its groups' names matched case-blind when no name
    matches exactly (DM's own "EDS:Detector Info:..."); None when absent."""
    node = tags
    for part in path.split(":"):
        if not isinstance(node, Mapping):
            return None
        node = _child(node, part)
        if node is None:
            return None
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


def _given(spectrum: Spectrum, keyword: "str | None") -> bool:
    """Whether the tags' value for `keyword` came from the file: always, for a
    spectrum not read from an EMSA/MAS file; else when its header gave the
    keyword a value."""
    keywords = getattr(spectrum, "keywords", None)
    return keyword is None or keywords is None or bool(keywords.get(keyword, "").strip())


def _keyword_number(spectrum: Spectrum, keyword: str) -> "float | None":
    keywords = getattr(spectrum, "keywords", None) or {}
    match = _NUMBER.match(keywords.get(keyword, ""))
    return float(match.group(1)) if match else None


def _file_signal_type(spectrum: Spectrum) -> "str | None":
    """The file's own SIGNALTYPE, upper-cased, or None."""
    keywords = getattr(spectrum, "keywords", None) or {}
    value = keywords.get("SIGNALTYPE")
    return value.strip().upper() if value is not None else None


def signal_kind(spectrum: Spectrum) -> "str | None":
    """"EDS", "EELS", "CL" or None (another or unknown signal): the file's
    SIGNALTYPE when it names one of them, else the tags'."""
    kind = _SIGNAL_TYPES.get(_file_signal_type(spectrum) or "")
    if kind:
        return kind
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
    """The import's "h:m:s AM|PM" (0-11 hours), or DM's 24-hour "h:m:s", as
    HyperSpy's ISO time."""
    match = re.fullmatch(r"\s*(\d{1,2}):(\d{1,2}):(\d{1,2})\s*([AP]M)?\s*", text or "")
    if not match:
        return None
    hour, minute, second = (int(g) for g in match.groups()[:3])
    if match.group(4):
        hour = hour % 12 + (12 if match.group(4) == "PM" else 0)
    try:
        return datetime.time(hour, minute, second).isoformat()
    except ValueError:
        return None


# Where an acquisition's date and start time are, the first found wins: the
# import's and DM's EDS, EELS and spectrum image groups, then the data bar.
_DATE_TAGS = ["EDS:Acquisition:Date", "EELS:Acquisition:Date", "SI:Acquisition:Date",
              "CL:Acquisition:Date", "DataBar:Acquisition Date"]
_TIME_TAGS = ["EDS:Acquisition:Start time", "EELS:Acquisition:Start time",
              "SI:Acquisition:Start time", "CL:Acquisition:Start time",
              "DataBar:Acquisition Time"]


def _first(tags: Mapping, paths: "list[str]", form) -> "str | None":
    """The first of the tags at `paths` that `form` reads, as it reads it."""
    for path in paths:
        value = form(_get(tags, path)) if isinstance(_get(tags, path), str) else None
        if value is not None:
            return value
    return None


def _import_date(iso):
    date = datetime.date.fromisoformat(iso)
    return f"{date.month}/{date.day}/{date.year}"


def _import_time(iso):
    time = datetime.time.fromisoformat(iso)
    return f"{time.hour % 12}:{time.minute}:{time.second} {'PM' if time.hour >= 12 else 'AM'}"


def _microscope(spectrum: Spectrum, kind: "str | None") -> str:
    """"TEM" or "SEM": EELS is TEM and CL SEM; EDS as SIGNALTYPE says it,
    else by the beam energy."""
    if kind == "EELS":
        return "TEM"
    if kind == "CL":
        return "SEM"
    said = _FILE_MICROSCOPES.get(_file_signal_type(spectrum) or "")
    if said:
        return said
    voltage = _number(_get(spectrum.tags, _native.VOLTAGE_TAG))
    if voltage is not None and _given(spectrum, "BEAMKV"):
        return "SEM" if _kilovolts(voltage) < TEM_BEAM_ENERGY_KEV else "TEM"
    return "TEM"


def _mapping(kind):
    return _EDS if kind == "EDS" else _BEAM


def _quantity(spectrum: Spectrum, kind: "str | None") -> "str | None":
    """HyperSpy's "label (units)": an EMSA/MAS file's YLABEL and YUNITS, X-rays
    or Electrons and Counts by default; else the image's intensity unit."""
    keywords = getattr(spectrum, "keywords", None)
    if keywords is None:
        units = spectrum.intensity_units
        label = "X-rays" if kind == "EDS" else "Intensity"
        return f"{label} ({units})" if units else label
    default = {"EDS": "X-rays", "EELS": "Electrons"}.get(kind or "", "")
    label = keywords["YLABEL"].strip() if "YLABEL" in keywords else default
    units = keywords["YUNITS"].strip() if "YUNITS" in keywords else "Counts" if default else ""
    text = f"{label} ({units})" if units else label
    return text.strip() or None


def _metadata(spectrum: Spectrum, kind: "str | None") -> dict:
    """The metadata items to_signal derives: {path: value}. What the file did
    not give, and a tag that is not there, gives no item."""
    keywords = getattr(spectrum, "keywords", None)
    title = (keywords or {}).get("TITLE", "").strip()
    items = {"General.title": title or spectrum.name}
    microscope = f"Acquisition_instrument.{_microscope(spectrum, kind)}"
    for path, tags, keyword, convert in _mapping(kind):
        if not _given(spectrum, keyword):
            continue
        value = next((v for v in (_number(_get(spectrum.tags, t)) for t in tags)
                      if v is not None), None)
        if value is not None:
            items[f"{microscope}.{path}"] = convert(value)
    if kind == "EELS":
        for path, tags in _EELS_TAGS:
            value = next((v for v in (_number(_get(spectrum.tags, t)) for t in tags)
                          if v is not None), None)
            if value is not None:
                items[f"{microscope}.{path}"] = value
        for path, keyword in _EELS_KEYWORDS:
            value = _keyword_number(spectrum, keyword)
            if value is not None:
                items[f"{microscope}.{path}"] = value
    date = _first(spectrum.tags, _DATE_TAGS, _iso_date) if _given(spectrum, "DATE") else None
    time = _first(spectrum.tags, _TIME_TAGS, _iso_time) if _given(spectrum, "TIME") else None
    if date:
        items["General.date"] = date
    if time:
        items["General.time"] = time
    quantity = _quantity(spectrum, kind)
    if quantity:
        items["Signal.quantity"] = quantity
    return items


def _is_image(spectrum: Spectrum, kind: "str | None") -> bool:
    return kind is None and spectrum.data.ndim == 2


def _signal_type(spectrum: Spectrum, kind: "str | None") -> str:
    if kind == "EDS":
        return f"EDS_{_microscope(spectrum, kind)}"
    return _SIGNAL_TYPE_NAMES.get(kind or "", "")


def _signal_dict(spectrum: Spectrum) -> dict:
    """The signal of a quellix.Spectrum as HyperSpy's readers give it: data,
    axes, metadata and original_metadata."""
    if not isinstance(spectrum, Spectrum):
        raise TypeError(f"expected a quellix.Spectrum, not {type(spectrum).__name__}")
    spectrum._check()
    kind = signal_kind(spectrum)
    n = spectrum.data.ndim
    image = _is_image(spectrum, kind)
    axes = []
    for i, axis in enumerate(spectrum.axes):
        if image:
            name = "yx"[i]
        else:
            name = ("Energy" if i == n - 1 else "Position" if n == 2 else f"Dimension {n - 1 - i}")
        axes.append({"size": axis.size, "offset": float(axis.offset), "scale": float(axis.scale),
                     "units": axis.units, "name": name, "navigate": not image and i < n - 1})
    metadata: dict = {}
    for path, value in _metadata(spectrum, kind).items():
        node = metadata
        *groups, last = path.split(".")
        for group in groups:
            node = node.setdefault(group, {})
        node[last] = value
    metadata.setdefault("Signal", {})["signal_type"] = _signal_type(spectrum, kind)
    if spectrum.path is not None:
        metadata["General"]["original_filename"] = os.path.basename(os.fsdecode(spectrum.path))
    return {"data": spectrum.data.copy(), "axes": axes, "metadata": metadata,
            "original_metadata": copy.deepcopy(spectrum.tags)}


def to_signal(spectrum: Spectrum) -> "hs.signals.BaseSignal":
    """The HyperSpy signal of a quellix.Spectrum."""
    return dict2signal(_signal_dict(spectrum))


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


def _import_tags(signal) -> dict:
    """The tag tree the import writes for a spectrum, from what HyperSpy's own
    EMSA/MAS writer makes of the signal: the signal's values where its
    metadata holds them, the import's defaults for the rest."""
    with tempfile.TemporaryDirectory(prefix="quellix-") as folder:
        path = os.path.join(folder, "signal.msa")
        try:
            signal.deepcopy().save(path)
        except (ValueError, TypeError, KeyError, AttributeError):
            return {}  # metadata HyperSpy's writer cannot put in keywords
        return _read_emsa(path).tags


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
    if ours:
        tags = copy.deepcopy(original)
    elif kind in ("EDS", "EELS") and data.ndim == 1:
        tags = _import_tags(signal)
    else:
        tags = {}
    quantity = signal.metadata.get_item("Signal.quantity", "") or ""
    units = re.search(r"\(([^()]*)\)\s*$", quantity)
    # Named as the import names an image: by its file, when it came from one.
    name = str(signal.metadata.get_item("General.title", "") or "")
    source = signal.metadata.get_item("General.original_filename")
    if isinstance(source, str) and source:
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
        for path, tag_paths, _, convert in _mapping(kind):
            key = f"Acquisition_instrument.{microscope}.{path}"
            value = _number(signal.metadata.get_item(key))
            if value is None or derived.get(key) == value:
                continue
            tag = next((t for t in tag_paths if _get(tags, t) is not None), tag_paths[0])
            held = _number(_get(tags, tag))
            if held is None and defaults.get(path) == value:
                continue
            # A voltage in volts (a DM file's) stays in volts.
            volts = convert is _kilovolts and held is not None and abs(held) >= _VOLTS_FROM
            _set(tags, tag, value * _native.EV_PER_KEV if volts else value)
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


# HyperSpy's reader protocol: hs.load(path, reader=quellix.hyperspy).
format_name = "quellix"
description = "EMSA/MAS, JSON image and DM files through the quellix module"
full_support = False
file_extensions = ["msa", "emsa", "txt", "json", "dm3", "dm4"]
default_extension = 0
writes = False
non_uniform_axis = False


def file_reader(filename: str, lazy: bool = False, **kwds: object) -> "list[dict]":
    """HyperSpy's reader call: the file's signal as the one dict of a list.
    The file is read whole (`lazy` is HyperSpy's to apply afterwards); other
    keywords are refused, as they would be ignored."""
    if kwds:
        raise TypeError(f"quellix.hyperspy reads files without options, not {', '.join(kwds)}")
    return [_signal_dict(_load(filename))]
