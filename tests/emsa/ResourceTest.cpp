// The reader when memory runs short or a file is built to use it up: a
// piece whose buffer cannot be had ends the read with an out-of-memory
// error, on any thread count and wherever it falls, and a line holds the
// reader's memory only as far as its values need.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <istream>
#include <mutex>
#include <new>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "emsa/LineReader.hpp"
#include "tests/emsa/EMSATestSupport.hpp"

namespace quellix::emsa {
namespace {

using test::keywordLine;
using test::spectrumLine;

// Runs `work` on a thread of its own. A call that has not ended in time
// hangs: said so, and the process ends, as a spinning thread cannot be
// stopped.
template <typename Work>
void endsWithin(std::chrono::seconds limit, const std::string &what, const Work &work) {
  std::packaged_task<void()> task(work);
  std::future<void> ended = task.get_future();
  std::thread(std::move(task)).detach();
  if (ended.wait_for(limit) == std::future_status::timeout) {
    std::fprintf(stderr, "hangs: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  ended.get();
}

// A text of head, `units` copies of unit and tail, made as it is read, so
// that a test can read a line of gigabytes without holding it.
class MadeText : public std::streambuf {
 public:
  MadeText(std::string head, const std::string &unit, std::size_t units, std::string tail)
      : head_(std::move(head)),
        unitSize_(unit.size()),
        body_(unit.size() * units),
        tail_(std::move(tail)) {
    // Units enough to copy a window from any phase of the unit.
    while (units_.size() < kWindow + unitSize_) units_ += unit;
    setg(window_, window_, window_);
  }

  std::size_t size() const { return head_.size() + body_ + tail_.size(); }

 protected:
  int_type underflow() override {
    if (gptr() == egptr()) load(start_ + static_cast<std::size_t>(egptr() - eback()));
    return gptr() == egptr() ? traits_type::eof() : traits_type::to_int_type(*gptr());
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const off_type base = dir == std::ios_base::beg   ? 0
                          : dir == std::ios_base::end ? static_cast<off_type>(size())
                                                      : static_cast<off_type>(here());
    return seekpos(pos_type(base + off), std::ios_base::in);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
    const off_type at = pos;
    if (at < 0 || at > static_cast<off_type>(size())) return pos_type(off_type(-1));
    start_ = static_cast<std::size_t>(at);
    setg(window_, window_, window_);
    return pos;
  }

 private:
  static constexpr std::size_t kWindow = std::size_t{1} << 16;

  std::size_t here() const { return start_ + static_cast<std::size_t>(gptr() - eback()); }

  void load(std::size_t at) {
    start_ = at;
    std::size_t n = 0;
    while (n < kWindow && at + n < size()) {
      const std::size_t i = at + n;
      std::size_t got = 0;
      if (i < head_.size()) {
        got = std::min(kWindow - n, head_.size() - i);
        std::memcpy(window_ + n, head_.data() + i, got);
      } else if (i < head_.size() + body_) {
        const std::size_t inBody = i - head_.size();
        got = std::min(kWindow - n, body_ - inBody);
        std::memcpy(window_ + n, units_.data() + inBody % unitSize_, got);
      } else {
        const std::size_t inTail = i - head_.size() - body_;
        got = std::min(kWindow - n, tail_.size() - inTail);
        std::memcpy(window_ + n, tail_.data() + inTail, got);
      }
      n += got;
    }
    setg(window_, window_, window_ + n);
  }

  std::string head_;
  std::size_t unitSize_;
  std::size_t body_;
  std::string tail_;
  std::string units_;
  char window_[kWindow];
  std::size_t start_ = 0;
};

std::string header(int nPoints, int nColumns) {
  return keywordLine("NPOINTS", std::to_string(nPoints)) +
         keywordLine("NCOLUMNS", std::to_string(nColumns)) + keywordLine("DATATYPE", "Y") +
         spectrumLine;
}

std::vector<double> valuesOf(const EMSASpectrum &record) {
  return std::vector<double>(record.data.begin(), record.data.end());
}

// Pieces of 64 bytes in batches of 4 KiB: a few hundred of them.
DataReading finely(int threads) { return DataReading{threads, 4096, 64, 0}; }

TEST(EMSADataResources, APieceWhoseBufferFailsEndsTheReadWithOutOfMemory) {
  std::string text = header(4000, 1);
  for (int i = 0; i < 4000; ++i) text += std::to_string(i) + ".5\n";
  test::TempFile file(text);
  for (const int threads : {2, 4, 8}) {
    // The pieces there are: failures at the first, the second, the last
    // of the first batch, the first of the second, one in the middle and
    // the last.
    std::size_t pieces = 0;
    {
      EMSASpectrum record;
      std::ifstream in;
      ASSERT_TRUE(record.open(file.path(), in));
      DataReading how = finely(threads);
      // Called by the pieces' threads.
      std::mutex guard;
      how.reserving = [&](std::size_t piece, std::size_t) {
        const std::lock_guard<std::mutex> lock(guard);
        pieces = std::max(pieces, piece + 1);
      };
      record.readData(in, record.readHeader(in), EMSASpectrum::PointCount::FromHeader, how);
    }
    const std::size_t perBatch = static_cast<std::size_t>(threads) * 8;
    ASSERT_GT(pieces, 2 * perBatch) << threads << " threads";
    for (const std::size_t failing :
         {std::size_t{0}, std::size_t{1}, perBatch - 1, perBatch, pieces / 2, pieces - 1}) {
      for (const bool intoBlock : {false, true}) {
        const std::string what = "piece " + std::to_string(failing) + " of " +
                                 std::to_string(pieces) + ", " + std::to_string(threads) +
                                 " threads" + (intoBlock ? ", into a block" : "");
        EMSASpectrum record;
        std::ifstream in;
        ASSERT_TRUE(record.open(file.path(), in));
        const int position = record.readHeader(in);
        DataReading how = finely(threads);
        how.reserving = [failing](std::size_t piece, std::size_t) {
          if (piece == failing) throw std::bad_alloc();
        };
        std::vector<float> block;
        std::string message;
        endsWithin(std::chrono::seconds(60), what, [&] {
          try {
            if (intoBlock) {
              record.readDataInto(in, position, EMSASpectrum::PointCount::FromHeader, how,
                                  [&](int n) {
                                    block.resize(static_cast<std::size_t>(n));
                                    return block.data();
                                  });
            } else {
              record.readData(in, position, EMSASpectrum::PointCount::FromHeader, how);
            }
          } catch (const std::bad_alloc &e) {
            message = e.what();
          }
        });
        EXPECT_EQ(message, "out of memory reading the data of \"" + file.path() + "\"") << what;
      }
    }
  }
}

// A data line of `bytes` (about) whose first two values are all NCOLUMNS
// asks for, then a short line.
MadeText longDataLine(std::size_t bytes) {
  return MadeText(header(4, 2) + "1.5, 2.5, ", "3.25, ", bytes / 6, "\n7, 8\n#ENDOFDATA   : \n");
}

TEST(EMSADataResources, ALongLineHoldsOnlyWhatItsValuesNeed) {
  constexpr std::size_t kBatch = std::size_t{1} << 20;
  for (const std::size_t lineBytes : {std::size_t{8} << 20, std::size_t{256} << 20}) {
    for (const int threads : {1, 4}) {
      const std::string what =
          std::to_string(lineBytes >> 20) + " MiB, " + std::to_string(threads) + " threads";
      MadeText made = longDataLine(lineBytes);
      std::istream in(&made);
      EMSASpectrum record;
      const int position = record.readHeader(in);
      std::mutex guard;
      std::size_t largest = 0;
      DataReading how{threads, kBatch, std::size_t{1} << 16, 0};
      how.reserving = [&](std::size_t, std::size_t bytes) {
        const std::lock_guard<std::mutex> lock(guard);
        largest = std::max(largest, bytes);
      };
      EXPECT_EQ(record.readData(in, position, EMSASpectrum::PointCount::FromHeader, how), 4)
          << what;
      EXPECT_EQ(valuesOf(record), (std::vector<double>{1.5, 2.5, 7, 8})) << what;
      // Within twice a batch, whatever the line's length.
      EXPECT_LE(largest, 2 * kBatch) << what;
    }
  }
}

TEST(EMSADataResources, ALongHeaderLineIsCutAndTheHeaderGoesOn) {
  const std::string title = "#TITLE       : ";
  MadeText made(title, "abcdefgh", (std::size_t{256} << 20) / 8, "\n" + header(2, 1) + "5\n6\n");
  std::istream in(&made);
  EMSASpectrum record;
  const int position = record.readHeader(in);
  EXPECT_EQ(record.title.size(), LineReader::kLongestHeaderLine - title.size());
  EXPECT_EQ(record.title.substr(0, 16), "abcdefghabcdefgh");
  EXPECT_EQ(record.nPoints, 2);
  record.readData(in, position);
  EXPECT_EQ(valuesOf(record), (std::vector<double>{5, 6}));
}

}  // namespace
}  // namespace quellix::emsa
