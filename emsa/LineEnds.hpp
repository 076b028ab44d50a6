// The line-end rules of EMSA text, for every reader of it: a line ends at
// LF, at CR LF or at a lone CR, and the line end is never part of the
// line. A CR at the end of a buffer that more text may follow is not
// decided yet: it may be the first half of CR LF.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quellix::emsa {

inline bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// The line that starts at `p`, within [p, end).
struct LineSplit {
  const char *lineEnd;  // one past its last byte
  const char *next;     // the start of the line after it
  bool ended;           // a line end was found and decided
};

// Where the line at `p` ends. `more`: text may follow `end`. Without an
// ended line, lineEnd is where the line's known bytes end (before a CR
// not decided yet) and next is `end`.
inline LineSplit splitLine(const char *p, const char *end, bool more) {
  const char *const eol = std::find_if(p, end, isLineEnd);
  if (eol == end) return {end, end, false};
  if (*eol == '\n') return {eol, eol + 1, true};
  if (eol + 1 < end) return {eol, eol + (eol[1] == '\n' ? 2 : 1), true};
  // A CR at the very end.
  return {eol, end, !more};
}

// The end of the last line that ends in [from, end), line end included, or
// `from` when none does (the bytes before `from` are known to hold no line
// end). A CR at `end - 1` ends no line there: more text follows.
inline const char *endOfLastLine(const char *from, const char *end) {
  const char *i = end;
  while (i > from && !(i[-1] == '\n' || (i[-1] == '\r' && i < end))) --i;
  return i;
}

// The lines of a whole text, whose last byte ends its last line whatever
// it is. Counted in byte lanes, which compilers turn into vector compares.
inline std::int64_t countLines(const char *text, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t body = size - 1;
  constexpr std::size_t kLanes = 16;
  constexpr std::size_t kRounds = 255;  // before a lane's count overflows
  std::int64_t ends = 0;
  std::size_t i = 0;
  while (i + kLanes <= body) {
    std::uint8_t lane[kLanes] = {};
    const std::size_t stop = std::min(body - body % kLanes, i + kLanes * kRounds);
    for (; i < stop; i += kLanes) {
      for (std::size_t j = 0; j < kLanes; ++j) {
        const char c = text[i + j];
        const bool lineEnd = (c == '\n') | ((c == '\r') & (text[i + j + 1] != '\n'));
        lane[j] = static_cast<std::uint8_t>(lane[j] + lineEnd);
      }
    }
    for (const std::uint8_t n : lane) ends += n;
  }
  for (; i < body; ++i) ends += text[i] == '\n' || (text[i] == '\r' && text[i + 1] != '\n');
  return ends + 1;
}

}  // namespace quellix::emsa
