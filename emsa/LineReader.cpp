#include "emsa/LineReader.hpp"

#include <algorithm>
#include <cstring>

#include "emsa/LineEnds.hpp"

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
    const LineSplit split = splitLine(bytes + scan, bytes + tail, !atEnd);
    const std::size_t i = static_cast<std::size_t>(split.lineEnd - bytes);
    if (split.ended) {
      line = std::string_view(bytes + head, std::min(i - head, longest));
      terminated = true;
      head = scan = static_cast<std::size_t>(split.next - bytes);
      bufferStart += dropped;
      dropped = 0;
      return true;
    }
    if (i < tail) {
      // A CR at the end of what was read.
      if (i - head > longest) {
        // Only the CR is needed of what follows the line's first `longest`.
        dropped += static_cast<std::streamoff>(i - head - longest);
        const std::size_t cr = head + longest;
        buffer[cr] = '\r';
        tail = cr + 1;
        scan = cr;
      } else {
        scan = i;
      }
      refill();
      continue;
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
