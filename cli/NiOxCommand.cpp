#include <climits>
#include <cstdlib>
#include <memory>

#include "cli/Commands.hpp"
#include "cli/Limits.hpp"
#include "cli/QcHistory.hpp"
#include "cli/SpectrumPlot.hpp"
#include "standalone/NiOxResults.hpp"

namespace quellix::cli {

namespace {

struct NiOxArgs {
  std::vector<std::string> images;
  bool resolution = false, holeCount = false, fiori = false, total = false, solidAngle = false,
       all = false;
  std::optional<double> thickness;
  std::optional<std::string> fit, plot;
  bool json = false;
  std::optional<std::string> csv, record;
  std::vector<std::string> limitTexts;

  std::vector<Limit> limits;
  niox::Selection selection() const { return {resolution, holeCount, fiori, total, solidAngle}; }
  // Whether the tool's own records are wanted beside the report.
  bool records() const { return json || csv || record || !limitTexts.empty(); }
};

// One file of the command: what the module reported and, when wanted, the
// records; or why it could not be evaluated.
struct FileOutcome {
  std::string file;
  std::optional<standalone::FileResults> results;
  std::string error;
  int status = kDone;
  std::vector<LimitOutcome> limits;
};

std::string realPath(const std::string &path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

bool analysisSelected(const niox::Selection &s, const std::string &analysis) {
  return analysis == "energyResolution"   ? s.energyResolution
         : analysis == "inverseHoleCount" ? s.inverseHoleCount
         : analysis == "fioriPB"          ? s.fioriPB
         : analysis == "totalPB"          ? s.totalPB
         : analysis == "solidAngle"       ? s.solidAngle
                                          : false;
}

void checkArguments(NiOxArgs &a, const Tool &tool) {
  if (a.all) a.resolution = a.holeCount = a.fiori = a.total = a.solidAngle = true;
  if (a.solidAngle && !a.thickness)
    throw UsageError("the solid angle needs the film thickness: add --thickness NM");
  if (!a.selection().any())
    throw UsageError(
        "niox: no analysis selected: pick one of --resolution, --hole-count, --fiori, --total, "
        "--solid-angle, or --all");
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
    Limit limit = parseLimit(text);
    if (!analysisSelected(a.selection(), limit.figure.analysis))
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

// The module's report of one file, printed unless the output is JSON, and
// the records of the image it read.
void evaluateFile(Tool &tool, const NiOxArgs &a, FileOutcome &outcome) {
  const standalone::OwnedImage input = tool.loadImage(outcome.file);
  standalone::OwnedImage fit;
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
  if (a.records()) {
    try {
      outcome.results = standalone::evaluateImage(outcome.file, tool.host().image(input.get()),
                                                  a.selection(), a.thickness);
      for (const std::string &note : outcome.results->facts.notes)
        tool.message("note: " + note + "\n");
    } catch (const std::runtime_error &e) {
      throw ScriptFailure(e.what());
    }
  }
  // Both drawn before either is written: a plot that cannot be drawn
  // leaves no file behind.
  std::string svg;
  if (a.plot) {
    try {
      svg = plotNiKRegion(tool.host().image(input.get()),
                          fit ? &tool.host().image(fit.get()) : nullptr);
    } catch (const EmptyPlot &e) {
      throw ScriptFailure(std::string("--plot: ") + e.what());
    }
  }
  if (a.fit) tool.saveImage(fit.get(), a.fit);
  if (a.plot) Tool::writeOutput(*a.plot, svg);
}

std::string csvField(const std::string &text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string csvNumber(const standalone::Json &value) {
  if (value.is_number()) return value.dump();
  return value.is_string() ? value.get<std::string>() : "";
}

// One row per file: its facts, an error column for the file and for each
// selected analysis that can report a case, and the selected figures.
std::string csvTable(const std::vector<standalone::Json> &objects,
                     const niox::Selection &selection) {
  std::vector<const standalone::Figure *> figures;
  for (const standalone::Figure &f : standalone::allFigures()) {
    if (analysisSelected(selection, f.analysis)) figures.push_back(&f);
  }
  std::vector<std::string> caseColumns;
  if (selection.energyResolution) caseColumns.push_back("energyResolution");
  if (selection.solidAngle) caseColumns.push_back("solidAngle");
  std::string table = "file,name,acquired,error";
  for (const std::string &c : caseColumns) table += "," + c + "_error";
  for (const standalone::Figure *f : figures) table += "," + f->column;
  table += "\n";
  for (const standalone::Json &o : objects) {
    const auto text = [&](const char *key) {
      return o.contains(key) && o[key].is_string() ? csvField(o[key].get<std::string>()) : "";
    };
    table += text("file") + "," + text("name") + "," + text("acquired") + "," + text("error");
    for (const std::string &c : caseColumns) {
      table += ",";
      if (o.contains(c) && o[c].contains("error")) table += csvField(o[c]["error"]);
    }
    for (const standalone::Figure *f : figures) {
      const std::optional<double> x = standalone::figureIn(o, *f);
      table += "," + (x ? csvNumber(standalone::figureValue(*x)) : std::string());
    }
    table += "\n";
  }
  return table;
}

void runNiOx(Tool &tool, NiOxArgs &a) {
  checkArguments(a, tool);
  // One file alone, reported as before, fails the command as it fails;
  // in a batch, or when its results are data, a failed file is an entry of
  // its own and the others go on.
  const bool batch = a.images.size() > 1 || a.records();
  std::vector<FileOutcome> outcomes;
  for (const std::string &file : a.images) {
    FileOutcome outcome;
    outcome.file = file;
    try {
      evaluateFile(tool, a, outcome);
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
    outcomes.push_back(std::move(outcome));
  }

  std::vector<standalone::Json> objects;
  std::vector<standalone::FileResults> evaluated;
  for (FileOutcome &o : outcomes) {
    if (!o.results) {
      objects.push_back(standalone::errorJson(o.file, o.error));
      continue;
    }
    standalone::Json object = standalone::resultsJson(*o.results);
    if (!a.limits.empty()) {
      o.limits = checkLimits(object, a.limits);
      object["limits"] = limitsJson(o.limits);
      for (const LimitOutcome &l : o.limits) {
        if (l.pass) continue;
        tool.message(limitFailure(o.file, l) + "\n");
        tool.raiseStatus(kLimitFailed);
      }
    }
    objects.push_back(std::move(object));
    evaluated.push_back(*o.results);
  }
  if (a.record && !evaluated.empty()) {
    QcHistory history(*a.record, QcHistory::Mode::Append);
    history.append(evaluated);
  }
  if (a.csv) Tool::writeOutput(*a.csv, csvTable(objects, a.selection()));
  if (a.json) tool.print(standalone::Json(objects).dump(2) + "\n");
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
  niox->add_flag("--all", args->all, "All five analyses");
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
                   "Append each evaluated file's results to this QC history (SQLite; created "
                   "when missing)");
  niox->add_option("--limit", args->limitTexts,
                   "A QC limit, FIGURE OP NUMBER (OP <=, >=, < or >), e.g. \"fwhmMnKa_eV <= 135\"; "
                   "a failed one gives exit status 3")
      ->expected(1)
      ->take_all();
  niox->callback([&tool, args] { runNiOx(tool, *args); });
}

}  // namespace quellix::cli
