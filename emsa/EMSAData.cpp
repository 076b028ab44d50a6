// The data-section reader: the Y values into the record's array or into a
// caller's block of floats.
//
// The text is read in batches of whole lines; a batch is cut at line ends
// into pieces that threads parse independently. Every line gives a fixed
// count of entries (NCOLUMNS, or one), so where a piece's entries go
// follows from the lines before it, and an entry that cannot be read
// repeats the last value read before it in file order: within a piece
// that is the piece's own, at its start the one the pieces before it
// left. Both are settled in order between the parse and the writing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "emsa/EMSASpectrum.hpp"
#include "emsa/NumberScan.hpp"
#include "emsa/Tasks.hpp"

namespace quellix {

namespace {

enum class Layout { Columns, Single, XY };

// A line that gave fewer values than a full one; its other entries repeat.
struct ShortLine {
  std::int64_t line;  // within its piece
  std::int32_t reads;
};

// What one piece of whole lines gave, in file order.
struct Piece {
  const char *begin = nullptr;
  const char *end = nullptr;
  std::int64_t lines = 0;
  std::vector<double> values;
  std::vector<ShortLine> shortLines;
};

// The values of one line, at most perLine of them; how many it gave.
std::int32_t readLine(const char *p, const char *end, Layout layout, std::int32_t perLine,
                      std::vector<double> &values) {
  double y = 0.0;
  switch (layout) {
    case Layout::Columns: {
      std::int32_t j = 0;
      for (; j < perLine; ++j) {
        const char *const after = emsa::scanDouble(p, end, y);
        // Like a string stream that failed, the line yields nothing more.
        if (after == nullptr) break;
        values.push_back(y);
        p = emsa::skipSeparator(after, end);
      }
      return j;
    }
    case Layout::Single:
      if (emsa::scanDouble(p, end, y) == nullptr) return 0;
      values.push_back(y);
      return 1;
    case Layout::XY: {
      double x = 0.0;
      const char *q = emsa::scanDouble(p, end, x);
      if (q != nullptr) q = emsa::scanDouble(emsa::skipSeparator(q, end), end, y);
      if (q == nullptr) return 0;
      values.push_back(y);
      return 1;
    }
  }
  return 0;
}

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// The lines of a piece, up to lineLimit: a line ends at LF, CR LF or a lone
// CR. Pieces end just after a line end (or at the end of the input), so a
// CR at a piece's end is a lone one.
void parsePiece(Piece &piece, Layout layout, std::int32_t perLine, std::int64_t lineLimit) {
  const char *p = piece.begin;
  const char *const end = piece.end;
  piece.values.reserve(static_cast<std::size_t>(end - p) / 4);
  while (p < end && piece.lines < lineLimit) {
    const char *eol = p;
    while (eol < end && !isLineEnd(*eol)) ++eol;
    const std::int32_t reads = readLine(p, eol, layout, perLine, piece.values);
    if (reads < perLine) piece.shortLines.push_back({piece.lines, reads});
    ++piece.lines;
    p = eol;
    if (p < end) p += *p == '\r' && p + 1 < end && p[1] == '\n' ? 2 : 1;
  }
}

// Where entries go: a block of T, or a running sum in file order.
template <typename T>
struct BlockOut {
  T *out;
  void copy(std::int64_t at, const double *from, std::int64_t n) const {
    for (std::int64_t i = 0; i < n; ++i) out[at + i] = static_cast<T>(from[i]);
  }
  void fill(std::int64_t at, std::int64_t n, double value) const {
    std::fill(out + at, out + at + n, static_cast<T>(value));
  }
};
struct SumOut {
  double sum = 0.0;
  void copy(std::int64_t, const double *from, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) sum += from[i];
  }
  void fill(std::int64_t, std::int64_t n, double value) {
    for (std::int64_t i = 0; i < n; ++i) sum += value;
  }
};

// Writes a piece's entries from `entry` on, none at nPoints or beyond.
// `last` is the value read last before the piece and becomes the last one
// it wrote. Returns the entries read rather than repeated.
template <typename Out>
std::int64_t writePiece(const Piece &piece, std::int64_t entry, std::int32_t perLine,
                        std::int64_t nPoints, double &last, Out &out) {
  std::int64_t taken = 0;
  std::size_t value = 0;
  std::int64_t line = 0;
  auto readValues = [&](std::int64_t n) {
    out.copy(entry, piece.values.data() + value, n);
    if (n > 0) last = piece.values[value + static_cast<std::size_t>(n) - 1];
    taken += n;
  };
  auto fullLines = [&](std::int64_t n) {
    const std::int64_t count = std::min(n * perLine, nPoints - entry);
    readValues(count);
    value += static_cast<std::size_t>(n * perLine);
    entry += count;
    line += n;
  };
  for (const ShortLine &s : piece.shortLines) {
    if (entry >= nPoints) return taken;
    fullLines(s.line - line);
    if (entry >= nPoints) return taken;
    const std::int64_t onLine = std::min<std::int64_t>(perLine, nPoints - entry);
    const std::int64_t reads = std::min<std::int64_t>(s.reads, onLine);
    readValues(reads);
    out.fill(entry + reads, onLine - reads, last);
    value += static_cast<std::size_t>(s.reads);
    entry += onLine;
    ++line;
  }
  if (entry < nPoints) fullLines(piece.lines - line);
  return taken;
}

// The text from a stream offset on, in batches of whole lines.
class LineBatches {
 public:
  LineBatches(std::istream &in, std::streamoff start, std::size_t batchBytes) : in_(in) {
    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.clear();
    in.seekg(start);
    // A position the stream cannot reach reads as an empty input.
    if (!in) atEnd_ = true;
    std::size_t capacity = std::max<std::size_t>(batchBytes, 1);
    // A small file needs no more than itself.
    if (size >= start && static_cast<std::uint64_t>(size - start) < capacity)
      capacity = static_cast<std::size_t>(size - start) + 1;
    buffer_.resize(capacity);
  }

  // The next batch; false when the input has no more.
  bool next(const char *&begin, const char *&end) {
    std::memmove(buffer_.data(), buffer_.data() + given_, filled_ - given_);
    filled_ -= given_;
    given_ = 0;
    std::size_t searched = 0;
    for (;;) {
      if (!atEnd_) fill();
      if (atEnd_) {
        if (filled_ == 0) return false;
        given_ = filled_;
        break;
      }
      // The last line end, but not a CR at the very end: it may be the
      // first half of CR LF.
      std::size_t i = filled_;
      while (i > searched && !(buffer_[i - 1] == '\n' || (buffer_[i - 1] == '\r' && i < filled_)))
        --i;
      if (i > searched) {
        given_ = i;
        break;
      }
      // One line longer than the batch: the buffer grows with it.
      searched = filled_ > 0 ? filled_ - 1 : 0;
      if (filled_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    }
    begin = buffer_.data();
    end = buffer_.data() + given_;
    return true;
  }

 private:
  void fill() {
    if (filled_ == buffer_.size()) return;
    in_.read(buffer_.data() + filled_, static_cast<std::streamsize>(buffer_.size() - filled_));
    const std::streamsize got = in_.gcount();
    filled_ += static_cast<std::size_t>(got > 0 ? got : 0);
    if (!in_ || got <= 0) atEnd_ = true;
  }

  std::istream &in_;
  std::vector<char> buffer_;
  std::size_t filled_ = 0;
  std::size_t given_ = 0;  // bytes of the last batch handed out
  bool atEnd_ = false;
};

// Cuts [begin, end) into pieces of whole lines, at most `count` of them.
std::vector<Piece> cut(const char *begin, const char *end, std::size_t count) {
  std::vector<Piece> pieces;
  const std::size_t bytes = static_cast<std::size_t>(end - begin);
  const char *from = begin;
  for (std::size_t k = 1; k <= count && from < end; ++k) {
    const char *to = k == count ? end : std::max(from, begin + bytes / count * k);
    if (to < end) {
      while (to < end && !isLineEnd(*to)) ++to;
      if (to < end) to += *to == '\r' && to + 1 < end && to[1] == '\n' ? 2 : 1;
    }
    Piece piece;
    piece.begin = from;
    piece.end = to;
    pieces.push_back(std::move(piece));
    from = to;
  }
  return pieces;
}

EMSAError columnsRefused(int nColumns, const std::string &source) {
  return EMSAError("NCOLUMNS " + std::to_string(nColumns) + " in " + source +
                   ": a Y spectrum needs 1 or more values per line");
}

std::streamoff streamSize(std::istream &in) {
  in.clear();
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.clear();
  return size;
}

// The entries of the whole section into `out`, with the sum in file order
// into `sum` when there is one. Returns the entries read, not repeated.
template <typename Out>
std::int64_t readSection(std::istream &in, std::streamoff position, Layout layout,
                         std::int32_t perLine, std::int64_t nPoints, const DataReading &how,
                         Out &out, SumOut *sum) {
  const int threads = std::max(how.threads, 1);
  LineBatches batches(in, position, how.batchBytes);
  std::int64_t entries = 0;
  std::int64_t taken = 0;
  double last = 0.0;
  const char *begin = nullptr;
  const char *end = nullptr;
  while (entries < nPoints && batches.next(begin, end)) {
    const std::size_t bytes = static_cast<std::size_t>(end - begin);
    const std::size_t count = std::clamp<std::size_t>(
        bytes / std::max<std::size_t>(how.minPieceBytes, 1), 1, static_cast<std::size_t>(threads));
    std::vector<Piece> pieces = cut(begin, end, count);
    const std::int64_t lineLimit = (nPoints - entries + perLine - 1) / perLine;
    emsa::runTasks(pieces.size(), threads,
                   [&](std::size_t k) { parsePiece(pieces[k], layout, perLine, lineLimit); });

    std::vector<std::int64_t> starts(pieces.size());
    std::vector<double> carried(pieces.size());
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      starts[k] = entries;
      carried[k] = last;
      entries += std::min(pieces[k].lines * perLine, nPoints - entries);
      if (!pieces[k].values.empty()) last = pieces[k].values.back();
    }
    std::vector<std::int64_t> read(pieces.size());
    // One more task when a sum is wanted: it walks the pieces in order.
    emsa::runTasks(pieces.size() + (sum ? 1 : 0), threads, [&](std::size_t k) {
      if (k < pieces.size()) {
        double before = carried[k];
        read[k] = writePiece(pieces[k], starts[k], perLine, nPoints, before, out);
        return;
      }
      for (std::size_t j = 0; j < pieces.size(); ++j) {
        double before = carried[j];
        writePiece(pieces[j], starts[j], perLine, nPoints, before, *sum);
      }
    });
    for (const std::int64_t r : read) taken += r;
  }
  // The file has ended: the entries left all repeat the last value.
  out.fill(entries, nPoints - entries, last);
  if (sum) sum->fill(entries, nPoints - entries, last);
  return taken;
}

}  // namespace

template <typename Out>
int EMSASpectrum::readValues(std::istream &in, int position, const DataReading &how, Out &out) {
  Layout layout = Layout::Single;
  std::int32_t perLine = 1;
  if (isXY) {
    layout = Layout::XY;
  } else if (nColumns != 1) {
    const std::int32_t nPerfectLine = nPoints / nColumns;
    const std::int32_t nExtraMod = nPoints % nColumns;
    *diagnostics << "\nnPerfectLine: " << nPerfectLine << ", nExtraMod: " << nExtraMod;
    layout = Layout::Columns;
    perLine = std::max(1, std::min(nColumns, nPoints));
  }
  SumOut sum;
  const bool summed = std::is_same_v<Out, BlockOut<float>>;
  const std::int64_t read =
      readSection(in, position, layout, perLine, nPoints, how, out, summed ? &sum : nullptr);
  if (summed) valueSum = sum.sum;
  return static_cast<int>(read);
}

int EMSASpectrum::readData(std::istream &in, int position, PointCount count,
                           const DataReading &how) {
  checkDataLayout(in, count);
  data.resize(nPoints);
  valueSum.reset();
  BlockOut<double> out{data.begin()};
  return readValues(in, position, how, out);
}

int EMSASpectrum::readDataInto(std::istream &in, int position, PointCount count,
                               const DataReading &how,
                               const std::function<float *(int)> &allocate) {
  checkDataLayout(in, count);
  data = Array1D<double>();
  valueSum.reset();
  BlockOut<float> out{allocate(nPoints)};
  return readValues(in, position, how, out);
}

void EMSASpectrum::checkDataLayout(std::istream &in, PointCount count) const {
  if (!isXY && nColumns < 1) throw columnsRefused(nColumns, describeSource());
  if (nPoints < 0)
    throw EMSAError("NPOINTS " + std::to_string(nPoints) + " in " + describeSource() +
                    ": a point count cannot be negative");
  // A carried-over count was held against the file it came from, which
  // bounds the array as well.
  if (nPoints == 0 || count == PointCount::CarriedOver) return;
  // Every value takes at least one byte, so no file holds more values than
  // bytes; the array and the loops stay bounded by the file.
  const std::streamoff size = streamSize(in);
  if (size < 0)
    throw EMSAError("NPOINTS " + std::to_string(nPoints) + " in " + describeSource() +
                    ": the size of the input cannot be determined");
  if (nPoints > size)
    throw EMSAError("NPOINTS " + std::to_string(nPoints) + " in " + describeSource() +
                    " is more than its " + std::to_string(size) + " bytes can hold");
}

std::string EMSASpectrum::describeSource() const {
  return sourceName.empty() ? "the input stream" : "\"" + sourceName + "\"";
}

}  // namespace quellix
