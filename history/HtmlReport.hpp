// The QC history as one self-contained HTML page: per detector, the latest
// evaluation against the limits, the trend and the table of evaluations.
// Styles and pictures are inline and nothing is loaded from elsewhere, so
// the page opens offline, can be mailed as it is and prints on A4.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "history/ControlChart.hpp"
#include "history/Limits.hpp"
#include "history/QcHistory.hpp"
#include "records/NiOxResults.hpp"

namespace quellix::history {

// At most this many evaluations of a detector are listed, the latest ones;
// the page says how many earlier ones it leaves to `qc --csv`.
inline constexpr std::size_t kReportTableRows = 100;

// `rows` and `recordings` as QcHistory::rows gives them, `title` naming the
// history. Rows are grouped by their "detector" (none: "unnamed"). With
// `charts` (controlCharts of the same rows), each detector's baseline,
// band, drift and run-rule flags are shown too.
std::string htmlReport(const std::string &title, const std::vector<records::Json> &rows,
                       const std::vector<Recording> &recordings, const std::vector<Limit> &limits,
                       const std::vector<DetectorCharts> *charts = nullptr);

}  // namespace quellix::history
