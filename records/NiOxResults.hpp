// The NiOx test's numbers as data: the module's analyses (niox/) run on the
// image the module read, and each file's results as the JSON object, the
// CSV row and the figures of the QC history, the same for the tool and the
// Python package.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "niox/Evaluate.hpp"
#include "records/SpectrumFits.hpp"
#include "standalone/Objects.hpp"

namespace quellix::records {

using Json = nlohmann::ordered_json;

// What is known of one evaluated spectrum beside its records.
struct SpectrumFacts {
  std::string name;
  std::optional<std::string> acquired;  // YYYY-MM-DDTHH:MM:SS
  std::vector<std::string> notes;       // for standard error, each naming the file
  std::string microscope, detector;     // the tags' texts, empty when absent
  std::string hash;    // of the data, calibration and solid-angle tags; empty when skipped
  std::string inputs;  // what else decides the figures
};

// The analyses of the data alone, beside the module's: not in the report,
// nor in a spectrum's inputs.
struct DataAnalyses {
  bool calibration = false;
  bool lowEnergy = false;
  // The fit beside the energy resolution; off only to measure the records
  // as they were without it.
  bool resolutionFit = true;
};

struct FileResults {
  std::string file;
  SpectrumFacts facts;
  niox::Selection selection;
  DataAnalyses data;
  std::optional<double> thickness;
  niox::NiOxRecords records;
  SpectrumFits fits;  // the resolution fit with the energy resolution
  // The window sums behind the records' counts, for their uncertainties.
  niox::WindowSums sums;
};

// Whether the facts get the spectrum's hash, which only the QC history
// reads and which costs about as much as the analyses on small spectra.
enum class SpectrumHash { Computed, Skipped };

// The analyses on dimension 0 of `image` as the module's driver runs them:
// the values as 8-byte reals, the axis in keV by the module's unit rule,
// the five solid-angle tags. Throws standalone::Error for an image the
// module would refuse (no channels, an axis in another unit, too few
// values).
FileResults evaluateImage(const std::string &file, const standalone::Image &image,
                          const niox::Selection &selection, std::optional<double> thickness,
                          const DataAnalyses &data = {},
                          SpectrumHash hash = SpectrumHash::Computed);

// "YYYY-MM-DDTHH:MM:SS" from the import's date ("month/day/year") and start
// time ("h:m:s AM" or "PM") texts; nothing when either is not a whole,
// set date or time, or the date is not one of the calendar. A year below
// 100 was written with two digits and is read 1970 to 2069. What was made
// of a doubtful date or time is added to `notes`, naming `file`.
std::optional<std::string> acquisitionTime(const std::string &date, const std::string &time,
                                           const std::string &file,
                                           std::vector<std::string> &notes);

// Whether an EMSA/MAS file's header holds a TIME line with nothing after
// its colon: the import reads that as midnight. False for a file that
// cannot be read or is not such a file.
bool emsaTimeIsBlank(const std::string &path);

// A number of a JSON figure: non-finite ones as "NaN", "Infinity",
// "-Infinity"; and back (a JSON null gives NaN).
Json figureValue(double x);
double figureNumber(const Json &value);

// JSON text of results (an indent as nlohmann's dump takes it); a byte of a
// name or a text that is not UTF-8 becomes U+FFFD, so that one file's odd
// name cannot cost the whole output.
std::string jsonText(const Json &value, int indent = -1);

// A text cell of the CSV tables of results and of the QC history: one that
// a spreadsheet would take for a formula (it starts with =, +, -, @, a tab
// or a carriage return) gets a leading ', a NUL becomes U+FFFD, and a cell
// holding a comma, a quote or a line break is quoted.
std::string csvText(const std::string &text);

// The file's object, with only the selected analyses, in the documented
// key order ("limits" is added by the caller).
Json resultsJson(const FileResults &results);
// The object of a file that could not be evaluated.
Json errorJson(const std::string &file, const std::string &message);

// How a figure is written in a file's object.
enum class FigureKind {
  Number,    // a number, non-finite ones as texts
  Optional,  // a number, or null where the analysis could not measure it
  Flag,      // true or false; 1 or 0 as a figure
};

// Every figure a file's object can hold, in the object's order: a path of
// keys from the analysis down ("fioriPB.errors[0]"), and its analysis.
struct Figure {
  std::string path;
  std::string analysis;  // "energyResolution", ... "solidAngle", "calibration", "lowEnergy"
  std::string column;    // its name as a CSV and database column
  FigureKind kind = FigureKind::Number;
};
const std::vector<Figure> &allFigures();

// The value at a figure's path in a file's object: missing when the
// analysis is absent or holds an error, or the figure is null; a flag
// gives 1 or 0.
std::optional<double> figureIn(const Json &object, const Figure &figure);
// The inverse of figureIn over a set of columns: a file's object from
// flattened figures (missing ones left out, an analysis with an "error"
// text holding that instead). NaN is written as the figure's kind writes
// what is not there: "NaN" for a number, null for the others.
void setFigure(Json &object, const Figure &figure, double value);

}  // namespace quellix::records
