"""Tag trees between Python values and the typed tags of image JSON.

A tag group is a dict (written order kept), a tag list a list. Each simple
tag type has one Python type, so that a tree read from an image goes back
with the same types:

    string str          double float        long int          bool bool
    float numpy.float32 short numpy.int16   ushort numpy.uint16
    ulong numpy.uint32  long8 numpy.int64   ulong8 numpy.uint64
    char numpy.int8     octet numpy.uint8
    struct tuple        array numpy.ndarray (1-D; dtype object for structs)

A Python int outside the 4-byte range goes back as long8 (ulong8 above
it); numpy scalars and arrays of any of the dtypes above take their type.
"""

import json
import math
from collections.abc import Mapping

import numpy as np

_NUMPY_TYPES = {
    "float": np.float32,
    "short": np.int16,
    "ushort": np.uint16,
    "ulong": np.uint32,
    "long8": np.int64,
    "ulong8": np.uint64,
    "char": np.int8,
    "octet": np.uint8,
}
_ARRAY_DTYPES = dict(_NUMPY_TYPES, double=np.float64, long=np.int32, bool=np.bool_)
_TYPE_OF_DTYPE = {np.dtype(d): t for t, d in _ARRAY_DTYPES.items()}
_NON_FINITE = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}


def _real(value):
    return _NON_FINITE[value] if isinstance(value, str) else float(value)


def _python(tag):
    kind, value = tag["type"], tag["value"]
    if kind == "string":
        return value
    if kind == "double":
        return _real(value)
    if kind == "float":
        return np.float32(_real(value))
    if kind == "long":
        return int(value)
    if kind == "bool":
        return bool(value)
    if kind in _NUMPY_TYPES:
        return _NUMPY_TYPES[kind](value)
    if kind == "group":
        return {name: _python(entry) for name, entry in value.items()}
    if kind == "list":
        return [_python(entry) for entry in value]
    if kind == "struct":
        return tuple(_python(entry) for entry in value)
    if kind == "array":
        kinds = {entry["type"] for entry in value}
        elements = [_python(entry) for entry in value]
        if len(kinds) == 1 and next(iter(kinds)) in _ARRAY_DTYPES:
            return np.array(elements, dtype=_ARRAY_DTYPES[kinds.pop()])
        if not elements:
            return np.array([], dtype=np.float64)
        array = np.empty(len(elements), dtype=object)
        array[:] = elements
        return array
    raise ValueError(f"unknown tag type {kind!r}")


def from_image_json(text):
    """The "tags" of an image JSON text as Python values."""
    root = json.loads(text)["tags"]
    return {name: _python(tag) for name, tag in root.items()}


def _real_json(x):
    x = float(x)
    if math.isfinite(x):
        return x
    return "NaN" if math.isnan(x) else ("Infinity" if x > 0 else "-Infinity")


def _tag(value, path):
    if isinstance(value, (bool, np.bool_)):
        return {"type": "bool", "value": bool(value)}
    if isinstance(value, np.generic) and value.dtype in _TYPE_OF_DTYPE:
        kind = _TYPE_OF_DTYPE[value.dtype]
        if value.dtype.kind == "f":
            return {"type": kind, "value": _real_json(value)}
        return {"type": kind, "value": int(value)}
    if isinstance(value, int):
        if -(2**31) <= value < 2**31:
            kind = "long"
        elif -(2**63) <= value < 2**63:
            kind = "long8"
        elif 0 <= value < 2**64:
            kind = "ulong8"
        else:
            raise ValueError(f"tag {path}: {value} does not fit in 8 bytes")
        return {"type": kind, "value": value}
    if isinstance(value, float):
        return {"type": "double", "value": _real_json(value)}
    if isinstance(value, str):
        if "\0" in value:
            raise ValueError(f"tag {path}: the text {value!r} holds a NUL character, where C "
                             "would end it")
        return {"type": "string", "value": value}
    if isinstance(value, Mapping):
        return {"type": "group", "value": _group(value, path)}
    if isinstance(value, list):
        return {"type": "list", "value": [_tag(v, f"{path}[{i}]") for i, v in enumerate(value)]}
    if isinstance(value, tuple):
        return {"type": "struct", "value": [_tag(v, f"{path}[{i}]") for i, v in enumerate(value)]}
    if isinstance(value, np.ndarray):
        if value.ndim != 1:
            raise ValueError(f"tag {path}: an array tag must be 1-D, not of shape {value.shape}")
        if value.dtype != object and value.dtype not in _TYPE_OF_DTYPE:
            raise TypeError(f"tag {path}: numpy dtype {value.dtype} has no tag type")
        return {"type": "array",
                "value": [_tag(v, f"{path}[{i}]") for i, v in enumerate(value)]}
    raise TypeError(f"tag {path}: a {type(value).__name__} cannot be stored as a tag")


def _group(tags, path):
    group = {}
    for name, value in tags.items():
        if not isinstance(name, str):
            raise TypeError(f"tag {path}: the name {name!r} is not text")
        if "\0" in name:
            raise ValueError(f"tag {path}: the name {name!r} holds a NUL character, where C "
                             "would end it")
        group[name] = _tag(value, f"{path}:{name}" if path else name)
    return group


def to_image_json(tags):
    """The "tags" value of an image JSON text for a tree of Python values."""
    if not isinstance(tags, Mapping):
        raise TypeError(f"tags must be a dict, not {type(tags).__name__}")
    return json.dumps(_group(tags, ""), ensure_ascii=False, allow_nan=False)
