// quellix._native's QC history: the tool's history library on the same
// database file, each call opening it as one of the tool's commands does
// (so that a History object holds no lock between calls). Rows cross as
// the tool's JSON text, decoded by the package.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "Evaluation.hpp"
#include "history/Limits.hpp"
#include "history/QcHistory.hpp"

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

// Which rows a call asks for; a filter left out takes every row.
struct RowFilter {
  std::optional<std::string> since, detector, microscope;

  bool takes(const records::Json &row) const {
    const auto matches = [&](const char *key, const std::optional<std::string> &wanted) {
      return !wanted || (row[key].is_string() && row[key].get<std::string>() == *wanted);
    };
    return matches("detector", detector) && matches("microscope", microscope);
  }
};

// The rows in acquisition order with their recordings, the interpreter
// released while SQLite reads (another recorder may hold the lock).
std::vector<records::Json> readRows(const std::string &path, const RowFilter &filter,
                                    std::vector<history::Recording> *recordings) {
  py::gil_scoped_release released;
  QcHistory database(path, QcHistory::Mode::Read);
  std::vector<history::Recording> all;
  std::vector<records::Json> rows = database.rows(filter.since, &all);
  std::vector<records::Json> kept;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!filter.takes(rows[i])) continue;
    kept.push_back(std::move(rows[i]));
    if (recordings) recordings->push_back(std::move(all[i]));
  }
  return kept;
}

struct RecordingFacts {
  std::optional<std::string> detector, microscope, operatorName, note;
};

// One transaction for all of `evaluations`, as `niox --record` writes a
// batch; a given detector or microscope stands for what the tags said.
int append(const std::string &path, const std::vector<const Evaluation *> &evaluations,
           const RecordingFacts &facts) {
  if (facts.operatorName || facts.note)
    throw history::HistoryError("QC history " + path +
                                ": this history keeps no operator or note yet; nothing was "
                                "recorded");
  std::vector<records::FileResults> results;
  results.reserve(evaluations.size());
  for (const Evaluation *e : evaluations) {
    results.push_back(e->results);
    if (facts.detector) results.back().facts.detector = *facts.detector;
    if (facts.microscope) results.back().facts.microscope = *facts.microscope;
  }
  py::gil_scoped_release released;
  QcHistory database(path, QcHistory::Mode::Append);
  return database.append(results);
}

py::str rowsJson(const std::string &path, const RowFilter &filter) {
  return fsText(records::jsonText(records::Json(readRows(path, filter, nullptr))));
}

// The history as a table of the tool's CSV columns, every figure, and the
// case texts of the analyses that can report one: {"columns": [...],
// "rows": [[...], ...]}, non-finite figures as the JSON writes them.
py::str tableJson(const std::string &path, const RowFilter &filter) {
  const std::vector<records::Json> rows = readRows(path, filter, nullptr);
  const char *const facts[] = {"file",       "name",     "acquired",    "recorded",
                               "microscope", "detector", "thickness_nm"};
  const char *const cases[] = {"energyResolution", "inverseHoleCount", "fioriPB", "totalPB",
                               "solidAngle"};
  records::Json columns = records::Json::array();
  for (const char *f : facts) columns.push_back(f);
  for (const char *c : cases) columns.push_back(std::string(c) + "_error");
  for (const records::Figure &f : records::allFigures()) columns.push_back(f.column);
  records::Json table = records::Json::array();
  for (const records::Json &row : rows) {
    records::Json line = records::Json::array();
    for (const char *f : facts) line.push_back(row[f]);
    for (const char *c : cases) {
      const auto analysis = row.find(c);
      line.push_back(analysis != row.end() && analysis->contains("error") ? (*analysis)["error"]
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

// The limits on the latest evaluation, as `qc --limit` checks them: the
// outcomes as the JSON's "limits" (none when there is no evaluation), the
// latest row's file, and the tool's failure lines.
py::tuple check(const std::string &path, const std::vector<std::string> &limitTexts,
                const RowFilter &filter) {
  std::vector<history::Limit> limits;
  for (const std::string &text : limitTexts) limits.push_back(history::parseLimit(text));
  std::vector<history::Recording> recordings;
  const std::vector<records::Json> rows = readRows(path, filter, &recordings);
  const std::optional<std::size_t> at = history::latestEvaluation(recordings);
  if (!at)
    return py::make_tuple(
        py::none(), py::none(),
        std::vector<py::str>{fsText("limit failed: " + path + ": no evaluation to check")});
  const records::Json &latest = rows[*at];
  const std::vector<history::LimitOutcome> outcomes = history::checkLimits(latest, limits);
  const std::string file = latest["file"].is_string() ? latest["file"].get<std::string>() : "";
  std::vector<py::str> failures;
  for (const history::LimitOutcome &o : outcomes)
    if (!o.pass) failures.push_back(fsText(history::limitFailure(file, o)));
  return py::make_tuple(fsText(records::jsonText(history::limitsJson(outcomes))),
                        fsText(records::jsonText(latest)), failures);
}

}  // namespace

void bindHistory(py::module_ &m) {
  static py::exception<history::HistoryError> historyError(m, "HistoryError", PyExc_RuntimeError);
  // Registered after the module's own translator, so tried before it.
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const history::HistoryError &e) {
      PyErr_SetObject(historyError.ptr(), fsText(e.what()).ptr());
    }
  });

  py::class_<Evaluation>(m, "Evaluation").def_property_readonly("file", [](const Evaluation &e) {
    return fsText(e.results.file);
  });

  const auto filter = [](std::optional<std::string> since, std::optional<std::string> detector,
                         std::optional<std::string> microscope) {
    return RowFilter{std::move(since), std::move(detector), std::move(microscope)};
  };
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
      "history_rows",
      [filter](const std::string &path, std::optional<std::string> since,
               std::optional<std::string> detector, std::optional<std::string> microscope) {
        return rowsJson(path, filter(since, detector, microscope));
      },
      py::arg("path"), py::arg("since"), py::arg("detector"), py::arg("microscope"));
  m.def(
      "history_table",
      [filter](const std::string &path, std::optional<std::string> since,
               std::optional<std::string> detector, std::optional<std::string> microscope) {
        return tableJson(path, filter(since, detector, microscope));
      },
      py::arg("path"), py::arg("since"), py::arg("detector"), py::arg("microscope"));
  m.def(
      "history_check",
      [filter](const std::string &path, const std::vector<std::string> &limits,
               std::optional<std::string> since, std::optional<std::string> detector,
               std::optional<std::string> microscope) {
        return check(path, limits, filter(since, detector, microscope));
      },
      py::arg("path"), py::arg("limits"), py::arg("since"), py::arg("detector"),
      py::arg("microscope"));
  m.def(
      "parse_limit", [](const std::string &text) { history::parseLimit(text); }, py::arg("text"));
}

}  // namespace quellix::python
