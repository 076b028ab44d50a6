// The data-section reader: the Y values into the record's array or into a
// caller's block of floats.
//
// The text is read in batches of whole lines; a batch is cut at line ends
// into pieces that threads parse independently. Every line gives a fixed
// count of entries (NCOLUMNS, or one), so where a piece's entries go
// follows from the lines before it: a piece counts its lines as it is read
// in file order, before it parses straight into the block. An entry that cannot be read repeats the
// last value read before it in file order: within a piece that is the piece's own, at its start the
// one the pieces before it left, settled in order after the parse.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "emsa/EMSASpectrum.hpp"
#include "emsa/LineEnds.hpp"
#include "emsa/NumberScan.hpp"
#include "parallel/Runner.hpp"

namespace quellix::emsa {

namespace {

enum class Layout { Columns, Single, XY };

// One piece of whole lines: its text (its lines, then the start of a line
// that goes on in the next), where its entries go, and what it gave.
struct Piece {
  std::size_t index = 0;  // in file order, for DataReading::reserving
  std::unique_ptr<char[]> text;
  std::size_t capacity = 0;
  std::size_t filled = 0;
  std::size_t lineBytes = 0;
  // Its first entry, its lines within the point count and the entry after
  // its last: settled in its turn, the last two by its parse when it is
  // the batch's last piece.
  std::int64_t start = 0;
  std::int64_t lines = 0;
  std::int64_t end = 0;
  // Entries at its start that came before any value it read: they repeat
  // the value read last before the piece, which it may not know.
  std::int64_t head = 0;
  std::int64_t taken = 0;
  bool lastKnown = false;
  double last = 0.0;
  // With a sum: the sum of its entries after the head in file order (from
  // the running sum when the piece knew what came before it), whether all
  // its values are integers, and the largest magnitude: enough to know
  // whether the sum is exact in any order. When a value does not survive
  // the float block, the entries from there on as doubles, for a sum in
  // file order.
  double sum = 0.0;
  bool integral = true;
  double largest = 0.0;
  bool floatExact = true;
  std::vector<double> entries;
};

// Integers up to this add exactly, in any order, with room for the
// rounding of the bound itself.
constexpr double kExactBound = 4503599627370496.0;  // 2^52

// The values of one line, at most `wanted` of them, each to `put`; how
// many it gave.
template <typename Put>
std::int64_t readLine(const char *p, const char *end, Layout layout, std::int64_t wanted,
                      const Put &put) {
  double y = 0.0;
  if (wanted <= 0) return 0;
  switch (layout) {
    case Layout::Columns: {
      std::int64_t j = 0;
      for (; j < wanted; ++j) {
        const char *const after = emsa::scanDouble(p, end, y);
        // Like a string stream that failed, the line yields nothing more.
        if (after == nullptr) break;
        put(y);
        p = emsa::skipSeparator(after, end);
      }
      return j;
    }
    case Layout::Single:
      if (emsa::scanDouble(p, end, y) == nullptr) return 0;
      put(y);
      return 1;
    case Layout::XY: {
      double x = 0.0;
      const char *q = emsa::scanDouble(p, end, x);
      if (q != nullptr) q = emsa::scanDouble(emsa::skipSeparator(q, end), end, y);
      if (q == nullptr) return 0;
      put(y);
      return 1;
    }
  }
  return 0;
}

// How much of a line is settled so far: its first values, and where the
// last of them ends (an offset, as the line's buffer may move).
struct LineLook {
  std::int64_t values = 0;
  std::size_t end = 0;
};

// How far the values of the line at `line` are known from the text
// [line, end) read of it so far, no line end among it: the end of what a
// parse needs to give them all, or nullptr while more of the line may
// still change them. A number's end is settled once the three bytes after
// it are there, which decide whether an exponent follows ("e+1"). A look
// goes on from where the one before it settled.
const char *neededEnd(const char *line, const char *end, Layout layout, std::int32_t perLine,
                      LineLook &look) {
  constexpr std::ptrdiff_t kLookahead = 3;
  const std::int64_t wanted = layout == Layout::Columns ? perLine : layout == Layout::XY ? 2 : 1;
  const char *p = line + look.end;
  if (look.values > 0) p = emsa::skipSeparator(p, end);
  double y = 0.0;
  for (std::int64_t j = look.values; j < wanted; ++j) {
    const char *const after = emsa::scanDouble(p, end, y);
    if (after == nullptr) {
      // The line yields nothing more once what stands there cannot start a
      // number; a number too large for a double must first be seen whole.
      while (p < end && emsa::isWhite(*p)) ++p;
      if (end - p >= kLookahead && !emsa::startsNumber(p, p + kLookahead)) return p + kLookahead;
      return nullptr;
    }
    if (end - after < kLookahead) return nullptr;
    if (j + 1 == wanted) return after + kLookahead;
    look.values = j + 1;
    look.end = static_cast<std::size_t>(after - line);
    p = emsa::skipSeparator(after, end);
  }
  return nullptr;
}

// What a piece knows of the entries before it when it is parsed: the
// first piece of a batch starts where the batch does.
struct EntriesBefore {
  bool known = false;
  double last = 0.0;
  double sum = 0.0;
};

// A piece's lines into its entries of `out`: every line gives perLine
// entries (fewer where the point count ends), and those a line does not
// give repeat the value read last before them. With `Summed`, also what
// the sum needs; with `probe`, whether it is exact in any order. `alone`:
// the batch's only piece, whose entries no other thread writes.
template <bool Summed, typename T>
void parsePiece(Piece &piece, Layout layout, std::int32_t perLine, T *const out,
                const EntriesBefore &before, bool probe, bool alone) {
  // Kept in locals, which stores into the block cannot alias.
  std::int64_t entry = piece.start;
  std::int64_t head = 0;
  std::int64_t taken = 0;
  bool lastKnown = before.known;
  double last = before.last;
  double sum = before.known ? before.sum : 0.0;
  bool integral = true;
  double largest = 0.0;
  bool floatExact = true;
  piece.entries.clear();
  // Only a piece that does not know the sum before it may need its
  // entries again for one in file order.
  const bool capture = Summed && !before.known;
  auto put = [&](double y) {
    out[entry] = static_cast<T>(y);
    if constexpr (Summed) {
      sum += y;
      if (probe) {
        const double a = std::abs(y);
        // Beyond the bound a half, which fails; within it the conversion
        // is exact.
        const double kept = a <= kExactBound ? y : 0.5;
        integral &= kept == static_cast<double>(static_cast<std::int64_t>(kept));
        largest = a > largest ? a : largest;
      }
      if (capture) {
        if (floatExact && static_cast<double>(static_cast<float>(y)) != y) {
          // The entries so far are floats that hold their doubles exactly.
          floatExact = false;
          piece.entries.assign(out + piece.start + head, out + entry);
        }
        if (!floatExact) piece.entries.push_back(y);
      }
    }
    ++entry;
    ++taken;
    last = y;
    lastKnown = true;
  };
  auto repeat = [&](std::int64_t n) {
    if (n <= 0) return;
    if (!lastKnown) {
      // Nothing read yet: the piece's head, settled in file order later.
      head += n;
      entry += n;
      return;
    }
    std::fill(out + entry, out + entry + n, static_cast<T>(last));
    if constexpr (Summed) {
      for (std::int64_t i = 0; i < n; ++i) sum += last;
      if (!floatExact) piece.entries.insert(piece.entries.end(), static_cast<std::size_t>(n), last);
    }
    entry += n;
  };
  const char *p = piece.text.get();
  const char *const end = p + piece.lineBytes;
  const std::int64_t lines = piece.lines;
  const std::int64_t entriesEnd = piece.end;
  if (alone) {
    // Fresh pages of the block faulted one by one among the parse's loads
    // cost a tenth of a large file's time; in one sweep, less. Every entry
    // up to the end is written later, by this piece or, past its last
    // line, by the batches after it.
    constexpr std::int64_t kPageEntries = 4096 / static_cast<std::int64_t>(sizeof(T));
    for (std::int64_t i = entry; i < entriesEnd; i += kPageEntries) out[i] = T();
  }
  std::int64_t line = 0;
  for (; line < lines && p < end; ++line) {
    // The piece's text is whole: a CR at its end is a lone one.
    const LineSplit split = splitLine(p, end, false);
    const std::int64_t onLine = std::min<std::int64_t>(perLine, entriesEnd - entry);
    repeat(onLine - readLine(p, split.lineEnd, layout, onLine, put));
    p = split.next;
  }
  piece.lines = line;
  piece.end = entry;
  piece.head = head;
  piece.taken = taken;
  piece.lastKnown = lastKnown;
  piece.last = last;
  piece.sum = sum;
  piece.integral = integral;
  piece.largest = largest;
  piece.floatExact = floatExact;
}

// The text from a stream offset on, handed to pieces in file order: each
// takes the start of a line the one before left, then about as many bytes
// as asked, up to its last line end.
class SectionText {
 public:
  SectionText(std::istream &in, std::streamoff start, std::streamoff size, Layout layout,
              std::int32_t perLine, const DataReading &how)
      : in_(in), layout_(layout), perLine_(perLine), how_(how) {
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
    const std::size_t asked = bytes;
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
    // A line longer than what was asked is kept only as far as its values
    // need; the rest, up to its line end, is read past.
    std::size_t nextLook = 0;
    LineLook look;
    bool skipping = false;
    for (;;) {
      if (!atEnd_) {
        const std::size_t from = piece.filled;
        fill(piece, bytes);
        if (skipping) {
          char *const t = piece.text.get();
          const char *const lineEnd = std::find_if(t + from, t + piece.filled, isLineEnd);
          const std::size_t kept = static_cast<std::size_t>(t + piece.filled - lineEnd);
          std::memmove(t + from, lineEnd, kept);
          piece.filled = from + kept;
          skipping = kept == 0;
          searched = from;
        }
      }
      if (atEnd_) {
        piece.lineBytes = piece.filled;
        break;
      }
      if (skipping) continue;
      // The last line end, but not a CR at the very end: it may be the
      // first half of CR LF.
      const char *const t = piece.text.get();
      const char *const lastEnd = endOfLastLine(t + searched, t + piece.filled);
      if (lastEnd > t + searched) {
        piece.lineBytes = static_cast<std::size_t>(lastEnd - t);
        break;
      }
      // The piece is one line so far. Looked at each time it doubles, so
      // that the looks cost no more than the reads; a CR at its end ends it.
      if (piece.filled >= nextLook && t[piece.filled - 1] != '\r') {
        const char *const needed = neededEnd(t, t + piece.filled, layout_, perLine_, look);
        if (needed != nullptr) {
          piece.filled = static_cast<std::size_t>(needed - t);
          skipping = true;
          bytes = std::max(bytes, asked);
          continue;
        }
        nextLook = 2 * piece.filled;
      }
      searched = piece.filled > 0 ? piece.filled - 1 : 0;
      bytes = std::max(bytes, piece.filled);
    }
    carry_.assign(piece.text.get() + piece.lineBytes, piece.text.get() + piece.filled);
  }

  // Room for a piece of `bytes` before its text is read, so that the
  // read only copies. `Touch::Pages`: its fresh memory faulted in here, on
  // the piece's own thread, and not in the read that follows in file order.
  enum class Touch { No, Pages };
  void prepare(Piece &piece, std::size_t bytes, Touch touch) const {
    if (how_.reserving) how_.reserving(piece.index, bytes);
    if (piece.capacity >= bytes) return;
    piece.filled = 0;
    allocate(piece, bytes);
    if (touch == Touch::No) return;
    constexpr std::size_t kPage = 4096;
    for (std::size_t i = 0; i < bytes; i += kPage) piece.text[i] = 0;
  }

  // After a failure: the pieces still to come get no text.
  void stop() {
    atEnd_ = true;
    carry_.clear();
  }

 private:
  void reserve(Piece &piece, std::size_t bytes) const {
    if (piece.capacity >= bytes) return;
    if (how_.reserving) how_.reserving(piece.index, bytes);
    allocate(piece, bytes);
  }

  static void allocate(Piece &piece, std::size_t bytes) {
    std::unique_ptr<char[]> larger(new char[bytes]);
    if (piece.filled > 0) std::memcpy(larger.get(), piece.text.get(), piece.filled);
    piece.text = std::move(larger);
    piece.capacity = bytes;
  }

  void fill(Piece &piece, std::size_t bytes) {
    // A piece that grows with a long line doubles, so that its copies cost
    // no more than its reads.
    if (piece.capacity < piece.filled + bytes)
      reserve(piece, std::max(piece.filled + bytes, 2 * piece.capacity));
    in_.read(piece.text.get() + piece.filled, static_cast<std::streamsize>(bytes));
    const std::streamsize got = in_.gcount();
    const std::size_t n = static_cast<std::size_t>(got > 0 ? got : 0);
    piece.filled += n;
    if (left_ >= 0) left_ = std::max<std::streamoff>(left_ - static_cast<std::streamoff>(n), 0);
    if (!in_ || got <= 0) atEnd_ = true;
  }

  std::istream &in_;
  const Layout layout_;
  const std::int32_t perLine_;
  const DataReading &how_;
  std::vector<char> carry_;
  std::streamoff left_ = -1;
  bool atEnd_ = false;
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

// What the section's batches so far gave: the entries placed, those read
// rather than repeated, the last value read, and the sum in file order.
struct Progress {
  std::int64_t entries = 0;
  std::int64_t taken = 0;
  double last = 0.0;
  double sum = 0.0;
};

// How one batch is cut: `count` pieces of about `pieceBytes`, the first
// `firstIndex` in file order, their buffers `prepared` already or not.
struct BatchCut {
  std::size_t count = 1;
  std::size_t pieceBytes = 1;
  std::size_t firstIndex = 0;
  bool prepared = false;
};

// Room beyond a piece's bytes for the start of a line the piece before it
// left.
constexpr std::size_t kPieceSlack = 64;

// The pieces' buffers allocated and faulted in on every thread, before the
// first batch is read in file order; `makeBlock` runs on the calling
// thread meanwhile.
template <typename MakeBlock>
void prepareFirstBatch(SectionText &text, std::vector<Piece> &pieces, const BatchCut &cut,
                       std::size_t threads, const MakeBlock &makeBlock) {
  parallel::Steps steps;
  steps.work = [&](std::size_t k) {
    pieces[k].index = cut.firstIndex + k;
    text.prepare(pieces[k], cut.pieceBytes + kPieceSlack, SectionText::Touch::Pages);
  };
  steps.settle = [&](std::size_t k) {
    if (k == 0) makeBlock();
  };
  parallel::runInOrder(cut.count, static_cast<int>(threads), 0, steps);
}

// One batch into the block: as each piece is handed out, in file order,
// its text is read and its lines counted, which settles where its entries
// go; then it parses straight into the block beside the other pieces.
// With `sum`, the pieces also gather what the sum in file order needs.
template <typename T>
void readBatch(SectionText &text, std::vector<Piece> &pieces, const BatchCut &cut,
               std::size_t threads, Layout layout, std::int32_t perLine, std::int64_t nPoints,
               T *out, const Progress &progress, bool summed) {
  const std::size_t count = cut.count;
  std::int64_t placed = progress.entries;
  const EntriesBefore first{true, progress.last, progress.sum}, unknown;
  parallel::Steps steps;
  steps.take = [&](std::size_t k) {
    Piece &piece = pieces[k];
    piece.index = cut.firstIndex + k;
    try {
      if (count > 1 && !cut.prepared)
        text.prepare(piece, cut.pieceBytes + kPieceSlack, SectionText::Touch::No);
      text.read(piece, cut.pieceBytes);
    } catch (...) {
      // The pieces after it are not read.
      text.stop();
      throw;
    }
    // The batch's last piece, or its only one, finds its lines as it
    // parses.
    const bool lastPiece = k + 1 == count;
    const std::int64_t counted = lastPiece ? 0 : countLines(piece.text.get(), piece.lineBytes);
    const std::int64_t linesLeft = (nPoints - placed + perLine - 1) / perLine;
    piece.start = placed;
    piece.lines = lastPiece ? linesLeft : std::min(counted, linesLeft);
    piece.end = placed + std::min(piece.lines * perLine, nPoints - placed);
    placed = piece.end;
  };
  steps.work = [&](std::size_t k) {
    Piece &piece = pieces[k];
    const EntriesBefore &before = k == 0 ? first : unknown;
    if (summed) {
      parsePiece<true>(piece, layout, perLine, out, before, count > 1, count == 1);
    } else {
      parsePiece<false>(piece, layout, perLine, out, before, false, count == 1);
    }
  };
  parallel::runInOrder(count, static_cast<int>(threads), 0, steps);
}

// A parsed batch in file order: what each piece repeats at its start, the
// count, and the sum, which is exact in any order when every partial sum
// is an integer within the bound, and otherwise walked in order.
template <typename T>
void settleBatch(const std::vector<Piece> &pieces, std::size_t count, T *out, bool summed,
                 Progress &progress) {
  const double lastBefore = progress.last;
  double running = pieces[0].sum;
  bool exact =
      summed && count > 1 && running == std::trunc(running) && lastBefore == std::trunc(lastBefore);
  double largest = std::abs(lastBefore);
  double bound = std::abs(running);
  for (std::size_t k = 0; k < count; ++k) {
    const Piece &piece = pieces[k];
    if (piece.lines == 0) continue;
    std::fill(out + piece.start, out + piece.start + piece.head, static_cast<T>(progress.last));
    progress.taken += piece.taken;
    progress.entries = piece.end;
    if (summed) {
      exact = exact && piece.integral;
      largest = std::max(largest, piece.largest);
      // Every entry after the first piece is at most the largest so far.
      if (k > 0) bound += static_cast<double>(piece.end - piece.start) * largest;
    }
    if (piece.lastKnown) progress.last = piece.last;
  }
  if (!summed) return;
  exact = exact && bound <= kExactBound;
  double carried = pieces[0].lastKnown ? pieces[0].last : lastBefore;
  for (std::size_t k = 1; k < count; ++k) {
    const Piece &piece = pieces[k];
    if (piece.lines == 0) continue;
    if (exact) {
      running += piece.sum + static_cast<double>(piece.head) * carried;
    } else {
      for (std::int64_t i = 0; i < piece.head; ++i) running += carried;
      if (piece.floatExact) {
        for (std::int64_t i = piece.start + piece.head; i < piece.end; ++i)
          running += static_cast<double>(out[i]);
      } else {
        for (const double y : piece.entries) running += y;
      }
    }
    if (piece.lastKnown) carried = piece.last;
  }
  progress.sum = running;
}

// The entries of the whole section into the block `block()` gives, with
// their sum in file order into `sum` when there is one, batch by batch.
// `block` runs on the calling thread. Returns the entries read, not
// repeated.
template <typename T, typename Block>
std::int64_t readSection(std::istream &in, std::streamoff position, Layout layout,
                         std::int32_t perLine, std::int64_t nPoints, const DataReading &how,
                         const Block &block, double *sum) {
  const std::size_t threads = static_cast<std::size_t>(std::max(how.threads, 1));
  const std::size_t batchBytes = std::max<std::size_t>(how.batchBytes, 1);
  const std::size_t piecesPerThread =
      how.piecesPerThread > 0 ? how.piecesPerThread : (threads > 1 ? 8 : 1);
  SectionText text(in, position, streamSize(in), layout, perLine, how);
  std::vector<Piece> pieces;
  T *out = nullptr;
  bool blockMade = false;
  auto makeBlock = [&] {
    out = block();
    blockMade = true;
  };
  Progress progress;
  BatchCut cut;
  while (progress.entries < nPoints && !text.done()) {
    std::size_t batch = batchBytes;
    if (text.left() >= 0 && static_cast<std::uint64_t>(text.left()) < batch)
      batch = std::max<std::size_t>(static_cast<std::size_t>(text.left()), 1);
    // Pieces of about equal size that cover the batch.
    cut.count = std::clamp<std::size_t>(batch / std::max<std::size_t>(how.minPieceBytes, 1), 1,
                                        threads * piecesPerThread);
    cut.pieceBytes = (batch + cut.count - 1) / cut.count;
    if (pieces.size() < cut.count) pieces.resize(cut.count);
    cut.prepared = !blockMade && cut.count > 1;
    if (cut.prepared) {
      prepareFirstBatch(text, pieces, cut, threads, makeBlock);
    } else if (!blockMade) {
      makeBlock();
    }
    readBatch(text, pieces, cut, threads, layout, perLine, nPoints, out, progress, sum != nullptr);
    settleBatch(pieces, cut.count, out, sum != nullptr, progress);
    cut.firstIndex += cut.count;
  }
  if (!blockMade) makeBlock();
  // The file has ended: the entries left all repeat the last value.
  std::fill(out + progress.entries, out + nPoints, static_cast<T>(progress.last));
  if (sum != nullptr) {
    for (std::int64_t i = progress.entries; i < nPoints; ++i) progress.sum += progress.last;
    *sum = progress.sum;
  }
  return progress.taken;
}

}  // namespace

template <typename T>
int EMSASpectrum::readValues(std::istream &in, int position, const DataReading &how,
                             const std::function<T *()> &block) {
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
  double sum = 0.0;
  const bool summed = std::is_same_v<T, float>;
  const std::int64_t read =
      readSection<T>(in, position, layout, perLine, nPoints, how, block, summed ? &sum : nullptr);
  if (summed) valueSum = sum;
  return static_cast<int>(read);
}

EMSAOutOfMemory::EMSAOutOfMemory(const std::string &sourceName) noexcept {
  if (sourceName.empty()) {
    std::snprintf(message, sizeof message, "out of memory reading the data of the input stream");
  } else {
    std::snprintf(message, sizeof message, "out of memory reading the data of \"%s\"",
                  sourceName.c_str());
  }
}

int EMSASpectrum::readData(std::istream &in, int position, PointCount count,
                           const DataReading &how) {
  checkDataLayout(in, count);
  try {
    data.resize(nPoints);
    valueSum.reset();
    return readValues<double>(in, position, how, [this] { return data.begin(); });
  } catch (const EMSAOutOfMemory &) {
    throw;
  } catch (const std::bad_alloc &) {
    throw EMSAOutOfMemory(sourceName);
  }
}

int EMSASpectrum::readDataInto(std::istream &in, int position, PointCount count,
                               const DataReading &how,
                               const std::function<float *(int)> &allocate) {
  checkDataLayout(in, count);
  data = numeric::Array1D<double>();
  valueSum.reset();
  try {
    // The block is made while the first pieces are read and parsed.
    return readValues<float>(in, position, how, [&] { return allocate(nPoints); });
  } catch (const EMSAOutOfMemory &) {
    throw;
  } catch (const std::bad_alloc &) {
    throw EMSAOutOfMemory(sourceName);
  }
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

}  // namespace quellix::emsa
