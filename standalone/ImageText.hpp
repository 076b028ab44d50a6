// What the JSON and CSV writers share: text handed to a sink in pieces,
// numbers written a block at a time, the values of an image as text, and
// long runs of values made on several threads in order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "host/DMHostInterface.h"
#include "parallel/Runner.hpp"
#include "standalone/NumberText.hpp"
#include "standalone/Objects.hpp"

namespace quellix::standalone {

// Text handed to a sink in pieces of about kPiece bytes.
class TextOut {
 public:
  explicit TextOut(const ByteSink &sink) : sink_(sink) { text_.reserve(kPiece + 1024); }
  std::string &text() { return text_; }
  void spill() {
    if (text_.size() >= kPiece) flush();
  }
  void flush() {
    if (!text_.empty()) sink_(text_.data(), text_.size());
    text_.clear();
  }
  // Text made elsewhere, after what this holds, in pieces of the same size.
  void pass(const std::string &text) {
    flush();
    for (std::size_t at = 0; at < text.size(); at += kPiece)
      sink_(text.data() + at, std::min(kPiece, text.size() - at));
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 16;
  const ByteSink &sink_;
  std::string text_;
};

// Numbers written straight into a block and appended to a text a block at
// a time: a long run of values costs no string growth per number.
class NumberRun {
 public:
  // What is not flushed when the run ends is dropped: a sink that failed
  // is not called again while its failure unwinds. With `out`, the text
  // is its own, spilled at every flush.
  explicit NumberRun(std::string &text, TextOut *out = nullptr) : text_(text), out_(out) {}
  explicit NumberRun(TextOut &out) : NumberRun(out.text(), &out) {}
  NumberRun(const NumberRun &) = delete;
  NumberRun &operator=(const NumberRun &) = delete;
  // Room for one number and a separator or two.
  char *room() {
    if (end_ - block_ > static_cast<std::ptrdiff_t>(sizeof block_) - 2 * kNumberChars) flush();
    return end_;
  }
  void wrote(char *end) { end_ = end; }
  void flush() {
    text_.append(block_, end_);
    if (out_) out_->spill();
    end_ = block_;
  }

 private:
  std::string &text_;
  TextOut *out_;
  char block_[std::size_t{1} << 12];
  char *end_ = block_;
};

// The text of units [0, count), unit i written by `format(run, i)`, to
// `out` in order. A long text is made in chunks of `chunk` units on up to
// `threads` threads, each chunk into one of twice as many buffers as
// threads, which the calling thread hands on in order: writing goes as
// fast as the cores allow, in the memory of a few chunks. The text is the
// same on any thread count.
template <typename Format>
void writeInOrder(TextOut &out, std::int64_t count, std::int64_t chunk, int threads,
                  const Format &format) {
  const std::int64_t chunks = (count + chunk - 1) / chunk;
  const std::int64_t helpersWanted = std::min<std::int64_t>(threads - 1, chunks / 4);
  auto formatChunk = [&](NumberRun &run, std::int64_t k) {
    const std::int64_t to = std::min(count, (k + 1) * chunk);
    for (std::int64_t i = k * chunk; i < to; ++i) format(run, i);
    run.flush();
  };
  if (helpersWanted < 1) {
    NumberRun run(out);
    for (std::int64_t k = 0; k < chunks; ++k) formatChunk(run, k);
    return;
  }
  // The runner hands chunk k + buffers.size() out only after chunk k is
  // settled, so the chunks in hand never share a buffer.
  std::vector<std::string> buffers(static_cast<std::size_t>(2 * (helpersWanted + 1)));
  const auto buffer = [&buffers](std::size_t k) -> std::string & {
    return buffers[k % buffers.size()];
  };
  parallel::Steps steps;
  steps.work = [&](std::size_t k) {
    std::string &text = buffer(k);
    text.clear();
    NumberRun run(text);
    formatChunk(run, static_cast<std::int64_t>(k));
  };
  steps.settle = [&](std::size_t k) { out.pass(buffer(k)); };
  parallel::runInOrder(static_cast<std::size_t>(chunks), static_cast<int>(helpersWanted + 1),
                       buffers.size(), steps);
}

// Value `i` of the image at `out`: reals in the form `realText` gives
// them, integers as they are. Returns its end.
template <typename RealText>
char *valueText(char *out, const Image &image, std::int64_t i, const RealText &realText) {
  const auto *bytes = static_cast<const unsigned char *>(image.data());
  const auto at = static_cast<std::size_t>(i);
  switch (image.dataType()) {
    case DMHOST_REAL4: {
      float x;
      std::memcpy(&x, bytes + at * sizeof x, sizeof x);
      return realText(out, x);
    }
    case DMHOST_REAL8: {
      double x;
      std::memcpy(&x, bytes + at * sizeof x, sizeof x);
      return realText(out, x);
    }
    default:
      return integerText(out, static_cast<std::int64_t>(image.value(i)));
  }
}

// Values a chunk of text holds when the writers share the work.
constexpr std::int64_t kValuesPerChunk = 8192;

inline ByteSink streamSink(std::ostream &out) {
  return [&out](const char *bytes, std::size_t size) {
    out.write(bytes, static_cast<std::streamsize>(size));
  };
}

}  // namespace quellix::standalone
