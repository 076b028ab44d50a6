"""The DMQuellix module in Python: EMSA/MAS import, spectrum filters and the
NiOx detector test, through the same module and stand-alone host as the
quellix tool, so that both give the same results.

Every function runs the script function of the same name in a session of
the stand-alone host (quellix.session(): the module beside this package
unless a Session was opened on another). The module's results lines go to
sys.stderr, or to the session's result_sink; its diagnostic line is a debug
record of logging.getLogger("quellix").

Paths are str, bytes or os.PathLike, taken as the file system gives them
(bytes that are not UTF-8 come back escaped as os.fsdecode does); a path or
text holding a NUL is refused with ValueError. One call runs in the module
at a time, whichever thread makes it; the others wait for it. The module
runs without the interpreter's lock, so other threads go on meanwhile.
"""

import atexit
import errno
import json
import math
import numbers
import operator
import os
import stat
import sys
import threading
from typing import Any, Callable, Dict, Iterable, List, Optional, Union

from . import _native, _notebook
from ._notebook import Plot
from ._version import __version__
from ._spectrum import Axis, PathArg, Spectrum, c_path, c_text, extension, fspath

# The analyses to run: "all", one name, or some names.
Analyses = Union[str, Iterable[str]]

__all__ = ["__version__", "Axis", "NiOxResult", "Plot", "ScriptError", "Session", "Spectrum", "filter", "load",
           "memory", "niox", "read_emsa", "read_series", "session", "version"]

ScriptError = _native.ScriptError
ScriptError.__module__ = __name__
ScriptError.__doc__ = "A script error raised by the module, with its message."

FILTERS = ("first-derivative", "second-derivative", "fixed-tophat", "variable-tophat")
ANALYSES = ("resolution", "hole-count", "fiori", "total", "solid-angle", "calibration",
            "low-energy")
EMSA_EXTENSIONS = ("msa", "emsa", "txt")


def _text(value, what):
    if not isinstance(value, str):
        raise TypeError(f"{what} must be text, not {type(value).__name__}")
    return c_text(value, what)


def _name_part(value, what):
    """A part of a file name: text, or bytes as the file system takes them."""
    if not isinstance(value, (str, bytes)):
        raise TypeError(f"{what} must be text or bytes, not {type(value).__name__}")
    return c_text(value, what)


def _whole(value, what, low, high):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{what} must be a whole number, not {type(value).__name__}")
    value = operator.index(value)
    if not low <= value <= high:
        raise ValueError(f"{what} {value} is outside {low} to {high}")
    return value


def _real(value, what):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    return float(value)


def _spectrum(value: Spectrum) -> "_native.RawParts":
    if not isinstance(value, Spectrum):
        raise TypeError(f"expected a quellix.Spectrum, not {type(value).__name__}")
    return value._raw()


def _filter_type(kind):
    """A filter type as the tool passes it: a name, or a 32-bit whole number
    whose low 32 bits reach the module unchanged."""
    if isinstance(kind, str):
        if kind in FILTERS:
            return FILTERS.index(kind) + 1
        raise ValueError(f"unknown filter {kind!r}: use 1-4 or one of {', '.join(FILTERS)}")
    return _whole(kind, "filter kind", -(2**31), 2**32 - 1) & 0xFFFFFFFF


def _analyses(analyses):
    if isinstance(analyses, str):
        analyses = ANALYSES if analyses == "all" else [analyses]
    try:
        names = [n.replace("_", "-") if isinstance(n, str) else n for n in analyses]
    except TypeError:
        raise TypeError("analyses must be \"all\" or an iterable of names") from None
    for n in names:
        if n not in ANALYSES:
            raise ValueError(f"unknown analysis {n!r}: use \"all\" or some of "
                             f"{', '.join(ANALYSES)}")
    if not names:
        raise ValueError("no analysis selected: pick some of " + ", ".join(ANALYSES) +
                         ", or \"all\"")
    return [a in names for a in ANALYSES]


_KINDS = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"),
          (stat.S_ISSOCK, "a socket"))


def _must_be_a_file(path):
    # As the tool does: a missing file or a folder is named by the system
    # here, not left to the module's "image dimension size 0" or a stream's
    # internals; and only a regular file is opened, as a FIFO blocks its
    # reader and a device may never end.
    mode = os.stat(path).st_mode
    if stat.S_ISDIR(mode):
        raise IsADirectoryError(errno.EISDIR, "a folder, not a file", path)
    if not stat.S_ISREG(mode):
        kind = next((k for test, k in _KINDS if test(mode)), "something else")
        raise OSError(errno.EINVAL, f"not a regular file but {kind}", path)
    # What the system refuses is its own error too (PermissionError), not
    # the readers' "cannot open"; without blocking, should a FIFO have taken
    # the file's place since.
    os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC))


def _stderr(text):
    sys.stderr.write(text)
    sys.stderr.flush()


_NON_FINITE = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}


def _figures(value):
    """An analysis of the tool's JSON object with its non-finite figures as
    floats; its case text ("error") stays text."""
    if isinstance(value, dict):
        return {k: v if k == "error" else _figures(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_figures(v) for v in value]
    return _NON_FINITE.get(value, value) if isinstance(value, str) else value


def _results(text, path):
    results = json.loads(text)
    results["file"] = path
    for key in ("energyResolution", "inverseHoleCount", "fioriPB", "totalPB", "solidAngle",
                "calibration", "lowEnergy"):
        if key in results:
            results[key] = _figures(results[key])
    return results


class NiOxResult:
    """What Quellix_NiOx gives: the report (its window's title and text, as
    the tool prints them), the fitted Ni Ka curve, the "Gaussian Fit"
    spectrum (None unless the energy resolution was asked for), and the
    results as data.

    `results` is the dict of the tool's `niox --json` object for the same
    spectrum, analyses and thickness: "file" is the spectrum's path (None
    for a spectrum that was not read from a file), and non-finite figures
    are float('nan'), float('inf') and float('-inf') where the tool writes
    "NaN", "Infinity" and "-Infinity". The results come from the analyses
    linked into the package, which are the module's own only for the module
    beside it: a Session on another module file gives results None.
    """

    def __init__(self, report: str, fit: Optional[Spectrum],
                 results: Optional[Dict[str, Any]] = None,
                 spectrum: Optional[Spectrum] = None) -> None:
        self.report = report
        self.fit = fit
        self.results = results
        self.spectrum = spectrum

    def _repr_html_(self) -> str:
        """The figures of the results as an HTML table, as a notebook shows it."""
        return _notebook.results_html(self.results, self.report)

    def plot(self) -> Plot:
        """The Ni K plot of the spectrum the test ran on, as the tool's niox
        --plot draws it (with the fitted curve when the energy resolution
        was asked for): a Plot, shown by a notebook, written by save(path)."""
        if self.spectrum is None:
            raise ValueError("this result holds no spectrum to plot")
        return _notebook.ni_k_plot(self.spectrum, self.fit)

    def __repr__(self) -> str:
        title = self.report.partition("\n")[0]
        return f"<quellix.NiOxResult {title!r} fit={self.fit!r}>"


_lock = threading.Lock()
_current = None


class Session:
    """The stand-alone host with a module loaded, linked and started.

    One session is open at a time (the host is one per process). The
    package's functions use the open one, or open one on the module beside
    the package; open Session(module_path) first to use another module.
    result_sink receives each results line of the module (default: written
    to sys.stderr; e.g. logging.getLogger("quellix").info). The module's
    diagnostic line (its data reader's line counts) is a debug record of
    logging.getLogger("quellix"). threads sets the threads the module may
    use in a call, as the tool's --threads (default: the CPUs the process
    may run on). The module runs without the interpreter's lock: other
    Python threads go on meanwhile, and each sink call takes it back.
    """

    def __init__(self, module_path: Optional[PathArg] = None,
                 result_sink: Optional[Callable[[str], Any]] = None,
                 threads: Optional[int] = None) -> None:
        global _current
        native_path = None if module_path is None else c_path(module_path, "module_path")
        if result_sink is not None and not callable(result_sink):
            raise TypeError("result_sink must be callable")
        if threads is not None:
            threads = _whole(threads, "threads", 1, 1024)
        with _lock:
            if _current is not None and not _current.closed:
                raise RuntimeError(f"a quellix session is open on {_current.module_path}: "
                                   "close it first")
            self._native = _native.NativeSession(native_path, result_sink or _stderr)
            if threads is not None:
                self._native.worker_threads = threads
            _current = self

    def close(self) -> None:
        """Shuts the module down and unloads it. From another thread while a
        call is inside the module, waits for the call to end; from inside a
        call (a result sink), raises RuntimeError."""
        self._native.close()

    @property
    def closed(self) -> bool:
        """Whether the session has been closed."""
        return self._native.closed

    @property
    def module_path(self) -> str:
        """The module file the session loaded."""
        return self._native.module_path

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def threads(self) -> int:
        """The threads the module may use in a call."""
        return self._native.worker_threads

    @property
    def live_references(self) -> int:
        """References the host has handed out and not got back."""
        return self._native.live_references

    @property
    def held_locks(self) -> int:
        """Data locks held on the host's images."""
        return self._native.held_locks

    def functions(self) -> List[str]:
        """The registered signature texts, in registration order."""
        return self._native.functions()

    def version(self) -> str:
        """Quellix_version: the module's version text."""
        return self._native.version()

    def memory(self, selector: int) -> float:
        """Quellix_GetMemorySize (see quellix.memory)."""
        return self._native.memory(_whole(selector, "memory selector", 0, 2**32 - 1))

    def read_emsa(self, path: PathArg) -> Spectrum:
        """Quellix_EMSAtoDM: one EMSA/MAS file as a Spectrum."""
        data = c_path(path)
        path = os.fsdecode(data)
        _must_be_a_file(path)
        spectrum = Spectrum._from_raw(self._native.emsa_to_dm(data))
        spectrum.path = path
        spectrum.keywords = {keyword: value for keyword, _, value in _native.emsa_keywords(data)}
        return spectrum

    def read_series(self, folder: PathArg, prefix: Union[str, bytes],
                    extension: Union[str, bytes], first: int, last: int, step: float,
                    unit: str) -> Spectrum:
        """Quellix_EMSAstoDMLP (see quellix.read_series)."""
        low, high = -(2**31), 2**31 - 1
        return Spectrum._from_raw(self._native.emsas_to_dmlp(
            c_path(folder, "folder"), _name_part(prefix, "prefix"),
            _name_part(extension, "extension"),
            _whole(first, "first", low, high), _whole(last, "last", low, high),
            _real(step, "step"), _text(unit, "unit")))

    def load(self, path: PathArg) -> Spectrum:
        """A Spectrum from an EMSA/MAS, JSON or DM file (see quellix.load)."""
        data = c_path(path)
        path = os.fsdecode(data)
        ext = extension(path)
        if ext in EMSA_EXTENSIONS:
            return self.read_emsa(data)
        if ext in ("json", "dm3", "dm4"):
            _must_be_a_file(path)
        if ext == "json":
            spectrum = Spectrum._from_raw(_native.read_json(data))
        elif ext in ("dm3", "dm4"):
            spectrum = Spectrum._from_raw(_native.read_dm(data))
        else:
            raise ValueError(f"cannot tell the format of {path}: use .msa, .emsa, .txt, .json, "
                             ".dm3 or .dm4")
        spectrum.path = path
        return spectrum

    def filter(self, spectrum: Spectrum, kind: Union[int, str],
               resolution_eV: Optional[float] = None) -> Spectrum:
        """Quellix_SpectrumFilter (see quellix.filter)."""
        number = _filter_type(kind)
        resolution = None if resolution_eV is None else _real(resolution_eV, "resolution_eV")
        raw = _spectrum(spectrum)
        return Spectrum._from_raw(self._native.spectrum_filter(*raw, number, resolution))

    def niox(self, spectrum: Spectrum, analyses: Analyses = "all",
             thickness_nm: Optional[float] = None) -> NiOxResult:
        """Quellix_NiOx (see quellix.niox)."""
        selected = _analyses(analyses)
        if selected[4] and thickness_nm is None:
            raise ValueError("the solid angle needs the film thickness: give thickness_nm")
        thickness = None if thickness_nm is None else _real(thickness_nm, "thickness_nm")
        raw = _spectrum(spectrum)
        path = None if spectrum.path is None else fspath(spectrum.path, "Spectrum.path")
        file = b"quellix.Spectrum" if path is None else c_path(path, "Spectrum.path")
        resolution, holes, fiori, total, solid_angle, calibration, low_energy = selected
        report, fit, error, results = self._native.niox(
            *raw, resolution, holes, fiori, total, solid_angle, calibration, low_energy,
            thickness, file)
        if error is not None:
            exception = ScriptError(error)
            exception.report = report  # what the module wrote before it failed
            raise exception
        return NiOxResult(report, None if fit is None else Spectrum._from_raw(fit),
                          None if results is None else _results(results, path), spectrum)


@atexit.register
def _close():
    # The module shuts down while the interpreter can still run the sink.
    if _current is not None:
        _current.close()


def session() -> Session:
    """The open session, opened on the module beside the package if none is."""
    with _lock:
        current = _current
    return current if current is not None and not current.closed else Session()


def version() -> str:
    """Quellix_version: the module's version text."""
    return session().version()


def memory(selector: int) -> float:
    """Quellix_GetMemorySize: 1 available physical memory, 2 total physical,
    3 committable now, 4 total committable, 5 free address space, 6 its
    total (others as 3), in MiB; -1 when the system cannot tell."""
    return session().memory(selector)


def read_emsa(path: PathArg) -> Spectrum:
    """Quellix_EMSAtoDM: one EMSA/MAS file as a Spectrum."""
    return session().read_emsa(path)


def read_series(folder: PathArg, prefix: Union[str, bytes], extension: Union[str, bytes],
                first: int, last: int, step: float, unit: str) -> Spectrum:
    """Quellix_EMSAstoDMLP: files folder/prefix<n>.extension, n = first..last,
    as the rows of a line profile whose rows lie step unit apart."""
    return session().read_series(folder, prefix, extension, first, last, step, unit)


def load(path: PathArg) -> Spectrum:
    """A Spectrum from an EMSA/MAS file (.msa, .emsa, .txt; through
    Quellix_EMSAtoDM), a JSON image file (.json) or a DM file (.dm3, .dm4)."""
    return session().load(path)


def filter(spectrum: Spectrum, kind: Union[int, str],  # noqa: A001 - the script function's name
           resolution_eV: Optional[float] = None) -> Spectrum:
    """Quellix_SpectrumFilter: kind 1-4 or first-derivative, second-derivative,
    fixed-tophat, variable-tophat. resolution_eV is stored as the tag
    "EDS:Detector info:Energy resolution" of the filtered copy first (the
    top-hats need it)."""
    return session().filter(spectrum, kind, resolution_eV)


def niox(spectrum: Spectrum, analyses: Analyses = "all",
         thickness_nm: Optional[float] = None) -> NiOxResult:
    """Quellix_NiOx: analyses "all" or some of resolution, hole-count, fiori,
    total, solid-angle (the solid angle needs thickness_nm), calibration and
    low-energy (the last two data only, in `results`, not the report). Returns a
    NiOxResult (report, fit, results); a script error is a ScriptError whose report holds what was
    written before it."""
    return session().niox(spectrum, analyses, thickness_nm)
