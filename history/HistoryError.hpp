// A QC history that cannot be opened, read or written, or a limit that
// cannot be parsed: each names the file or the limit and what is wrong.
#pragma once

#include <stdexcept>

namespace quellix::history {

class HistoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quellix::history
