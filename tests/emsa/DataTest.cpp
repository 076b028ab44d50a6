// The data-section reader: layouts, separators, unreadable and missing
// values, refused layouts, and files cut short or full of garbage.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/emsa/EMSATestSupport.hpp"

namespace quellix::emsa {
namespace {

using test::keywordLine;
using test::readText;
using test::spectrumLine;
using test::valuesOf;
using Values = std::vector<double>;

std::string header(int nPoints, int nColumns, const char *dataType) {
  return keywordLine("NPOINTS", std::to_string(nPoints)) +
         keywordLine("NCOLUMNS", std::to_string(nColumns)) + keywordLine("DATATYPE", dataType) +
         spectrumLine;
}

struct DataCase {
  const char *what;
  std::string text;
  Values expected;
};

TEST(EMSAData, ReadsTheThreeLayouts) {
  const DataCase cases[] = {
      {"five columns, partial last line",
       header(12, 5, "Y") + "1,2,3,4,5,\n6,7,8,9,10,\n11,12\n",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"five columns, extra line ignored",
       header(10, 5, "Y") + "1,2,3,4,5,\n6,7,8,9,10,\n11,12\n",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"values beyond NCOLUMNS ignored", header(4, 2, "Y") + "1,2,3,4\n5,6,7,8\n", {1, 2, 5, 6}},
      {"padded, right-aligned",
       header(4, 2, "Y") + "         0.0,         3.0,\n   18.0,  58.0,\n",
       {0, 3, 18, 58}},
      {"one column, rest of line ignored", header(2, 1, "Y") + "12\n15, other text\n", {12, 15}},
      {"one column with trailing comma", header(2, 1, "Y") + "0, \n1, \n", {0, 1}},
      {"XY pairs, X dropped", header(2, 1, "XY") + "0.00, 12\n0.01, 15\n", {12, 15}},
      {"XY in scientific notation",
       header(2, 1, "XY") + "5.1e+002, 2.425e+003\n5.1e2,1E1\n",
       {2425, 10}},
      {"XY with a negative X", header(2, 1, "XY") + "-0.10000, 0.0\n-0.09500, 1.0\n", {0, 1}},
      {"exponents and signs", header(3, 3, "Y") + "1e5,+2.5E-1,-3e+0\n", {1e5, 0.25, -3}},
  };
  for (const DataCase &c : cases)
    EXPECT_EQ(valuesOf(readText(c.text).record), c.expected) << c.what;
}

TEST(EMSAData, BlanksAloneSeparateValues) {
  const DataCase cases[] = {
      {"blank-separated columns", header(3, 3, "Y") + "1.0 2.0 3.0\n", {1, 2, 3}},
      {"tab-separated columns", header(3, 3, "Y") + "1.0\t2.0\t\t3.0\n", {1, 2, 3}},
      {"XY with a tab", header(1, 1, "XY") + "0.00\t12\n", {12}},
      {"XY with blanks around the comma", header(1, 1, "XY") + "0.00 , 12\n", {12}},
      {"blank before a negative value", header(2, 2, "Y") + "1 -2\n", {1, -2}},
      {"any other character is one separator", header(3, 3, "Y") + "1;2 ;3\n", {1, 2, 3}},
  };
  for (const DataCase &c : cases)
    EXPECT_EQ(valuesOf(readText(c.text).record), c.expected) << c.what;
}

TEST(EMSAData, UnreadableAndMissingValuesRepeatTheLastOne) {
  const DataCase cases[] = {
      {"first value unreadable", header(2, 1, "Y") + "x\n5\n", {0, 5}},
      {"value in the middle", header(3, 1, "Y") + "1\nabc\n3\n", {1, 1, 3}},
      {"empty line", header(3, 1, "Y") + "1\n\n3\n", {1, 1, 3}},
      {"short line", header(6, 3, "Y") + "1,2,3\n4,5\n", {1, 2, 3, 4, 5, 5}},
      {"a failed value ends its line", header(6, 3, "Y") + "1, x, 3\n4,5,6\n", {1, 1, 1, 4, 5, 6}},
      {"double separator", header(3, 3, "Y") + "1,,2\n", {1, 1, 1}},
      {"XY without Y", header(2, 1, "XY") + "0.0, 7\n0.1,\n", {7, 7}},
      {"XY without X", header(2, 1, "XY") + "0.0, 7\n, 8\n", {7, 7}},
      {"file ends early", header(5, 1, "Y") + "7\n8\n", {7, 8, 8, 8, 8}},
      {"file ends early, columns", header(5, 2, "Y") + "7,8\n", {7, 8, 8, 8, 8}},
      {"no data at all", header(3, 4, "Y"), {0, 0, 0}},
      {"last line without line end", header(2, 1, "Y") + "1\n2", {1, 2}},
      {"infinity is no number", header(2, 1, "Y") + "1\ninf\n", {1, 1}},
  };
  for (const DataCase &c : cases)
    EXPECT_EQ(valuesOf(readText(c.text).record), c.expected) << c.what;
}

TEST(EMSAData, LineEnds) {
  const DataCase cases[] = {
      {"CR LF", header(3, 1, "Y") + "1\r\n2\r\n3\r\n", {1, 2, 3}},
      {"lone CR", header(3, 2, "Y") + "1,2,\r3\r", {1, 2, 3}},
      {"mixed", header(3, 1, "Y") + "1\r\n2\r3\n", {1, 2, 3}},
      {"CR CR is an empty line between", header(3, 1, "Y") + "1\r\r3\r", {1, 1, 3}},
      {"CR LF header",
       "#NPOINTS     : 2\r\n#NCOLUMNS    : 1\r\n#SPECTRUM    :\r\n4\r\n5\r\n",
       {4, 5}},
  };
  for (const DataCase &c : cases)
    EXPECT_EQ(valuesOf(readText(c.text).record), c.expected) << c.what;
}

TEST(EMSAData, WithoutSpectrumLineReadsFromTheStart) {
  // The header lines, read as data, hold no numbers.
  const auto result = readText(keywordLine("NPOINTS", "3") + keywordLine("NCOLUMNS", "1") + "5\n");
  EXPECT_EQ(result.position, 0);
  EXPECT_EQ(valuesOf(result.record), (Values{0, 0, 5}));
}

TEST(EMSAData, NoPoints) {
  EXPECT_EQ(readText(header(0, 5, "Y") + "1,2\n").record.data.size(), 0);
  EXPECT_EQ(readText(header(0, 1, "XY") + "1,2\n").record.data.size(), 0);
}

// The reader writes nothing to the process's standard output: it gives the
// line counts of the several-column layout for the import to write.
TEST(EMSAData, ColumnReaderGivesItsLineCountsAndWritesNothing) {
  struct {
    int nPoints, nColumns;
    const char *dataType;
    std::optional<std::pair<int, int>> lines;
  } cases[] = {
      {12, 5, "Y", std::pair{2, 2}}, {10, 5, "Y", std::pair{2, 0}}, {0, 5, "Y", std::pair{0, 0}},
      {2, 1, "Y", std::nullopt},     {2, 1, "XY", std::nullopt},    {2, 5, "XY", std::nullopt},
  };
  for (const auto &c : cases) {
    const std::string text =
        header(c.nPoints, c.nColumns, c.dataType) + "1,2,3,4,5,\n6,7,8,9,10,\n11,12\n";
    testing::internal::CaptureStdout();
    const auto result = readText(text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << text;
    ASSERT_EQ(result.lines.has_value(), c.lines.has_value()) << text;
    if (c.lines) {
      EXPECT_EQ(result.lines->nPerfectLine, c.lines->first) << text;
      EXPECT_EQ(result.lines->nExtraMod, c.lines->second) << text;
    }
  }
}

struct RefusalCase {
  const char *what;
  std::string text;
  const char *keyword;
};

TEST(EMSAData, RefusesLayoutsItCannotRead) {
  const std::string filler = "1\n2\n3\n";
  const RefusalCase cases[] = {
      {"Y without NCOLUMNS",
       keywordLine("NPOINTS", "3") + keywordLine("DATATYPE", "Y") + spectrumLine + filler,
       "NCOLUMNS 0"},
      {"Y with NCOLUMNS 0", header(3, 0, "Y") + filler, "NCOLUMNS 0"},
      {"Y with negative NCOLUMNS", header(3, -4, "Y") + filler, "NCOLUMNS -4"},
      {"negative NPOINTS", header(-1, 1, "Y") + filler, "NPOINTS -1"},
      {"negative NPOINTS, XY", header(-2147483647, 1, "XY") + filler, "NPOINTS -2147483647"},
      {"NPOINTS beyond the file's size", header(100000, 1, "Y") + filler, "NPOINTS 100000"},
      {"largest NPOINTS", header(2147483647, 4, "Y") + filler, "NPOINTS 2147483647"},
  };
  for (const RefusalCase &c : cases) {
    test::TempFile file(c.text);
    EMSASpectrum record;
    std::ifstream in;
    ASSERT_TRUE(record.open(file.path(), in));
    const int position = record.readHeader(in);
    try {
      record.readData(in, position);
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const EMSAError &error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(c.keyword), std::string::npos) << c.what << ": " << message;
      EXPECT_NE(message.find(file.path()), std::string::npos) << c.what << ": " << message;
    }
    // Refused before the array is touched.
    EXPECT_EQ(record.data.size(), 0) << c.what;
  }
}

// A one-column file whose NPOINTS is its own size in bytes plus extra.
std::string sizedFile(int extra) {
  const std::string data = "9\n";
  const std::size_t withoutCount = header(0, 1, "Y").size() - 1 + data.size();
  for (std::size_t digits = 1;; ++digits) {
    const int size = static_cast<int>(withoutCount + digits);
    if (std::to_string(size + extra).size() == digits) return header(size + extra, 1, "Y") + data;
  }
}

TEST(EMSAData, AcceptsXYWithoutNColumnsAndPointsUpToTheFileSize) {
  const std::string xy =
      keywordLine("NPOINTS", "2") + keywordLine("DATATYPE", "XY") + spectrumLine + "0,1\n0,2\n";
  EXPECT_EQ(valuesOf(readText(xy).record), (Values{1, 2}));

  // As many points as the file has bytes: read, and filled by repetition.
  const std::string fits = sizedFile(0);
  const auto result = readText(fits);
  ASSERT_EQ(result.record.data.size(), static_cast<int>(fits.size()));
  EXPECT_EQ(valuesOf(result.record), Values(fits.size(), 9.0));

  test::TempFile tooMany(sizedFile(1));
  EMSASpectrum record;
  std::ifstream in;
  ASSERT_TRUE(record.open(tooMany.path(), in));
  EXPECT_THROW(record.readData(in, record.readHeader(in)), EMSAError);
}

TEST(EMSAData, SecondReadReusesOrReplacesTheArray) {
  test::TempFile three(header(3, 1, "Y") + "1\n2\n3\n");
  test::TempFile sameCount(header(3, 1, "Y") + "4\n5\n6\n");
  test::TempFile four(header(4, 2, "Y") + "7,8\n9,10\n");
  EMSASpectrum record;
  std::ifstream in;
  ASSERT_TRUE(record.open(three.path(), in));
  record.readData(in, record.readHeader(in));
  record.close(in);
  const double *block = record.data.begin();

  ASSERT_TRUE(record.open(sameCount.path(), in));
  record.readData(in, record.readHeader(in));
  record.close(in);
  EXPECT_EQ(record.data.begin(), block);
  EXPECT_EQ(valuesOf(record), (Values{4, 5, 6}));

  ASSERT_TRUE(record.open(four.path(), in));
  record.readData(in, record.readHeader(in));
  record.close(in);
  EXPECT_EQ(valuesOf(record), (Values{7, 8, 9, 10}));
}

// Files larger than a read block, so that lines, numbers and CR LF pairs fall
// across block boundaries.
TEST(EMSAData, LargeFilesAcrossBlocks) {
  constexpr int count = 120000;
  for (const char *lineEnd : {"\n", "\r\n", "\r"}) {
    std::string text = "#NPOINTS     : " + std::to_string(count) + lineEnd + "#NCOLUMNS    : 3" +
                       lineEnd + "#SPECTRUM    :" + lineEnd;
    for (int i = 0; i < count; ++i) {
      text += std::to_string(i) + ".25";
      text += (i % 3 == 2) ? std::string(",") + lineEnd : std::string(", ");
    }
    const auto result = readText(text);
    ASSERT_EQ(result.record.data.size(), count);
    int wrong = 0;
    for (int i = 0; i < count; ++i) wrong += result.record.data[i] != i + 0.25;
    EXPECT_EQ(wrong, 0) << "line end " << static_cast<int>(lineEnd[0]);
  }
}

TEST(EMSAData, LineLongerThanAReadBlock) {
  const std::string text = header(2, 1, "Y") + std::string(700000, ' ') + "7\n8\n";
  EXPECT_EQ(valuesOf(readText(text).record), (Values{7, 8}));
}

// A file cut after any byte reads without fault; cut after a whole line, it
// gives the values of the lines it still holds and repeats the last of them.
TEST(EMSAData, TruncatedFiles) {
  const std::string head = keywordLine("NPOINTS", "9") + keywordLine("NCOLUMNS", "3") +
                           keywordLine("DATATYPE", "Y") + spectrumLine;
  const std::string full = head + "1.5, 2.5, 3.5,\n4.5, 5.5, 6.5,\n7.5, 8.5, 9.5,\n";
  const std::size_t lineStarts[] = {head.size(), head.size() + 15, head.size() + 30};
  const Values afterLines[] = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0},
      {1.5, 2.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5, 3.5},
      {1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 6.5, 6.5, 6.5},
  };
  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    test::TempFile file(full.substr(0, cut));
    EMSASpectrum record;
    std::ifstream in;
    ASSERT_TRUE(record.open(file.path(), in));
    const int position = record.readHeader(in);
    if (record.nColumns < 1) {
      EXPECT_THROW(record.readData(in, position), EMSAError) << "cut at " << cut;
      continue;
    }
    EXPECT_NO_THROW(record.readData(in, position)) << "cut at " << cut;
    EXPECT_EQ(record.data.size(), record.nPoints) << "cut at " << cut;
    for (int line = 0; line < 3; ++line) {
      if (cut == lineStarts[line]) {
        EXPECT_EQ(valuesOf(record), afterLines[line]) << cut;
      }
    }
  }
}

// Pseudo-random bytes, with and without a plausible header in front.
TEST(EMSAData, GarbageFiles) {
  std::uint32_t state = 12345;
  const auto nextByte = [&state] {
    state = state * 1664525u + 1013904223u;  // Numerical Recipes LCG
    return static_cast<char>(state >> 24);
  };
  const std::string alphabet = "#:-,. \t\r\n0123456789eE+SPECTRUMNPOINTSCOLUMNSXY";
  for (int file = 0; file < 200; ++file) {
    std::string text = file % 2 ? header(50, 1 + file % 4, file % 3 ? "Y" : "XY") : "";
    for (int i = 0; i < 400; ++i) {
      const char c = nextByte();
      text += file % 4 < 2 ? c : alphabet[static_cast<unsigned char>(c) % alphabet.size()];
    }
    test::TempFile tmp(text);
    EMSASpectrum record;
    std::ifstream in;
    ASSERT_TRUE(record.open(tmp.path(), in));
    const int position = record.readHeader(in);
    try {
      record.readData(in, position);
      EXPECT_EQ(record.data.size(), record.nPoints) << file;
    } catch (const EMSAError &) {
      EXPECT_TRUE(record.nPoints < 0 || record.nPoints > static_cast<int>(text.size()) ||
                  (!record.isXY && record.nColumns < 1))
          << file;
    }
  }
}

}  // namespace
}  // namespace quellix::emsa
