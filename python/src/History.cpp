// quellix._native's QC history: the tool's history library on the same
// database file, each call opening it as one of the tool's commands does
// (so that a History object holds no lock between calls). Rows cross as
// the tool's JSON text, decoded by the package.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Evaluation.hpp"
#include "history/ControlChart.hpp"
#include "history/Limits.hpp"
#include "history/QcHistory.hpp"
#include "history/TableColumns.hpp"

namespace py = pybind11;

namespace quellix::python {

namespace {

using history::QcHistory;

// As os.fsdecode gives a file name: a message naming a file that is not
// UTF-8 cannot fail to convert.
py::str fsText(const std::string &text) {
  PyObject *decoded =
      PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!decoded) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

// The rows `filter` takes in acquisition order with their recordings, the
// interpreter released while SQLite reads (another recorder may hold the
// lock).
std::vector<records::Json> readRows(const std::string &path, const history::RowFilter &filter,
                                    std::vector<history::Recording> *recordings) {
  py::gil_scoped_release released;
  QcHistory database(path, QcHistory::Mode::Read);
  return database.rows(filter, recordings);
}

// One transaction for all of `evaluations`, as `niox --record` writes a
// batch: for each, the row it was added as or the one of its identity that
// was there, and whether it was added.
std::vector<std::pair<long long, bool>> append(const std::string &path,
                                               const std::vector<const Evaluation *> &evaluations,
                                               const history::RecordingFacts &facts) {
  std::vector<records::FileResults> results;
  results.reserve(evaluations.size());
  for (const Evaluation *e : evaluations) results.push_back(e->results);
  std::vector<history::Appended> appended;
  {
    py::gil_scoped_release released;
    QcHistory database(path, QcHistory::Mode::Append);
    appended = database.append(results, facts);
  }
  std::vector<std::pair<long long, bool>> outcomes;
  for (const history::Appended &a : appended) outcomes.emplace_back(a.id, a.added);
  return outcomes;
}

void retire(const std::string &path, long long id, const std::string &reason) {
  py::gil_scoped_release released;
  QcHistory database(path, QcHistory::Mode::Update);
  database.retire(id, reason);
}

py::str rowsJson(const std::string &path, const history::RowFilter &filter) {
  return fsText(records::jsonText(records::Json(readRows(path, filter, nullptr))));
}

// The history as a table of the columns of `qc --csv` with every figure:
// {"columns": [...], "rows": [[...], ...]}, non-finite figures as the JSON
// writes them.
py::str tableJson(const std::string &path, const history::RowFilter &filter) {
  const std::vector<records::Json> rows = readRows(path, filter, nullptr);
  struct Fact {
    const char *column, *key;
  };
  const Fact facts[] = {{"id", "id"},
                        {"file", "file"},
                        {"name", "name"},
                        {"acquired", "acquired"},
                        {"recorded", "recorded"},
                        {"detector", "detector"},
                        {"microscope", "microscope"},
                        {"detector_type", "detectorType"},
                        {"operator", "operator"},
                        {"note", "note"}};
  const char *const cases[] = {"energyResolution", "inverseHoleCount", "fioriPB", "totalPB",
                               "solidAngle"};
  records::Json columns = records::Json::array();
  for (const Fact &f : facts) columns.push_back(f.column);
  for (const char *c : {"retired", "retired_reason", "thickness_nm"}) columns.push_back(c);
  for (const char *c : cases) columns.push_back(std::string(c) + "_error");
  for (const records::Figure &f : records::allFigures()) columns.push_back(f.column);
  records::Json table = records::Json::array();
  for (const records::Json &row : rows) {
    records::Json line = records::Json::array();
    const auto at = [&row](const char *key) {
      const auto it = row.find(key);
      return it == row.end() ? records::Json() : *it;
    };
    for (const Fact &f : facts) line.push_back(at(f.key));
    const records::Json retired = at("retired");
    for (const char *key : {"at", "reason"})
      line.push_back(retired.is_object() ? retired[key] : records::Json());
    line.push_back(at("thickness_nm"));
    for (const char *c : cases) {
      const records::Json analysis = at(c);
      line.push_back(analysis.is_object() && analysis.contains("error") ? analysis["error"]
                                                                        : records::Json());
    }
    for (const records::Figure &f : records::allFigures()) {
      const std::optional<double> v = records::figureIn(row, f);
      line.push_back(v ? records::figureValue(*v) : records::Json());
    }
    table.push_back(std::move(line));
  }
  return fsText(records::jsonText(records::Json{{"columns", columns}, {"rows", table}}));
}

// As `qc` asks for charts; a name that is no figure is the history's
// error here, as the package has always raised it.
std::vector<history::ChartRequest> chartRequests(const std::vector<history::Limit> &limits,
                                                 const std::vector<std::string> &names) {
  std::vector<records::Figure> named;
  for (const std::string &name : names) {
    try {
      named.push_back(history::chartedFigure(name, "chart figure"));
    } catch (const history::ChartUsageError &e) {
      throw history::HistoryError(e.what());
    }
  }
  return history::chartRequests(limits, named);
}

std::string detectorOf(const records::Json &row) {
  const auto it = row.find("detector");
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

// What a check or a chart is asked for beside the rows.
struct ChartsAsked {
  history::Baseline baseline;
  std::vector<std::string> figures;
  bool allRules = false;
  bool any() const { return baseline.count || baseline.until || !figures.empty(); }
};

// The limits, and with charts the run rules, on each detector's latest
// evaluation, as `qc --limit` judges them: those rows as `qc --json` gives
// them (with "limits", and "rules" where one was broken on them), the
// tool's failure lines, and the charts (null unless asked).
py::tuple check(const std::string &path, const std::vector<std::string> &limitTexts,
                const history::RowFilter &filter, const ChartsAsked &asked) {
  std::vector<history::Limit> limits;
  for (const std::string &text : limitTexts) limits.push_back(history::parseLimit(text));
  std::vector<history::Recording> recordings;
  std::vector<records::Json> rows = readRows(path, filter, &recordings);
  std::vector<history::DetectorCharts> charts;
  records::Json chartsText;
  if (asked.any()) {
    charts = history::controlCharts(rows, asked.baseline, chartRequests(limits, asked.figures));
    chartsText = history::chartsJson(rows, charts, history::RowIds::Given);
    for (const history::DetectorCharts &d : charts)
      for (const history::FigureChart &f : d.figures)
        for (const history::FlaggedPoint &p : f.flags)
          rows[p.row]["rules"].push_back(
              {{"figure", f.figure.path}, {"rule", p.rule}, {"text", history::ruleText(p.rule)}});
  }
  records::Json latest = records::Json::array();
  std::vector<py::str> failures;
  for (const std::size_t at : history::latestPerDetector(recordings)) {
    records::Json &row = rows[at];
    const std::vector<history::LimitOutcome> outcomes = history::checkLimits(row, limits);
    row["limits"] = history::limitsJson(outcomes);
    const std::string file = row["file"].is_string() ? row["file"].get<std::string>() : "";
    const std::string detector = detectorOf(row);
    for (const history::LimitOutcome &o : outcomes)
      if (!o.pass)
        failures.push_back(fsText(history::limitFailure(file, o) + " (detector " +
                                  (detector.empty() ? history::kUnnamedDetector : detector) + ")"));
    // Rule 1 on the latest fails as a limit does; the others only flag,
    // unless all rules are asked.
    for (const history::DetectorCharts &d : charts) {
      if (d.detector != detector) continue;
      for (const history::FigureChart &f : d.figures)
        for (const history::FlaggedPoint &p : f.flags)
          if (p.row == at && (p.rule == 1 || asked.allRules))
            failures.push_back(fsText(history::ruleBroken(file, f, p)));
    }
    latest.push_back(std::move(row));
  }
  if (latest.empty())
    failures.push_back(fsText("limit failed: " + path + ": no evaluation to check"));
  return py::make_tuple(fsText(records::jsonText(latest)), failures,
                        chartsText.is_null() ? py::object(py::none())
                                             : py::object(fsText(records::jsonText(chartsText))));
}

// Each detector's control charts, as `qc --baseline ... --chart ...`
// finds them, as JSON text.
py::str charts(const std::string &path, const history::RowFilter &filter,
               const ChartsAsked &asked) {
  const std::vector<records::Json> rows = readRows(path, filter, nullptr);
  return fsText(records::jsonText(history::chartsJson(
      rows, history::controlCharts(rows, asked.baseline, chartRequests({}, asked.figures)),
      history::RowIds::Given)));
}

// The rows a call names; a date the history would not compare is refused.
history::RowFilter rowFilter(const std::optional<std::string> &since,
                             std::optional<std::string> detector,
                             std::optional<std::string> microscope, bool withRetired) {
  history::RowFilter filter;
  if (since) {
    filter.since = history::parseDate(*since);
    if (!filter.since)
      throw py::value_error("since \"" + *since +
                            "\": expected a date YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS");
  }
  filter.detector = std::move(detector);
  filter.microscope = std::move(microscope);
  filter.retired =
      withRetired ? history::RowFilter::Retired::Kept : history::RowFilter::Retired::Left;
  return filter;
}

}  // namespace

void bindHistory(py::module_ &m) {
  static py::exception<history::HistoryError> historyError(m, "HistoryError", PyExc_RuntimeError);
  // Registered after the module's own translator, so tried before it.
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const history::ChartUsageError &e) {
      // A baseline the caller asked wrongly, not a fault of the history.
      PyErr_SetObject(PyExc_ValueError, fsText(e.what()).ptr());
    } catch (const history::HistoryError &e) {
      PyErr_SetObject(historyError.ptr(), fsText(e.what()).ptr());
    }
  });
  m.attr("UNNAMED_DETECTOR") = history::kUnnamedDetector;

  py::class_<Evaluation>(m, "Evaluation").def_property_readonly("file", [](const Evaluation &e) {
    return fsText(e.results.file);
  });

  m.def(
      "history_append",
      [](const std::string &path, const std::vector<const Evaluation *> &evaluations,
         std::optional<std::string> detector, std::optional<std::string> microscope,
         std::optional<std::string> operatorName, std::optional<std::string> note) {
        return append(
            path, evaluations,
            {std::move(detector), std::move(microscope), std::move(operatorName), std::move(note)});
      },
      py::arg("path"), py::arg("evaluations"), py::arg("detector"), py::arg("microscope"),
      py::arg("operator"), py::arg("note"));
  m.def(
      "history_charts",
      [](const std::string &path, const std::optional<std::string> &since,
         std::optional<std::string> detector, std::optional<std::string> microscope,
         std::optional<std::size_t> baselineCount, std::optional<std::string> baselineUntil,
         std::vector<std::string> figures) {
        return charts(path, rowFilter(since, detector, microscope, false),
                      {{baselineCount, std::move(baselineUntil)}, std::move(figures), false});
      },
      py::arg("path"), py::arg("since"), py::arg("detector"), py::arg("microscope"),
      py::arg("baseline"), py::arg("baseline_until"), py::arg("figures"));
  m.def("history_retire", &retire, py::arg("path"), py::arg("id"), py::arg("reason"));
  m.def(
      "history_name", [](const std::string &path) { return fsText(history::historyName(path)); },
      py::arg("path"));
  m.def(
      "history_copy",
      [](const std::string &source, const std::string &destination) {
        py::gil_scoped_release released;
        QcHistory from(source, QcHistory::Mode::Read);
        QcHistory to(destination, QcHistory::Mode::Append);
        const history::CopyOutcome copied = from.copyTo(to);
        return std::pair<long long, long long>(copied.added, copied.present);
      },
      py::arg("source"), py::arg("destination"));
  m.def(
      "history_rows",
      [](const std::string &path, const std::optional<std::string> &since,
         std::optional<std::string> detector, std::optional<std::string> microscope,
         bool withRetired) {
        return rowsJson(path, rowFilter(since, detector, microscope, withRetired));
      },
      py::arg("path"), py::arg("since"), py::arg("detector"), py::arg("microscope"),
      py::arg("with_retired"));
  m.def(
      "history_table",
      [](const std::string &path, const std::optional<std::string> &since,
         std::optional<std::string> detector, std::optional<std::string> microscope,
         bool withRetired) {
        return tableJson(path, rowFilter(since, detector, microscope, withRetired));
      },
      py::arg("path"), py::arg("since"), py::arg("detector"), py::arg("microscope"),
      py::arg("with_retired"));
  m.def(
      "history_check",
      [](const std::string &path, const std::vector<std::string> &limits,
         const std::optional<std::string> &since, std::optional<std::string> detector,
         std::optional<std::string> microscope, std::optional<std::size_t> baselineCount,
         std::optional<std::string> baselineUntil, std::vector<std::string> figures,
         bool allRules) {
        return check(path, limits, rowFilter(since, detector, microscope, false),
                     {{baselineCount, std::move(baselineUntil)}, std::move(figures), allRules});
      },
      py::arg("path"), py::arg("limits"), py::arg("since"), py::arg("detector"),
      py::arg("microscope"), py::arg("baseline"), py::arg("baseline_until"), py::arg("figures"),
      py::arg("all_rules"));
}

}  // namespace quellix::python
