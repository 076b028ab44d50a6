#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "cli/Commands.hpp"
#include "history/Limits.hpp"
#include "history/QcHistory.hpp"
#include "plots/SpectrumPlot.hpp"
#include "records/NiOxResults.hpp"
#include "standalone/OutputFile.hpp"

namespace quellix::cli {

namespace {

struct NiOxArgs {
  std::vector<std::string> images;
  bool resolution = false, holeCount = false, fiori = false, total = false, solidAngle = false,
       calibration = false, lowEnergy = false, all = false;
  std::optional<double> thickness;
  std::optional<std::string> fit, plot;
  bool json = false;
  std::optional<std::string> csv, record;
  history::RecordingFacts recording;
  std::vector<std::string> limitTexts;

  std::vector<history::Limit> limits;
  niox::Selection selection() const { return {resolution, holeCount, fiori, total, solidAngle}; }
  records::DataAnalyses data() const { return {calibration, lowEnergy}; }
  // Whether the tool's own records are wanted beside the report.
  bool records() const { return json || csv || record || !limitTexts.empty(); }
};

// One file of the command: why it could not be evaluated, or where its
// results lie among the batch's and what its limits gave. A batch keeps
// this and the results' one row of figures a file, nothing more.
struct FileOutcome {
  std::string error;
  int status = kDone;
  std::optional<std::size_t> results;
  std::vector<history::LimitOutcome> limits;
};

// Resolves symbolic links and relative parts, so two spellings of one file compare equal. A path
// that cannot be resolved is returned as given.
std::string realPath(const std::string &path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

bool analysisSelected(const niox::Selection &s, const records::DataAnalyses &d,
                      const std::string &analysis) {
  return analysis == "energyResolution"   ? s.energyResolution
         : analysis == "inverseHoleCount" ? s.inverseHoleCount
         : analysis == "fioriPB"          ? s.fioriPB
         : analysis == "totalPB"          ? s.totalPB
         : analysis == "calibration"      ? d.calibration
         : analysis == "lowEnergy"        ? d.lowEnergy
         : analysis == "solidAngle"       ? s.solidAngle
                                          : false;
}

std::string numberText(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", x);
  return text;
}

// The recording facts name the rows of a history: they need --record, and
// an empty name would be no name.
void checkRecordingFacts(const NiOxArgs &a) {
  const std::pair<const char *, const std::optional<std::string> *> facts[] = {
      {"--detector", &a.recording.detector},
      {"--microscope", &a.recording.microscope},
      {"--operator", &a.recording.operator_},
      {"--note", &a.recording.note}};
  for (const auto &[flag, value] : facts) {
    if (!*value) continue;
    if (!a.record)
      throw UsageError(std::string(flag) + " names what --record DB keeps: add --record");
    if ((*value)->empty()) throw UsageError(std::string(flag) + " is empty");
  }
}

void checkArguments(NiOxArgs &a, const Tool &tool) {
  if (a.thickness && !(std::isfinite(*a.thickness) && *a.thickness > 0.0))
    throw UsageError("--thickness " + numberText(*a.thickness) +
                     ": the film thickness is a finite number of nm above 0");
  checkRecordingFacts(a);
  if (a.all)
    a.resolution = a.holeCount = a.fiori = a.total = a.solidAngle = a.calibration = a.lowEnergy =
        true;
  if (a.solidAngle && !a.thickness)
    throw UsageError("the solid angle needs the film thickness: add --thickness NM");
  if (!a.selection().any() && !a.calibration && !a.lowEnergy)
    throw UsageError(
        "niox: no analysis selected: pick one of --resolution, --hole-count, --fiori, --total, "
        "--solid-angle, --calibration, --low-energy, or --all");
  if (!a.selection().any() && !a.records())
    throw UsageError(
        "--calibration and --low-energy are data, not in the report: add --json, --csv, --record "
        "or --limit");
  if (a.fit && !a.resolution)
    throw UsageError("--fit writes the Ni Ka fit, which only --resolution (or --all) makes");
  if (a.images.size() > 1 && (a.fit || a.plot))
    throw UsageError(std::string(a.fit ? "--fit" : "--plot") +
                     " takes one IMAGE; the command names " + std::to_string(a.images.size()));
  if (a.json && a.csv) throw UsageError("--json and --csv: choose one");
  if (a.fit) Tool::checkOutput(*a.fit, OutputKind::Image);
  if (a.plot) Tool::checkOutput(*a.plot, OutputKind::Svg);
  if (a.csv) Tool::checkOutput(*a.csv, OutputKind::Csv);
  for (const std::string &text : a.limitTexts) {
    history::Limit limit = history::parseLimit(text);
    if (!analysisSelected(a.selection(), a.data(), limit.figure.analysis))
      throw UsageError("--limit \"" + text + "\": " + limit.figure.path +
                       " belongs to an analysis the command does not select");
    a.limits.push_back(std::move(limit));
  }
  // The records come from the analyses linked into the tool, which are the
  // module's own only when the module is the one built beside it.
  if (a.records() && realPath(tool.modulePath) != realPath(defaultModulePath()))
    throw UsageError(
        "--json, --csv, --record and --limit come from the analyses built into the tool, which "
        "match only its own module (" +
        defaultModulePath() + "), not " + tool.modulePath);
}

// Quellix_NiOx on the image, its report printed unless the output is JSON.
// The windows of the files before are forgotten first: a batch holds the
// report of the file in hand only.
void reportFile(Tool &tool, const NiOxArgs &a, const standalone::OwnedImage &input,
                standalone::OwnedImage &fit) {
  tool.host().forgetWindows();
  const std::size_t windowsBefore = tool.host().windows().size();
  std::optional<ScriptFailure> failure;
  try {
    tool.call("Quellix_NiOx", {input.get(), a.resolution, a.holeCount, a.fiori, a.total,
                               a.solidAngle, a.thickness.value_or(0.0), fit.variable()});
  } catch (const ScriptFailure &e) {
    failure = e;  // the report written so far is still shown
  }
  if (!a.json) {
    const auto &windows = tool.host().windows();
    try {
      for (std::size_t i = windowsBefore; i < windows.size(); ++i) {
        std::string text = windows[i].title + "\n" + windows[i].text;
        if (text.back() != '\n') text += '\n';
        tool.print(text);
      }
    } catch (const UsageError &) {
      if (failure) tool.error(failure->what());
      throw;
    }
  }
  if (failure) throw *failure;
}

// One file: the module's report and, when wanted, the records of the image
// it read, added to `evaluated`. JSON shows no report, so the module is
// called only for the fit it makes: the figures are computed once.
void evaluateFile(Tool &tool, const NiOxArgs &a, const std::string &file,
                  std::vector<records::FileResults> &evaluated, FileOutcome &outcome) {
  const standalone::OwnedImage input = tool.loadImage(file);
  standalone::OwnedImage fit;
  if (!a.json || a.fit || a.plot) reportFile(tool, a, input, fit);
  if (a.records()) {
    try {
      evaluated.push_back(records::evaluateImage(
          file, tool.host().image(input.get()), a.selection(), a.thickness, a.data(),
          a.record ? records::SpectrumHash::Computed : records::SpectrumHash::Skipped));
      for (const std::string &note : evaluated.back().facts.notes)
        tool.message("note: " + note + "\n");
    } catch (const std::runtime_error &e) {
      throw ScriptFailure(e.what());
    }
    outcome.results = evaluated.size() - 1;
  }
  // Both drawn before either is written: a plot that cannot be drawn
  // leaves no file behind.
  std::string svg;
  if (a.plot) {
    try {
      svg = plots::plotNiKRegion(tool.host().image(input.get()),
                                 fit ? &tool.host().image(fit.get()) : nullptr);
    } catch (const plots::EmptyPlot &e) {
      throw ScriptFailure(std::string("--plot: ") + e.what());
    }
  }
  if (a.fit) tool.saveImage(fit.get(), a.fit);
  if (a.plot) Tool::writeOutput(*a.plot, svg);
}

// A file's object of the JSON array, made when it is written.
records::Json objectOf(const NiOxArgs &a, const std::string &file, const FileOutcome &o,
                       const std::vector<records::FileResults> &evaluated) {
  if (!o.results) return records::errorJson(file, o.error);
  records::Json object = records::resultsJson(evaluated[*o.results]);
  if (!a.limits.empty()) object["limits"] = history::limitsJson(o.limits);
  return object;
}

std::string csvNumber(const records::Json &value) {
  if (value.is_number()) return value.dump();
  return value.is_string() ? value.get<std::string>() : "";
}

// One row per file: its facts, an error column for the file and for each
// selected analysis that can report a case, and the selected figures;
// written row by row.
void writeCsv(const NiOxArgs &a, const std::vector<FileOutcome> &outcomes,
              const std::vector<records::FileResults> &evaluated) {
  const niox::Selection selection = a.selection();
  const records::DataAnalyses data = a.data();
  std::vector<const records::Figure *> figures;
  for (const records::Figure &f : records::allFigures()) {
    if (analysisSelected(selection, data, f.analysis)) figures.push_back(&f);
  }
  std::vector<std::string> caseColumns;
  if (selection.energyResolution) caseColumns.push_back("energyResolution");
  if (selection.solidAngle) caseColumns.push_back("solidAngle");
  try {
    standalone::OutputFile out(*a.csv);
    std::string row = "file,name,acquired,error";
    for (const std::string &c : caseColumns) row += "," + c + "_error";
    for (const records::Figure *f : figures) row += "," + f->column;
    out.write(row + "\n");
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
      const records::Json o = objectOf(a, a.images[k], outcomes[k], evaluated);
      const auto text = [&](const char *key) {
        return o.contains(key) && o[key].is_string() ? records::csvText(o[key].get<std::string>())
                                                     : "";
      };
      row = text("file") + "," + text("name") + "," + text("acquired") + "," + text("error");
      for (const std::string &c : caseColumns) {
        row += ",";
        if (o.contains(c) && o[c].contains("error"))
          row += records::csvText(o[c]["error"].get<std::string>());
      }
      for (const records::Figure *f : figures) {
        const std::optional<double> x = records::figureIn(o, *f);
        row += "," + (x ? csvNumber(records::figureValue(*x)) : std::string());
      }
      out.write(row + "\n");
    }
    out.commit();
  } catch (const standalone::OutputFileError &e) {
    throw UsageError(e.what());
  }
}

// The array as nlohmann's dump with an indent of 2 lays it out, printed a
// piece at a time.
void printJson(Tool &tool, const NiOxArgs &a, const std::vector<FileOutcome> &outcomes,
               const std::vector<records::FileResults> &evaluated) {
  constexpr std::size_t kPiece = 1 << 16;
  std::string text = outcomes.empty() ? "[]\n" : "[\n";
  for (std::size_t k = 0; k < outcomes.size(); ++k) {
    text += "  ";
    for (const char c : records::jsonText(objectOf(a, a.images[k], outcomes[k], evaluated), 2)) {
      text += c;
      if (c == '\n') text += "  ";
    }
    text += k + 1 < outcomes.size() ? ",\n" : "\n]\n";
    if (text.size() >= kPiece) {
      tool.print(text);
      text.clear();
    }
  }
  tool.print(text);
}

// A named detector keeps a history's trends apart; a repeat is said, not
// dropped silently.
void recordEvaluations(Tool &tool, const NiOxArgs &a, history::QcHistory &database,
                       const std::vector<records::FileResults> &evaluated) {
  const std::vector<history::Appended> outcomes = database.append(evaluated, a.recording);
  if (!a.recording.detector)
    tool.message("note: " + database.name() + ": recorded without a detector, shown as \"" +
                 history::kUnnamedDetector +
                 "\"; name it with --detector NAME to keep detectors apart\n");
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].added)
      tool.message("note: " + evaluated[i].file + ": already recorded as evaluation " +
                   std::to_string(outcomes[i].id) + "\n");
  }
}

void runNiOx(Tool &tool, NiOxArgs &a) {
  checkArguments(a, tool);
  // A history is opened and checked before anything is evaluated; a new
  // file is made only when there is something to record. A server is
  // reached first: one that is not there fails the command at once.
  std::unique_ptr<history::QcHistory> database;
  const auto openHistory = [&] {
    database = std::make_unique<history::QcHistory>(*a.record, history::QcHistory::Mode::Append);
  };
  std::error_code noFile;
  if (a.record && (history::isServerAddress(*a.record) ||
                   std::filesystem::symlink_status(*a.record, noFile).type() !=
                       std::filesystem::file_type::not_found)) {
    openHistory();
    database->checkWritable();
  }
  // One file alone, reported as before, fails the command as it fails;
  // in a batch, or when its results are data, a failed file is an entry of
  // its own and the others go on.
  const bool batch = a.images.size() > 1 || a.records();
  std::vector<FileOutcome> outcomes;
  std::vector<records::FileResults> evaluated;
  if (a.records()) {
    outcomes.reserve(a.images.size());
    evaluated.reserve(a.images.size());
  }
  for (const std::string &file : a.images) {
    FileOutcome outcome;
    try {
      evaluateFile(tool, a, file, evaluated, outcome);
    } catch (const UsageError &e) {
      if (!batch) throw;
      outcome.error = e.what();
      outcome.status = kCannotCarryOut;
    } catch (const std::exception &e) {
      if (!batch) throw;
      outcome.error = e.what();
      outcome.status = kScriptFailed;
    }
    if (outcome.status != kDone) {
      tool.error(outcome.error);
      tool.raiseStatus(outcome.status);
    }
    if (outcome.results && !a.limits.empty()) {
      outcome.limits =
          history::checkLimits(records::resultsJson(evaluated[*outcome.results]), a.limits);
      for (const history::LimitOutcome &l : outcome.limits) {
        if (l.pass) continue;
        tool.message(history::limitFailure(file, l) + "\n");
        tool.raiseStatus(kLimitFailed);
      }
    }
    if (a.records()) outcomes.push_back(std::move(outcome));
  }

  if (a.record && !evaluated.empty()) {
    if (!database) openHistory();
    recordEvaluations(tool, a, *database, evaluated);
  }
  if (a.csv) writeCsv(a, outcomes, evaluated);
  if (a.json) printJson(tool, a, outcomes, evaluated);
}

}  // namespace

void addNiOxCommand(CLI::App &app, Tool &tool) {
  auto args = std::make_shared<NiOxArgs>();
  auto *niox = app.add_subcommand(
      "niox",
      "Evaluate an EDS detector from NiOx thin-film spectra (Quellix_NiOx); prints each report, "
      "or the results as JSON or CSV");
  niox->add_option("IMAGE", args->images,
                   "EMSA/MAS files, or image files (.json, .dm3, .dm4), evaluated in this order")
      ->required();
  niox->add_flag("--resolution", args->resolution, "Energy resolution from a fit of Ni Ka");
  niox->add_flag("--hole-count", args->holeCount, "Inverse hole count");
  niox->add_flag("--fiori", args->fiori, "Fiori peak-to-background ratio");
  niox->add_flag("--total", args->total, "Total peak-to-background ratio");
  niox->add_flag("--solid-angle", args->solidAngle, "Collection solid angle (needs --thickness)");
  niox->add_flag("--calibration", args->calibration,
                 "Energy scale from the Ni K and Mo K centroids (data only: JSON, CSV, history)");
  niox->add_flag("--low-energy", args->lowEnergy,
                 "O Ka and Ni L against Ni Ka (data only: JSON, CSV, history)");
  niox->add_flag("--all", args->all, "All seven analyses");
  niox->add_option("--thickness", args->thickness, "NiOx film thickness in nm");
  niox->add_option(
      "--fit", args->fit,
      "Write the fitted Ni Ka curve (\"Gaussian Fit\") to this image file (one IMAGE)");
  niox->add_option("--plot", args->plot,
                   "Draw the Ni K region (6 to 9.5 keV) with windows and fit as an SVG file (one "
                   "IMAGE)");
  niox->add_flag(
      "--json", args->json,
      "Print the results as one JSON array, one object per file, instead of the reports");
  niox->add_option("--csv", args->csv, "Write the results as CSV, one row per file");
  niox->add_option("--record", args->record,
                   "Append each evaluated file's results to this QC history: an SQLite file "
                   "(created when missing) or a PostgreSQL connection URI (postgresql://...)");
  niox->add_option("--detector", args->recording.detector,
                   "With --record: the detector's name, which keeps its evaluations apart "
                   "(default: none, shown as \"unnamed\")");
  niox->add_option("--microscope", args->recording.microscope,
                   "With --record: the microscope's name (default: the file's tag "
                   "\"Microscope Info:Microscope\" where set)");
  niox->add_option("--operator", args->recording.operator_, "With --record: who recorded");
  niox->add_option("--note", args->recording.note, "With --record: a note kept with each row");
  niox->add_option("--limit", args->limitTexts,
                   "A QC limit, FIGURE OP NUMBER (OP <=, >=, < or >), e.g. \"fwhmMnKa_eV <= 135\"; "
                   "a failed one gives exit status 3")
      ->expected(1)
      ->take_all();
  niox->callback([&tool, args] { runNiOx(tool, *args); });
}

}  // namespace quellix::cli
