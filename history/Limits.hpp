// QC limits on the NiOx figures: "FIGURE OP NUMBER", checked against a
// file's results object.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "history/HistoryError.hpp"
#include "records/NiOxResults.hpp"

namespace quellix::history {

struct Limit {
  records::Figure figure;
  std::string op;  // "<=", ">=", "<" or ">"
  double limit = 0.0;
  std::string limitText;  // as written
};

// FIGURE is a figure's path ("fioriPB.value") or a leaf name that only one
// figure has ("fwhmMnKa_eV"). Throws HistoryError naming what is wrong.
Limit parseLimit(const std::string &expression);

struct LimitOutcome {
  const Limit *limit = nullptr;
  std::optional<double> value;  // missing when the analysis reported a case
  bool pass = false;
};

// Every limit on the object; a missing or non-number figure fails.
std::vector<LimitOutcome> checkLimits(const records::Json &object,
                                      const std::vector<Limit> &limits);

records::Json limitsJson(const std::vector<LimitOutcome> &outcomes);

// "limit failed: <file>: <figure> = <value>, limit <op> <number>"
std::string limitFailure(const std::string &file, const LimitOutcome &outcome);

}  // namespace quellix::history
