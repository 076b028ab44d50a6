// Individuals control charts over the QC history: per detector and figure,
// a baseline's mean and sigma, the run rules on the evaluations after it,
// and the figure's drift against acquisition time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "history/HistoryError.hpp"
#include "history/Limits.hpp"
#include "records/NiOxResults.hpp"

namespace quellix::history {

// A baseline that cannot be set (too few evaluations, a date that is no
// date): the caller's input is wrong, not the history.
class ChartUsageError : public HistoryError {
 public:
  using HistoryError::HistoryError;
};

// A baseline needs this many evaluations of a detector.
inline constexpr std::size_t kMinBaseline = 20;

// Which evaluations of each detector set its baseline: the first `count`
// in acquisition order, or those acquired up to `until` (a date or a time,
// see dateBound).
struct Baseline {
  std::optional<std::size_t> count;
  std::optional<std::string> until;
};

// One figure to chart; the run rules are checked only where `checked`
// (a limit is on it or it was named), the mean, sigma and drift always.
struct ChartRequest {
  records::Figure figure;
  bool checked = false;
};

// A run rule broken on the evaluation that completes it, on the same side
// of the mean: 1, one point beyond 3 sigma; 2, two of three beyond 2 sigma;
// 3, four of five beyond 1 sigma; 4, eight in a row.
struct FlaggedPoint {
  std::size_t row = 0;  // index into the rows given
  int rule = 0;
  double value = 0.0;
};

// The least-squares slope against acquisition time; NaN where there are
// too few points (two for the slope, three for its standard error).
struct Drift {
  double per30Days = 0.0;
  double standardError = 0.0;
  std::size_t points = 0;
};

struct FigureChart {
  records::Figure figure;
  bool checked = false;
  std::size_t baselinePoints = 0;  // finite values of the figure in the baseline
  double mean = 0.0, sigma = 0.0;  // NaN without a baseline or with fewer than two points
  std::vector<FlaggedPoint> flags;
  Drift drift;
};

struct DetectorCharts {
  std::string detector;           // the rows' "detector" text; empty where none is named
  std::vector<std::size_t> rows;  // its dated, unretired rows in acquisition order
  std::size_t baselineEnd = 0;    // rows[0, baselineEnd) are the baseline
  std::vector<FigureChart> figures;
};

// `rows` as QcHistory::rows gives them. Rows without an acquisition time
// or with "retired" true are left out. With no baseline asked, only the
// drift is found. Throws ChartUsageError when a detector's baseline would
// hold fewer than kMinBaseline evaluations.
std::vector<DetectorCharts> controlCharts(const std::vector<records::Json> &rows,
                                          const Baseline &baseline,
                                          const std::vector<ChartRequest> &requests);

// The figure NAME names: a path, or a leaf only one figure has; otherwise a
// ChartUsageError "LABEL NAME: ...".
records::Figure chartedFigure(const std::string &name, const std::string &label = "--chart");

// The charts `qc` and the package draw: the table's figures, for their
// drift, then those with a limit and those `named`, checked against the
// run rules; each figure once.
std::vector<ChartRequest> chartRequests(const std::vector<Limit> &limits,
                                        const std::vector<records::Figure> &named);

// A chart's figure as `format` writes it, an infinite one by name and NaN
// as "-": for the charts' messages and the tool's footer.
std::string chartNumber(double x, const char *format);

// The run rule `rule` as words, for messages and the page.
std::string ruleText(int rule);

// Whether the charts' JSON names the rows it speaks of by their ids.
enum class RowIds { Left, Given };

// The charts as `qc --json` gives them: per detector its evaluations and
// baseline, per figure the mean, sigma, drift and the flagged points; with
// RowIds::Given each flag also holds its row's id, and each detector the ids
// of its baseline and later rows.
records::Json chartsJson(const std::vector<records::Json> &rows,
                         const std::vector<DetectorCharts> &charts, RowIds ids = RowIds::Left);

// The line that says `point` of `figure` in `file` broke its rule, as the
// tool and the Python package print it: "rule broken: FILE: FIGURE = VALUE,
// RULE (mean M, sigma S)".
std::string ruleBroken(const std::string &file, const FigureChart &figure,
                       const FlaggedPoint &point);

// What "up to DATE" leaves out from: the start of the day after a date
// "YYYY-MM-DD", or the second after a time "YYYY-MM-DDTHH:MM:SS", in
// seconds since 1970; empty when the text is not a valid date or time.
std::optional<double> dateBound(const std::string &date);

}  // namespace quellix::history
