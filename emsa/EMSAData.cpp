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
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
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

// What one piece of whole lines gave, in file order, and the text it
// holds: its lines, then the start of a line that goes on in the next.
struct Piece {
  std::unique_ptr<char[]> text;
  std::size_t capacity = 0;
  std::size_t filled = 0;
  std::size_t lineBytes = 0;
  std::int64_t lines = 0;
  std::vector<double> values;
  std::vector<ShortLine> shortLines;
  // Whether every value is an integer, the largest magnitude, and the
  // entries that repeat one: enough to know whether the piece's sum is
  // exact in any order.
  bool integral = false;
  double largest = 0.0;
  std::int64_t repeated = 0;
};

// Integers up to this add exactly, in any order, with room for the
// rounding of the bound itself.
constexpr double kExactBound = 4503599627370496.0;  // 2^52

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
// With `probe`, also what the sum needs to know.
void parsePiece(Piece &piece, Layout layout, std::int32_t perLine, std::int64_t lineLimit,
                bool probe) {
  const char *p = piece.text.get();
  const char *const end = p + piece.lineBytes;
  piece.lines = 0;
  piece.values.clear();
  piece.shortLines.clear();
  piece.values.reserve(piece.lineBytes / 4);
  while (p < end && piece.lines < lineLimit) {
    const char *eol = p;
    while (eol < end && !isLineEnd(*eol)) ++eol;
    const std::int32_t reads = readLine(p, eol, layout, perLine, piece.values);
    if (reads < perLine) piece.shortLines.push_back({piece.lines, reads});
    ++piece.lines;
    p = eol;
    if (p < end) p += *p == '\r' && p + 1 < end && p[1] == '\n' ? 2 : 1;
  }
  piece.integral = false;
  piece.repeated = 0;
  if (!probe) return;
  bool integral = true;
  double largest = 0.0;
  for (const double y : piece.values) {
    const double a = std::abs(y);
    // Beyond the bound (or NaN) a half, which fails; within it the
    // conversion is exact.
    const double kept = a <= kExactBound ? y : 0.5;
    integral &= kept == static_cast<double>(static_cast<std::int64_t>(kept));
    largest = a > largest ? a : largest;
  }
  piece.integral = integral;
  piece.largest = largest;
  for (const ShortLine &s : piece.shortLines) piece.repeated += perLine - s.reads;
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

// Both: the block, and the piece's own sum.
template <typename Block>
struct SummedOut {
  Block block;
  SumOut sum;
  void copy(std::int64_t at, const double *from, std::int64_t n) {
    block.copy(at, from, n);
    sum.copy(at, from, n);
  }
  void fill(std::int64_t at, std::int64_t n, double value) {
    block.fill(at, n, value);
    sum.fill(at, n, value);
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

// The text from a stream offset on, handed to pieces in file order: each
// takes the start of a line the one before left, then about as many bytes
// as asked, up to its last line end.
class SectionText {
 public:
  SectionText(std::istream &in, std::streamoff start, std::streamoff size) : in_(in) {
    in.clear();
    in.seekg(start);
    // A position the stream cannot reach reads as an empty input.
    if (!in) atEnd_ = true;
    left_ = size >= start ? size - start : -1;
  }

  bool done() const { return atEnd_ && carry_.empty(); }
  // Bytes not read yet, or -1 when unknown.
  std::streamoff left() const { return left_; }

  void read(Piece &piece, std::size_t bytes) {
    // The carried text counts towards the piece's bytes, so that a piece's
    // buffer is reused from batch to batch.
    bytes = std::max<std::size_t>(bytes > carry_.size() ? bytes - carry_.size() : bytes, 1);
    // A small file needs no more than itself.
    if (left_ >= 0 && static_cast<std::uint64_t>(left_) < bytes)
      bytes = static_cast<std::size_t>(left_) + 1;
    reserve(piece, carry_.size() + bytes);
    if (!carry_.empty()) std::memcpy(piece.text.get(), carry_.data(), carry_.size());
    piece.filled = carry_.size();
    carry_.clear();
    // The carried text holds no line end but maybe a CR at its very end.
    std::size_t searched = piece.filled > 0 ? piece.filled - 1 : 0;
    for (;;) {
      if (!atEnd_) fill(piece, bytes);
      if (atEnd_) {
        piece.lineBytes = piece.filled;
        break;
      }
      // The last line end, but not a CR at the very end: it may be the
      // first half of CR LF.
      const char *const t = piece.text.get();
      std::size_t i = piece.filled;
      while (i > searched && !(t[i - 1] == '\n' || (t[i - 1] == '\r' && i < piece.filled))) --i;
      if (i > searched) {
        piece.lineBytes = i;
        break;
      }
      // A line longer than what was asked: the piece grows with it.
      searched = piece.filled > 0 ? piece.filled - 1 : 0;
    }
    carry_.assign(piece.text.get() + piece.lineBytes, piece.text.get() + piece.filled);
  }

  // After a failure: the pieces still to come get no text.
  void stop() {
    atEnd_ = true;
    carry_.clear();
  }

 private:
  static void reserve(Piece &piece, std::size_t bytes) {
    if (piece.capacity >= bytes) return;
    std::unique_ptr<char[]> larger(new char[bytes]);
    if (piece.filled > 0) std::memcpy(larger.get(), piece.text.get(), piece.filled);
    piece.text = std::move(larger);
    piece.capacity = bytes;
  }

  void fill(Piece &piece, std::size_t bytes) {
    reserve(piece, piece.filled + bytes);
    in_.read(piece.text.get() + piece.filled, static_cast<std::streamsize>(bytes));
    const std::streamsize got = in_.gcount();
    const std::size_t n = static_cast<std::size_t>(got > 0 ? got : 0);
    piece.filled += n;
    if (left_ >= 0) left_ = std::max<std::streamoff>(left_ - static_cast<std::streamoff>(n), 0);
    if (!in_ || got <= 0) atEnd_ = true;
  }

  std::istream &in_;
  std::vector<char> carry_;
  std::streamoff left_ = -1;
  bool atEnd_ = false;
};

// Lets tasks through one at a time in index order. A turn comes within
// one piece's read, so the others wait awake: a thread woken from sleep
// may find its core taken and start only when another piece ends.
class Turns {
 public:
  void wait(std::size_t k) const {
    while (next_.load(std::memory_order_acquire) != k) std::this_thread::yield();
  }
  void pass() { next_.fetch_add(1, std::memory_order_release); }
  void reset() { next_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> next_{0};
};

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
// into `sum` when there is one. Each batch's pieces read their text in
// turn and parse it at once, so reading overlaps parsing; `first` runs on
// the calling thread meanwhile, before anything is written. Returns the
// entries read, not repeated.
template <typename Out, typename First>
std::int64_t readSection(std::istream &in, std::streamoff position, Layout layout,
                         std::int32_t perLine, std::int64_t nPoints, const DataReading &how,
                         Out &out, SumOut *sum, const First &first) {
  const std::size_t threads = static_cast<std::size_t>(std::max(how.threads, 1));
  const std::size_t batchBytes = std::max<std::size_t>(how.batchBytes, 1);
  SectionText text(in, position, streamSize(in));
  std::vector<Piece> pieces;
  Turns turns;
  std::int64_t entries = 0;
  std::int64_t taken = 0;
  double last = 0.0;
  bool firstDone = false;
  while (entries < nPoints && !text.done()) {
    std::size_t batch = batchBytes;
    if (text.left() >= 0 && static_cast<std::uint64_t>(text.left()) < batch)
      batch = std::max<std::size_t>(static_cast<std::size_t>(text.left()), 1);
    const std::size_t pieceBytes =
        std::max(std::max<std::size_t>(how.minPieceBytes, 1), batch / threads);
    const std::size_t count = std::clamp<std::size_t>(batch / pieceBytes, 1, threads);
    if (pieces.size() < count) pieces.resize(count);
    const std::int64_t lineLimit = (nPoints - entries + perLine - 1) / perLine;
    turns.reset();
    auto parse = [&](std::size_t k) {
      turns.wait(k);
      try {
        text.read(pieces[k], pieceBytes);
      } catch (...) {
        text.stop();
        turns.pass();
        throw;
      }
      turns.pass();
      parsePiece(pieces[k], layout, perLine, lineLimit, sum != nullptr && count > 1);
    };
    if (firstDone) {
      emsa::runTasks(count, static_cast<int>(threads), parse);
    } else {
      emsa::runTasks(count, static_cast<int>(threads), parse, first);
      firstDone = true;
    }

    std::vector<std::int64_t> starts(count);
    std::vector<double> carried(count);
    // Whether the batch's entries are integers whose partial sums stay
    // exact: their sum in file order is then the sum of each piece's own.
    // One piece is walked in order as fast.
    bool exact =
        sum != nullptr && count > 1 && sum->sum == std::trunc(sum->sum) && last == std::trunc(last);
    double bound = exact ? std::abs(sum->sum) : 0.0;
    double largest = std::abs(last);
    for (std::size_t k = 0; k < count; ++k) {
      starts[k] = entries;
      carried[k] = last;
      entries += std::min(pieces[k].lines * perLine, nPoints - entries);
      if (!pieces[k].values.empty()) last = pieces[k].values.back();
      largest = std::max(largest, pieces[k].largest);
      exact = exact && pieces[k].integral;
      // Every entry is at most the largest value so far.
      bound += static_cast<double>(pieces[k].values.size() +
                                   static_cast<std::size_t>(pieces[k].repeated)) *
               largest;
    }
    exact = exact && bound <= kExactBound;
    std::vector<std::int64_t> read(count);
    if (exact) {
      std::vector<double> sums(count);
      emsa::runTasks(count, static_cast<int>(threads), [&](std::size_t k) {
        double before = carried[k];
        SummedOut<Out> both{out, SumOut()};
        read[k] = writePiece(pieces[k], starts[k], perLine, nPoints, before, both);
        sums[k] = both.sum.sum;
      });
      for (const double s : sums) sum->sum += s;
    } else {
      // One more task when a sum is wanted: it walks the pieces in order.
      emsa::runTasks(count + (sum ? 1 : 0), static_cast<int>(threads), [&](std::size_t k) {
        if (k < count) {
          double before = carried[k];
          read[k] = writePiece(pieces[k], starts[k], perLine, nPoints, before, out);
          return;
        }
        for (std::size_t j = 0; j < count; ++j) {
          double before = carried[j];
          writePiece(pieces[j], starts[j], perLine, nPoints, before, *sum);
        }
      });
    }
    for (const std::int64_t r : read) taken += r;
  }
  if (!firstDone) first();
  // The file has ended: the entries left all repeat the last value.
  out.fill(entries, nPoints - entries, last);
  if (sum) sum->fill(entries, nPoints - entries, last);
  return taken;
}

}  // namespace

template <typename Out>
int EMSASpectrum::readValues(std::istream &in, int position, const DataReading &how, Out &out,
                             const std::function<void()> &first) {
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
      readSection(in, position, layout, perLine, nPoints, how, out, summed ? &sum : nullptr, first);
  if (summed) valueSum = sum.sum;
  return static_cast<int>(read);
}

int EMSASpectrum::readData(std::istream &in, int position, PointCount count,
                           const DataReading &how) {
  checkDataLayout(in, count);
  data.resize(nPoints);
  valueSum.reset();
  BlockOut<double> out{data.begin()};
  return readValues(in, position, how, out, [] {});
}

int EMSASpectrum::readDataInto(std::istream &in, int position, PointCount count,
                               const DataReading &how,
                               const std::function<float *(int)> &allocate) {
  checkDataLayout(in, count);
  data = Array1D<double>();
  valueSum.reset();
  // The block is made while the first pieces are read and parsed.
  BlockOut<float> out{nullptr};
  return readValues(in, position, how, out, [&] { out.out = allocate(nPoints); });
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
