// Block-wise line splitting for the EMSA reader.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <string_view>

namespace quellix::emsa {

// Hands out the lines of a stream from a given offset. A line ends at LF, at
// CR LF or at a lone CR; the line end is never part of the line. The stream
// is read in large blocks, and position() is the stream offset of the first
// byte not handed out yet, so that a caller can seek back to any line start.
// A line longer than longestLine is handed out cut to that length, the rest
// of it read past, so that the buffer stays within twice that length
// whatever the file holds.
class LineReader {
 public:
  static constexpr std::size_t kHeaderBlockSize = std::size_t{1}
                                                  << 14;  // 16 KiB: headers are short
  // No header value needs more: a title or comment is a line of text.
  static constexpr std::size_t kLongestHeaderLine = std::size_t{1} << 20;  // 1 MiB

  // Clears the stream's error state and seeks to start.
  LineReader(std::istream &in, std::streamoff start, std::size_t blockSize,
             std::size_t longestLine = kLongestHeaderLine);

  // The next line, valid until the next call; false at the end of the input.
  // terminated is false for a last line that no line end follows.
  bool next(std::string_view &line, bool &terminated);

  std::streamoff position() const { return bufferStart + static_cast<std::streamoff>(head); }
  // The bytes the buffer holds, for tests of its bound.
  std::size_t bufferSize() const { return capacity; }

 private:
  // Moves the unread bytes to the front, grows the buffer when a line fills
  // it, and appends what the stream gives.
  void refill();

  std::istream &in;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity;
  std::size_t longest;
  std::size_t head = 0;  // first byte not handed out
  std::size_t scan = 0;  // where the search for a line end resumes
  std::size_t tail = 0;  // one past the last byte read
  std::streamoff bufferStart;
  // Bytes of the line in hand read past after its first `longest`: the
  // bytes from head + longest on lie that much further on in the stream.
  std::streamoff dropped = 0;
  bool atEnd = false;
};

}  // namespace quellix::emsa
