// Line splitting with blocks so small that every line end, CR LF pair and
// line falls across block boundaries somewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "emsa/LineReader.hpp"

namespace quellix::emsa {
namespace {

struct Line {
  std::string text;
  bool terminated;
  std::streamoff next;  // position after the line end
  bool operator==(const Line &o) const {
    return text == o.text && terminated == o.terminated && next == o.next;
  }
};

std::ostream &operator<<(std::ostream &out, const Line &line) {
  return out << '"' << line.text << "\" " << line.terminated << " @" << line.next;
}

std::vector<Line> split(const std::string &input, std::streamoff start, std::size_t blockSize,
                        std::size_t longest = LineReader::kLongestHeaderLine) {
  std::istringstream in(input);
  LineReader reader(in, start, blockSize, longest);
  std::vector<Line> lines;
  std::string_view line;
  bool terminated = false;
  while (reader.next(line, terminated))
    lines.push_back({std::string(line), terminated, reader.position()});
  return lines;
}

struct SplitCase {
  std::string input;
  std::vector<Line> expected;
};

TEST(EMSALineReader, SplitsAtLfCrLfAndLoneCr) {
  const SplitCase cases[] = {
      {"", {}},
      {"a", {{"a", false, 1}}},
      {"a\n", {{"a", true, 2}}},
      {"ab\ncd", {{"ab", true, 3}, {"cd", false, 5}}},
      {"ab\r\ncd\r\n", {{"ab", true, 4}, {"cd", true, 8}}},
      {"ab\rcd\r", {{"ab", true, 3}, {"cd", true, 6}}},
      {"\n\r\n\r", {{"", true, 1}, {"", true, 3}, {"", true, 4}}},
      {"a\r\rb", {{"a", true, 2}, {"", true, 3}, {"b", false, 4}}},
      {"a\n\rb", {{"a", true, 2}, {"", true, 3}, {"b", false, 4}}},
      {"long line here\r\nx", {{"long line here", true, 16}, {"x", false, 17}}},
  };
  for (const SplitCase &c : cases)
    for (std::size_t block = 1; block <= 8; ++block)
      EXPECT_EQ(split(c.input, 0, block), c.expected)
          << "input of " << c.input.size() << " bytes, block " << block;
}

TEST(EMSALineReader, LongLinesAreCutAndTheirEndsStillFound) {
  const std::string input = "abcdef\nabcdefg\r\nabcdefgh\rab\n\r\nabcdefghijklmnop\r\n" +
                            std::string(5000, 'x') + "\n" + std::string(3000, 'y') + "\rz\r" +
                            std::string(7000, 'w');
  for (const std::size_t longest :
       {std::size_t{1}, std::size_t{6}, std::size_t{7}, std::size_t{50}}) {
    std::vector<Line> expected = split(input, 0, 4096, input.size());
    for (Line &line : expected)
      if (line.text.size() > longest) line.text.resize(longest);
    for (const std::size_t block :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{8}, std::size_t{4096}}) {
      EXPECT_EQ(split(input, 0, block, longest), expected)
          << "longest " << longest << ", block " << block;
      // The buffer holds no more than a block, or a cut line and a CR
      // twice over.
      std::istringstream in(input);
      LineReader reader(in, 0, block, longest);
      std::string_view line;
      bool terminated = false;
      while (reader.next(line, terminated))
        EXPECT_LE(reader.bufferSize(), std::max(block, 2 * (longest + 1)));
    }
  }
}

TEST(EMSALineReader, StartsAtAGivenOffset) {
  const std::vector<Line> expected = {{"cd", true, 7}, {"e", false, 8}};
  for (std::size_t block = 1; block <= 4; ++block)
    EXPECT_EQ(split("ab\r\ncd\re", 4, block), expected) << block;
}

TEST(EMSALineReader, OffsetsOutsideTheStreamReadNothing) {
  EXPECT_TRUE(split("abc\n", 10, 4).empty());
  EXPECT_TRUE(split("abc\n", -1, 4).empty());
}

}  // namespace
}  // namespace quellix::emsa
