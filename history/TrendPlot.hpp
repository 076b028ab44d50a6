// An SVG of the QC history: one panel per figure against acquisition time,
// the limits as lines and the points outside them marked.
#pragma once

#include <string>
#include <vector>

#include "history/ControlChart.hpp"
#include "history/Limits.hpp"
#include "records/NiOxResults.hpp"

namespace quellix::history {

struct TrendOptions {
  bool byDetector = false;  // one panel set a detector, not one line a detector
};

// `rows` in acquisition order, as QcHistory::rows gives them; rows without
// an acquisition time are left out. One panel a figure: FWHM at Mn Ka by
// each of the three methods, Fiori P/B per 10 eV, inverse hole count,
// solid angle, the calibration offset, O Ka / Ni Ka and Ni L / Ni Ka; one
// with no figure and no limit to draw is left out. Each panel holds its
// limits, one line a detector, each detector's band of mean -/+ 3 sigma
// where `charts` has a baseline, the points that broke a rule ringed, and
// infinite points as arrows at the edge.
std::string plotTrend(const std::vector<records::Json> &rows, const std::vector<Limit> &limits,
                      const std::vector<DetectorCharts> &charts = {},
                      const TrendOptions &options = {});

// The paths of the figures plotTrend draws, for callers that keep only
// those of each row.
std::vector<std::string> trendFigures();

// Seconds since 1970-01-01T00:00:00 of "YYYY-MM-DDTHH:MM:SS"; false when
// the text is not such a time.
bool secondsOf(const std::string &time, double &seconds);

}  // namespace quellix::history
