"""Spectrum: a host image as Python sees it."""

import os
from collections.abc import Mapping
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Union

import numpy as np

from . import _native, _tags

# What a path argument may be: text, bytes as the file system takes them,
# or an os.PathLike.
PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Axis(NamedTuple):
    """One axis: `size` channels, channel i at offset + i * scale, in `units`."""

    size: int
    offset: float
    scale: float
    units: str

# numpy dtypes that a host image holds, and so a Spectrum.
DTYPES = tuple(np.dtype(t) for t in (np.float32, np.float64, np.int8, np.uint8, np.int16,
                                     np.uint16, np.int32, np.uint32, np.bool_))

SAVE_FORMATS = ("json", "csv", "dm3", "dm4")


def extension(path):
    return os.path.splitext(path)[1][1:].lower()


def fspath(path, what="path"):
    """A path argument (str, bytes or os.PathLike) as text, bytes that are not
    UTF-8 escaped as os.fsdecode does; TypeError for anything else."""
    try:
        return os.fsdecode(os.fspath(path))
    except TypeError:
        raise TypeError(f"{what} must be a path, not {type(path).__name__}") from None


def c_text(text, what):
    """Text (or bytes) as the bytes C is given: a name the file system gave
    goes back as its own bytes. A NUL would end the text early in C, and so
    name another file or series: ValueError."""
    data = os.fsencode(text)
    if b"\0" in data:
        raise ValueError(f"{what} {text!r} holds a NUL character, where C would end it")
    return data


def c_path(path, what="path"):
    """A path argument as the bytes the system is given."""
    return c_text(fspath(path, what), what)


def _short(x):
    """A 4-byte calibration value as the shortest decimal that reads back to
    it, as the image files write it: 0.01, not 0.009999999776482582."""
    return float(str(np.float32(x)))


class Spectrum:
    """A spectrum (or line profile, or any host image) with its calibration and tags.

    `data` holds the values in storage order, dimension 0 (energy) as the
    last numpy axis: a line profile of 100 positions of 2048 channels has
    shape (100, 2048), as HyperSpy lays spectra. `axes` lists one Axis per
    numpy axis, in numpy order. `tags` is the image's tag tree (see
    quellix._tags for the types). `path` is the file that read_emsa or load
    read it from, else None; the NiOx results name it as the tool does.
    `keywords` is, for a spectrum read from an EMSA/MAS file, the keywords
    its header gave, {KEYWORD: value text} (the last of a repeated one), as
    the import read them; else None.
    """

    data: np.ndarray
    axes: List[Axis]
    name: str
    intensity_units: str
    tags: Dict[str, Any]
    path: Optional[str]

    def __init__(self, data: Any, axes: Optional[Sequence[Any]] = None, name: str = "",
                 intensity_units: str = "", tags: Optional[Dict[str, Any]] = None) -> None:
        self.data = np.asarray(data)
        self.axes = ([Axis(n, 0.0, 1.0, "") for n in self.data.shape] if axes is None
                     else [a if isinstance(a, Axis) else Axis(*a) for a in axes])
        self.name = name
        self.intensity_units = intensity_units
        self.tags = {} if tags is None else tags
        self.path = None
        self.keywords: "dict[str, str] | None" = None
        self._check()

    def _check(self):
        data = self.data
        if not isinstance(data, np.ndarray):
            raise TypeError(f"Spectrum.data must be a numpy array, not {type(data).__name__}")
        if data.ndim == 0 or data.size == 0:
            raise ValueError(f"Spectrum.data of shape {data.shape} holds no channels")
        if data.dtype not in DTYPES:
            raise TypeError(f"Spectrum.data of dtype {data.dtype} cannot be a host image: use one "
                            f"of {', '.join(str(d) for d in DTYPES)}")
        if len(self.axes) != data.ndim:
            raise ValueError(f"Spectrum has {len(self.axes)} axes for data of shape {data.shape}")
        for i, axis in enumerate(self.axes):
            if not isinstance(axis, Axis):
                raise TypeError(f"Spectrum.axes[{i}] must be an Axis, not {type(axis).__name__}")
            if axis.size != data.shape[i]:
                raise ValueError(f"Spectrum.axes[{i}] has size {axis.size}, the data "
                                 f"{data.shape[i]}")
            for field in ("offset", "scale"):
                value = getattr(axis, field)
                if isinstance(value, bool) or not isinstance(value, (int, float, np.number)):
                    raise TypeError(f"Spectrum.axes[{i}].{field} must be a number")
            if not isinstance(axis.units, str):
                raise TypeError(f"Spectrum.axes[{i}].units must be text")
            c_text(axis.units, f"Spectrum.axes[{i}].units")
        for field in ("name", "intensity_units"):
            if not isinstance(getattr(self, field), str):
                raise TypeError(f"Spectrum.{field} must be text")
            c_text(getattr(self, field), f"Spectrum.{field}")
        if not isinstance(self.tags, Mapping):
            raise TypeError(f"Spectrum.tags must be a dict, not {type(self.tags).__name__}")
        if self.path is not None:
            fspath(self.path, "Spectrum.path")

    def _raw(self) -> "_native.RawParts":
        """The parts the native side builds a host image from."""
        self._check()
        # Texts go as bytes, so that a name taken from a file name that is not
        # UTF-8 goes back as it came.
        axes = [(a.size, float(a.offset), float(a.scale), os.fsencode(a.units))
                for a in self.axes]
        return (os.fsencode(self.name), np.ascontiguousarray(self.data), axes,
                os.fsencode(self.intensity_units),
                _tags.to_image_json(self.tags).encode("utf-8", "surrogateescape"))

    @classmethod
    def _from_raw(cls, raw):
        spectrum = cls.__new__(cls)
        spectrum.data = raw.data
        spectrum.axes = [Axis(size, _short(offset), _short(scale), units)
                         for size, offset, scale, units in raw.axes]
        spectrum.name = raw.name
        spectrum.intensity_units = raw.intensity_units
        spectrum.tags = _tags.from_image_json(raw.tags)
        spectrum.path = None
        spectrum.keywords = None
        return spectrum

    def save(self, path: PathArg) -> None:
        """Writes the image by the file's extension: .json, .csv, .dm3 or .dm4,
        whole or not at all: through a temporary file beside it, renamed over
        it once complete (a file replaced keeps its permissions)."""
        target = c_path(path)
        text = os.fsdecode(target)
        ext = extension(text)
        if ext not in SAVE_FORMATS:
            raise ValueError(f"cannot tell the format of {text}: use .json, .csv, .dm3 or .dm4")
        _native.write_image(*self._raw(), target, ext)

    def __repr__(self) -> str:
        shape = "x".join(str(n) for n in self.data.shape)
        return f"<quellix.Spectrum {self.name!r} {shape} {self.data.dtype}>"
