#include "emsa/LineReader.hpp"

#include <algorithm>
#include <cstring>

namespace quellix::emsa {

LineReader::LineReader(std::istream &stream, std::streamoff start, std::size_t blockSize,
                       std::size_t longestLine)
    : in(stream),
      buffer(new char[blockSize > 0 ? blockSize : 1]),
      capacity(blockSize > 0 ? blockSize : 1),
      longest(longestLine > 0 ? longestLine : 1),
      bufferStart(start) {
  in.clear();
  in.seekg(start);
  // A position the stream cannot reach reads as an empty input.
  if (!in) atEnd = true;
}

bool LineReader::next(std::string_view &line, bool &terminated) {
  for (;;) {
    const char *bytes = buffer.get();
    std::size_t i = scan;
    while (i < tail && bytes[i] != '\n' && bytes[i] != '\r') ++i;
    if (i < tail) {
      // A CR at the end of what was read may be the first half of CR LF.
      if (bytes[i] == '\r' && i + 1 == tail && !atEnd) {
        if (i - head > longest) {
          // Only the CR is needed of what follows the line's first `longest`.
          dropped += static_cast<std::streamoff>(i - head - longest);
          i = head + longest;
          buffer[i] = '\r';
          tail = i + 1;
        }
        scan = i;
        refill();
        continue;
      }
      const std::size_t lineEnd = bytes[i] == '\r' && i + 1 < tail && bytes[i + 1] == '\n' ? 2 : 1;
      line = std::string_view(bytes + head, std::min(i - head, longest));
      terminated = true;
      head = scan = i + lineEnd;
      bufferStart += dropped;
      dropped = 0;
      return true;
    }
    if (tail - head > longest) {
      // What the line holds beyond its first `longest` bytes is not kept.
      dropped += static_cast<std::streamoff>(tail - head - longest);
      tail = head + longest;
    }
    scan = tail;
    if (atEnd) {
      if (head == tail) return false;
      line = std::string_view(bytes + head, tail - head);
      terminated = false;
      head = scan = tail;
      bufferStart += dropped;
      dropped = 0;
      return true;
    }
    refill();
  }
}

void LineReader::refill() {
  if (head > 0) {
    std::memmove(buffer.get(), buffer.get() + head, tail - head);
    bufferStart += static_cast<std::streamoff>(head);
    scan -= head;
    tail -= head;
    head = 0;
  }
  if (tail == capacity) {
    // One line longer than the buffer: the buffer grows with it, so it never
    // exceeds twice the longest line of the file.
    std::unique_ptr<char[]> larger(new char[capacity * 2]);
    std::memcpy(larger.get(), buffer.get(), tail);
    buffer = std::move(larger);
    capacity *= 2;
  }
  in.read(buffer.get() + tail, static_cast<std::streamsize>(capacity - tail));
  const std::streamsize got = in.gcount();
  tail += static_cast<std::size_t>(got > 0 ? got : 0);
  if (!in || got <= 0) atEnd = true;
}

}  // namespace quellix::emsa
