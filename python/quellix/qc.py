"""The QC history from Python: the database `quellix niox --record` appends to
and `quellix qc` reads, through the same history library, schema and limits
as the tool, so that a row recorded here shows in `quellix qc` and one the
tool recorded reads back here with the same figures.

    history = quellix.qc.History("qc.sqlite")
    history.record(quellix.niox(quellix.load("week12.msa")), detector="SDD-1")
    history.to_pandas().plot(x="acquired", y="energyResolution_fwhmMnKa_eV")
    if not history.check(["fwhmMnKa_eV <= 135"]):
        ...

Each call opens the file as one of the tool's commands does and closes it
again, so a History holds no lock between calls and other recorders may
write the same file meanwhile.
"""

from __future__ import annotations

import datetime
import json
import os
import sys
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any, Optional, Tuple, Union

from . import NiOxResult, _figures, _native
from ._spectrum import c_path, c_text

if TYPE_CHECKING:
    import pandas

__all__ = ["History", "HistoryError", "LimitCheck"]

HistoryError = _native.HistoryError
HistoryError.__module__ = __name__
HistoryError.__doc__ = ("A QC history that cannot be opened, read or written, or a limit that "
                        "cannot be parsed; the message names the file or the limit.")

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
When = Union[str, datetime.date]

# The analyses whose figures sit in a row as a nested object.
_ANALYSES = ("energyResolution", "inverseHoleCount", "fioriPB", "totalPB", "solidAngle",
             "calibration", "lowEnergy")
_TEXT_COLUMNS = ("file", "name", "acquired", "recorded", "detector", "microscope", "detector_type",
                 "operator", "note", "retired", "retired_reason")
_TIMES = {"acquired": "%Y-%m-%dT%H:%M:%S", "recorded": "%Y-%m-%dT%H:%M:%SZ",
          "retired": "%Y-%m-%dT%H:%M:%SZ"}
_NON_FINITE = {"NaN": float("nan"), "Infinity": float("inf"), "-Infinity": float("-inf")}


def _since(since: Optional[When]) -> Optional[bytes]:
    """An acquisition time to read from, as the tool's --since takes it:
    a date YYYY-MM-DD or a time YYYY-MM-DDTHH:MM:SS (the instrument's
    local time, as recorded), or a datetime.date or datetime.datetime."""
    if since is None:
        return None
    if isinstance(since, datetime.datetime):
        return since.strftime("%Y-%m-%dT%H:%M:%S").encode()
    if isinstance(since, datetime.date):
        return since.isoformat().encode()
    if not isinstance(since, str):
        raise TypeError(f"since must be a date, a datetime or text, not {type(since).__name__}")
    text: bytes = c_text(since, "since")  # the history judges it, as for the tool
    return text


def _name(value: Optional[str], what: str) -> Optional[bytes]:
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{what} must be text, not {type(value).__name__}")
    if not value.strip():
        raise ValueError(f"{what} is empty")
    text: bytes = c_text(value, what)
    return text


def _limits(limits: Union[str, Iterable[str]]) -> list[bytes]:
    if isinstance(limits, str):
        limits = [limits]
    texts = []
    for limit in limits:
        if not isinstance(limit, str):
            raise TypeError(f"a limit must be text \"FIGURE OP NUMBER\", not "
                            f"{type(limit).__name__}")
        texts.append(c_text(limit, "limit"))
    return texts


def _row(row: dict[str, Any]) -> dict[str, Any]:
    for key in _ANALYSES:
        if key in row:
            row[key] = _figures(row[key])
    return row


def _count(baseline: Optional[int]) -> Optional[int]:
    """A baseline's number of evaluations."""
    if baseline is None:
        return None
    if isinstance(baseline, bool) or not isinstance(baseline, int):
        raise TypeError(f"baseline must be a whole number, not {type(baseline).__name__}")
    if baseline < 0:
        raise ValueError(f"baseline {baseline}: a number of evaluations is not negative")
    return baseline


def _figure_names(figures: Union[str, Sequence[str]]) -> list[bytes]:
    names = [figures] if isinstance(figures, str) else list(figures)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"a figure must be named by text, not {type(name).__name__}")
    return [c_text(n, "figure") for n in names]


class LimitCheck:
    """The limits checked on each detector's latest evaluation, as
    `quellix qc --limit` checks them: true when every limit passed.

    `latest` holds those evaluations' rows (one per detector, unnamed
    first, then by name), each with its "limits": one dict per limit as the
    tool's JSON writes them (figure, op, limit, value, pass; value None
    where the analysis gave none). A history with no evaluation to check
    fails. `failures` holds the tool's "limit failed: ..." lines and, with
    a baseline, its "rule broken: ..." line for each run rule that fails
    the check; `charts` the charts as charts() gives them (None without a
    baseline or a charted figure), and each of `latest` holds the "rules"
    broken on it, as in `qc --json`.
    """

    def __init__(self, latest: list[dict[str, Any]], failures: list[str],
                 charts: Optional[list[dict[str, Any]]] = None) -> None:
        self.latest = latest
        self.failures = failures
        self.charts = charts

    @property
    def passed(self) -> bool:
        """Whether the tool would exit 0 rather than 3 for these limits."""
        return not self.failures

    @property
    def outcomes(self) -> list[dict[str, Any]]:
        """Every limit's outcome, of every detector's latest evaluation."""
        return [o for row in self.latest for o in row["limits"]]

    def __bool__(self) -> bool:
        return self.passed

    def __repr__(self) -> str:
        state = "passed" if self.passed else "failed: " + "; ".join(self.failures)
        return f"<quellix.qc.LimitCheck {state}>"


class History:
    """A QC history, as the tool keeps it: an SQLite file's path, or a
    PostgreSQL server's connection URI ("postgresql://...", libpq's syntax,
    environment and service files).

    A file need not exist until the first record(), which creates it; an
    older schema version is read as it is and upgraded by the first write,
    as the tool does. Errors of the database or of a limit are HistoryError.
    `path` names the history as messages do: a server's address without
    its password.
    """

    def __init__(self, path: PathLike) -> None:
        self._path = c_path(path, "path")
        self.path: str = _native.history_name(self._path)

    def __repr__(self) -> str:
        return f"<quellix.qc.History {self.path!r}>"

    def record(self, result: Union[NiOxResult, Iterable[NiOxResult]],
               detector: Optional[str] = None, microscope: Optional[str] = None,
               operator: Optional[str] = None, note: Optional[str] = None) -> int:
        """Appends the evaluation of a NiOxResult (or of each of several) in
        one transaction, as `quellix niox --record` does, with the recording
        facts given, and returns how many rows were added. An evaluation of
        the same spectrum, inputs, acquisition time, detector and microscope
        as a row already there adds none, with a note on sys.stderr naming
        that row. Without a detector the evaluation is the unnamed
        detector's, with a note saying so; without a microscope, the spectrum's tag
        "Microscope Info:Microscope" names it where set."""
        results = [result] if isinstance(result, NiOxResult) else list(result)
        evaluations = []
        for r in results:
            if not isinstance(r, NiOxResult):
                raise TypeError(f"expected a quellix.NiOxResult, not {type(r).__name__}")
            if r._evaluation is None:
                raise ValueError("this NiOxResult has no results to record: it came from a "
                                 "module other than the package's own")
            evaluations.append(r._evaluation)
        if not evaluations:
            return 0
        outcomes = self._native_call(_native.history_append, evaluations,
                                     _name(detector, "detector"), _name(microscope, "microscope"),
                                     _name(operator, "operator"), _name(note, "note"))
        added = 0
        for evaluation, (row, was_added) in zip(evaluations, outcomes):
            if was_added:
                added += 1
            else:
                sys.stderr.write(f"note: {evaluation.file}: already recorded as evaluation "
                                 f"{row}\n")
        if added and detector is None:
            sys.stderr.write(f"note: {self.path}: recorded without a detector, shown as "
                             f"\"{_native.UNNAMED_DETECTOR}\"; name it with detector=NAME to "
                             "keep detectors apart\n")
        return added

    def copy_to(self, destination: Union["History", PathLike]) -> Tuple[int, int]:
        """Copies every evaluation, retired ones too, to `destination` (a
        History, a file's path or a server's URI) in one transaction, as
        `quellix qc SRC --copy-to DST` does: (rows added, rows whose
        evaluation was there already)."""
        target = destination._path if isinstance(destination, History) else c_path(
            destination, "destination")
        added, present = self._native_call(_native.history_copy, target)
        return added, present

    def retire(self, id: int, reason: str) -> None:  # noqa: A002 - the row's column
        """Marks evaluation `id` (a row's "id") retired, now, for `reason`,
        as `quellix qc --retire ID --reason TEXT` does: kept, and left out
        of rows, tables and checks unless with_retired. A row that is not
        there or is retired already is a HistoryError."""
        if isinstance(id, bool) or not isinstance(id, int):
            raise TypeError(f"id must be a whole number, not {type(id).__name__}")
        reason_text = _name(reason, "reason")
        self._native_call(_native.history_retire, id, reason_text)

    def rows(self, since: Optional[When] = None, detector: Optional[str] = None,
             microscope: Optional[str] = None,
             with_retired: bool = False) -> list[dict[str, Any]]:
        """Every evaluation in acquisition order (those without a time last,
        in the order recorded), as the objects of `quellix qc --json`: the
        tool's NiOx results with the recording facts (id, file, name,
        acquired, recorded, detector (None: unnamed), detectorType,
        microscope, operator, note, retired, thickness_nm), non-finite
        figures as floats. since keeps those acquired on or after it;
        detector and microscope keep those of that name ("unnamed" for the
        rows without a detector); retired rows only with with_retired."""
        text = self._native_call(_native.history_rows, _since(since), _name(detector, "detector"),
                                 _name(microscope, "microscope"), bool(with_retired))
        return [_row(r) for r in json.loads(text)]

    def to_pandas(self, since: Optional[When] = None, detector: Optional[str] = None,
                  microscope: Optional[str] = None,
                  with_retired: bool = False) -> "pandas.DataFrame":
        """The rows as a pandas DataFrame, one row per evaluation in
        acquisition order, with the columns of `quellix qc --csv`: the
        recording facts, each analysis's case text (<analysis>_error) and
        every figure by its column name (energyResolution_fwhmMnKa_eV,
        fioriPB_per10eV, ...), a figure the analysis did not give as NaN;
        "acquired", "recorded" and "retired" as datetime64 (none as NaT).
        Needs pandas."""
        try:
            import pandas
        except ImportError:
            raise ImportError("History.to_pandas needs pandas (Debian: python3-pandas)") from None
        table = json.loads(self._native_call(_native.history_table, _since(since),
                                             _name(detector, "detector"),
                                             _name(microscope, "microscope"), bool(with_retired)))
        columns = table["columns"]
        frame = pandas.DataFrame(table["rows"], columns=columns)
        texts = {c for c in columns if c in _TEXT_COLUMNS or c.endswith("_error")}
        for c in columns:
            if c not in texts:
                values = [_NON_FINITE.get(v, v) if isinstance(v, str) else v for v in frame[c]]
                frame[c] = pandas.array(values, dtype="int64" if c == "id" else "float64")
        for c, form in _TIMES.items():
            frame[c] = pandas.to_datetime(frame[c], format=form)
        return frame

    def check(self, limits: Union[str, Sequence[str]] = (), since: Optional[When] = None,
              detector: Optional[str] = None, microscope: Optional[str] = None,
              baseline: Optional[int] = None, baseline_until: Optional[When] = None,
              chart: Union[str, Sequence[str]] = (), rules: str = "1") -> LimitCheck:
        """The limits ("FIGURE OP NUMBER", as the tool's --limit takes them,
        e.g. "fwhmMnKa_eV <= 135") on each detector's latest evaluation by
        the tool's rule: the one acquired last, unless one without a time
        was recorded after it. since, detector and microscope choose the
        rows first, as for rows(); retired rows are left out. A limit that
        cannot be parsed is a HistoryError.

        With a baseline (baseline, baseline_until, as for charts()) the run
        rules are checked on the figures with a limit and those named in
        `chart`, as `qc --baseline N --chart FIGURE` checks them: rule 1
        broken on a detector's latest evaluation fails the check as a failed
        limit does; rules 2 to 4 only with rules="all" (otherwise they are
        flagged in the charts and the rows' "rules" only)."""
        if rules not in ("1", "all"):
            raise ValueError(f"rules {rules!r}: use \"1\" or \"all\"")
        latest, failures, charts = self._native_call(
            _native.history_check, _limits(limits), _since(since), _name(detector, "detector"),
            _name(microscope, "microscope"), _count(baseline), _since(baseline_until),
            _figure_names(chart), rules == "all")
        rows = [_row(r) for r in json.loads(latest)]
        for r in rows:
            r["limits"] = _figures(r["limits"])
        return LimitCheck(rows, list(failures),
                          None if charts is None else _figures(json.loads(charts)))

    def charts(self, figures: Union[str, Sequence[str]] = (), since: Optional[When] = None,
               detector: Optional[str] = None, microscope: Optional[str] = None,
               baseline: Optional[int] = None,
               baseline_until: Optional[When] = None) -> list[dict[str, Any]]:
        """Individuals control charts per detector through the history's own,
        as `qc --baseline N` (each detector's first N dated evaluations in
        acquisition order) or `--baseline-until DATE` (those acquired up to
        then) and `--chart FIGURE` find them; a baseline needs 20
        evaluations or more (fewer, or a date that is none, is a
        ValueError). Per figure: the baseline's mean and sigma (mean moving
        range / 1.128), the evaluations after it that broke a run rule (1,
        beyond 3 sigma; 2, two of three beyond 2 sigma; 3, four of five
        beyond 1 sigma; 4, eight in a row; on one side of the mean), each
        flagged on the evaluation that completes it, and always the drift,
        the least-squares slope per 30 days with its standard error.

        The figures of `quellix qc`'s table are charted always, their run
        rules unchecked; those named in `figures` (as limits name them) are
        checked. The dicts are those of `qc --json`'s charts: per detector
        "detector" (None: unnamed), "evaluations", "baselineEvaluations",
        the row ids "baselineIds" and "laterIds", and "figures", each with
        "figure" (its path), "checked", "baselinePoints", "mean", "sigma",
        "drift_per30days", "driftStandardError_per30days", "driftPoints"
        and "flags" (each with the row's "id", "file", "acquired", and
        "value", "rule", "text"). Undated and retired rows are left out."""
        text = self._native_call(_native.history_charts, _since(since),
                                 _name(detector, "detector"), _name(microscope, "microscope"),
                                 _count(baseline), _since(baseline_until),
                                 _figure_names(figures))
        charts: list[dict[str, Any]] = _figures(json.loads(text))
        return charts

    def _native_call(self, function: Any, *args: Any) -> Any:
        return function(self._path, *args)
