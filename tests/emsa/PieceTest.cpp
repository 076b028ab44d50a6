// The data-section reader cut into batches and pieces on several threads:
// values, the count read and the float block with its sum come out as one
// piece read on one thread gives them, wherever the cuts fall.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/SharedFixtures.hpp"
#include "tests/emsa/EMSATestSupport.hpp"

namespace quellix::emsa {
namespace {

using test::keywordLine;
using test::spectrumLine;

std::string header(int nPoints, int nColumns, const char *dataType) {
  return keywordLine("NPOINTS", std::to_string(nPoints)) +
         keywordLine("NCOLUMNS", std::to_string(nColumns)) + keywordLine("DATATYPE", dataType) +
         spectrumLine;
}

struct Reading {
  std::vector<double> values;
  int read = 0;
  std::vector<float> floats;
  double sum = 0.0;
  int floatRead = 0;
};

Reading readWith(const std::string &path, const DataReading &how) {
  Reading r;
  EMSASpectrum record;
  std::ifstream in;
  EXPECT_TRUE(record.open(path, in)) << path;
  const int position = record.readHeader(in);
  r.read = record.readData(in, position, EMSASpectrum::PointCount::FromHeader, how);
  r.values.assign(record.data.begin(), record.data.end());
  r.floatRead =
      record.readDataInto(in, position, EMSASpectrum::PointCount::FromHeader, how, [&](int n) {
        r.floats.assign(static_cast<std::size_t>(n), -1.0f);
        return r.floats.data();
      });
  r.sum = record.valueSum.value_or(-1.0);
  record.close(in);
  return r;
}

struct Cuts {
  std::vector<std::size_t> batches;
  std::vector<std::size_t> pieces;
};
// Cuts from one byte up, for small texts.
const Cuts kFine{{1, 2, 3, 5, 13, 64, 1000}, {1, 7}};

// The text read with every cut, on 1, 3 and 8 threads.
void expectSameEverywhere(const std::string &path, const std::string &what, const Cuts &cuts) {
  const Reading whole = readWith(path, DataReading());
  double sum = 0.0;
  for (const double y : whole.values) sum += y;
  ASSERT_EQ(whole.floatRead, whole.read) << what;
  ASSERT_EQ(whole.sum, sum) << what;
  ASSERT_EQ(whole.floats.size(), whole.values.size()) << what;
  for (std::size_t i = 0; i < whole.values.size(); ++i)
    ASSERT_EQ(whole.floats[i], static_cast<float>(whole.values[i])) << what << " entry " << i;

  for (const std::size_t batch : cuts.batches) {
    for (const std::size_t piece : cuts.pieces) {
      for (const int threads : {1, 3, 8}) {
        const Reading cut = readWith(path, DataReading{threads, batch, piece});
        const std::string where = what + ", batch " + std::to_string(batch) + ", piece " +
                                  std::to_string(piece) + ", threads " + std::to_string(threads);
        EXPECT_EQ(cut.values, whole.values) << where;
        EXPECT_EQ(cut.read, whole.read) << where;
        EXPECT_EQ(cut.floats, whole.floats) << where;
        EXPECT_EQ(cut.floatRead, whole.read) << where;
        EXPECT_EQ(cut.sum, whole.sum) << where;
      }
    }
  }
}

TEST(EMSADataPieces, CutsChangeNothing) {
  const struct {
    const char *what;
    std::string text;
  } cases[] = {
      {"unreadable values at the start and after cuts",
       header(12, 1, "Y") + "x\ny\n1.5\nz\n\n2\n#\n#\n3\nq\n4\n5\n6\n"},
      {"five columns with short lines", header(17, 5, "Y") + "1,2,3,4,5,\n6,x,8\n\n9,10,11,12,13,\n"
                                                             "14 15\n#ENDOFDATA   : \n"},
      {"cut in the middle of a line", header(7, 3, "Y") + "1,2,3\n4,5,6\n7,8,9\n10,11,12\n"},
      {"padded by the last value", header(30, 4, "Y") + "a\n1,2\n3\n"},
      {"XY pairs, some unreadable",
       header(6, 1, "XY") + "0, 1\n1, x\n2, 3\nbad\n4, 5\n5, 6\n6, 7\n"},
      {"CR LF, lone CR, no last line end", header(8, 2, "Y") + "1,2\r\n3,4\r5,6\r\rx\r\n7,8\r\n9"},
      {"lines longer than a batch", header(9, 3, "Y") +
                                        "1.000000000000000000001, 2.5e-3, 3E+2\n4,5,6\n" +
                                        std::string(300, ' ') + "7,8,9\n"},
      {"more columns than points", header(3, 1000, "Y") + "\n\n1,2\n"},
      {"values past NCOLUMNS, exponents at the needed ones' ends",
       header(12, 2, "Y") +
           "1.5, 2e+1, 3, 4, 5\n8,1e\n9, 1e+, 10\n1E-2x, 11\n-.5 .25\n"
           "7,8e-1,\r\n+6,-2E3\r1,2e+0001" +
           std::string(40, ' ') + "\n"},
      {"too large a value among the needed ones or after them",
       header(6, 2, "Y") + "1, 2, 1e999, 3\n1e999, 4, 5\n6, 1e99999999999\n7\n"},
      {"XY pairs with text after them", header(3, 1, "XY") + "0, 1, 2, 3\r\n1, 2.5e1 x y\r2,3"},
      {"blanks and unreadable text before the needed values",
       header(5, 2, "Y") + std::string(50, ' ') + "1," + std::string(50, ' ') + "2, 3\n" +
           std::string(60, ' ') + "x, 4\n+x\n-.x\n5 6\n"},
      {"no values at all", header(5, 2, "Y") + "\n\n\n"},
      {"integers whose sum in another order rounds otherwise",
       header(14, 1, "Y") + "4503599627370496\n1\n1\nx\n4503599627370496\n1\n3\n"
                            "-9007199254740992\n1\n1e300\n-1e300\n3\n0.5\n7\n"},
      {"integers only whose partial sums pass the bound: ones vanish in file order",
       header(8, 1, "Y") + "2251799813685249\n2251799813685249\n2251799813685249\n"
                           "2251799813685249\n1\n1\n1\n1\n"},
      {"integers no float holds among fractions, unreadable lines between",
       header(12, 2, "Y") + "16777217,3\nx\n0.1,33554435\n\n2,2\n0.3\n1e17,-1e17\n8\n"},
  };
  for (const auto &c : cases) {
    test::TempFile file(c.text);
    expectSameEverywhere(file.path(), c.what, kFine);
  }
}

TEST(EMSADataPieces, GeneratedTextWithGarbage) {
  std::mt19937 random(7);
  const char *const tokens[] = {"12", "-3.5", "1e3", "x", "", "0.25", "+7", "1e999", ".5", "#"};
  const char *const ends[] = {"\n", "\r\n", "\r", ", ", " "};
  for (const int columns : {1, 4}) {
    std::string text = header(1000, columns, "Y");
    for (int i = 0; i < 1500; ++i) {
      text += tokens[random() % 10];
      text += ends[random() % 5];
    }
    test::TempFile file(text);
    expectSameEverywhere(file.path(), std::to_string(columns) + " columns",
                         Cuts{{7, 100, 2048}, {3, 300}});
  }
}

TEST(EMSADataPieces, SharedFixtures) {
  const std::filesystem::path folder =
      std::filesystem::path(QUELLIX_SHARED_DIR) / "fixtures" / "emsa";
  QUELLIX_NEEDS_SHARED_FIXTURES(std::filesystem::exists(folder), folder);
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".msa") continue;
    expectSameEverywhere(entry.path().string(), entry.path().filename().string(),
                         Cuts{{40, 1500, 8192}, {100, 2000}});
    ++files;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace quellix::emsa
