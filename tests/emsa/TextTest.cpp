// Number reading, line splitting, dates and times of the header reader.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "emsa/EMSASpectrum.hpp"

namespace quellix::emsa {
namespace {

constexpr int previousInt = -7;
constexpr double previousDouble = -7.5;

struct IntCase {
  const char *text;
  int expected;
};

TEST(EMSANumbers, toIntTakesTheLongestIntegerPrefix) {
  const IntCase cases[] = {
      {"1024.0", 1024},
      {" -20.", -20},
      {"+5", 5},
      {"\t 4096 ", 4096},
      {"000", 0},
      {"1e3", 1},
      {"12abc", 12},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      // No number, or one outside the int range: the field keeps its value.
      {"", previousInt},
      {"   ", previousInt},
      {"abc", previousInt},
      {"-", previousInt},
      {"+-1", previousInt},
      {"- 1", previousInt},
      {".5", previousInt},
      {"2147483648", previousInt},
      {"-2147483649", previousInt},
      {"99999999999999999999", previousInt},
  };
  for (const IntCase &c : cases)
    EXPECT_EQ(EMSASpectrum::toInt(c.text, previousInt), c.expected) << '"' << c.text << '"';
}

struct DoubleCase {
  const char *text;
  double expected;
};

TEST(EMSANumbers, toDoubleTakesTheLongestRealPrefix) {
  const DoubleCase cases[] = {
      {"1024.0", 1024.0},
      {" 2.0000E+02", 200.0},
      {"1,5", 1.0},
      {"+3.5", 3.5},
      {"-.5", -0.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"5.e1", 50.0},
      {"1E5", 1e5},
      {"00012", 12.0},
      {"5.100000e+002", 510.0},
      {"0x10", 0.0},  // no hexadecimal: the 0 is the number
      // An exponent after blanks belongs to a number that has none; it needs
      // a digit, and its mark no blank after it.
      {"2.0 E-06", 2e-6},
      {"1.0\tE+3", 1000.0},
      {"-1.5  e2 cm", -150.0},
      {"5 E-1", 0.5},
      {"1.0E-06 E3", 1e-6},
      {"1.0 E", 1.0},
      {"1.0 E-", 1.0},
      {"1.0 E 5", 1.0},
      {"1.0 EDS", 1.0},
      {"1.0\nE5", 1.0},
      {"1 E-999", 0.0},
      {"1 E999", previousDouble},
      // An exponent is taken only when complete. Formatted extraction of "1e"
      // fails outright in libstdc++, but the longest prefix that forms a
      // number is "1".
      {"1e", 1.0},
      {"1e+", 1.0},
      {"1.5E-x", 1.5},
      // Too small for a double reads as zero, as the C library's conversion
      // does; too large is no number.
      {"1e-400", 0.0},
      {"1e400", previousDouble},
      {"-1e400", previousDouble},
      {"", previousDouble},
      {"abc", previousDouble},
      {".", previousDouble},
      {"-.", previousDouble},
      {"+-1", previousDouble},
      {"e5", previousDouble},
      {"inf", previousDouble},
      {"nan", previousDouble},
      {"-infinity", previousDouble},
  };
  for (const DoubleCase &c : cases)
    EXPECT_EQ(EMSASpectrum::toDouble(c.text, previousDouble), c.expected) << '"' << c.text << '"';
}

TEST(EMSANumbers, toUpperChangesOnlyAsciiLetters) {
  std::string text = "aZ9-b_\xe9z";
  EMSASpectrum::toUpper(text);
  EXPECT_EQ(text, "AZ9-B_\xe9Z");
}

struct SplitCase {
  const char *line;
  const char *keyword;
  const char *unit;
  const char *value;
};

TEST(EMSASplitLine, KeywordUnitAndValue) {
  const SplitCase cases[] = {
      {"#TITLE       : My spectrum", "TITLE", "", "My spectrum"},
      {"#title       : My spectrum", "TITLE", "", "My spectrum"},
      {"#TITLE       : NIO EELS OK SHELL ", "TITLE", "", "NIO EELS OK SHELL "},
      {"#BEAMKV   -kV: 200.0", "BEAMKV", "kV", "200.0"},
      {"#TAUWIND  -cm: 2.0 E-06", "TAUWIND", "cm", "2.0 E-06"},
      {"#SOLIDANGL-sR: 0.13", "SOLIDANGL", "sR", "0.13"},
      {"##ALPHA-1    : 3.1415926535", "#ALPHA", "1", "3.1415926535"},
      {"#XPOSITION mm: 3.0310", "XPOSITION", "", "3.0310"},
      {"#FORMAT\t     : EMSA/MAS Spectral Data File", "FORMAT", "", "EMSA/MAS Spectral Data File"},
      {"#COMMENT     : Git version: V6.2.7-3-gd4", "COMMENT", "", "Git version: V6.2.7-3-gd4"},
      {"#TIME        : 09:05:07", "TIME", "", "09:05:07"},
      // Not padded to column 13: the first ':' ends the keyword field, and
      // one blank after it is dropped.
      {"#NPOINTS : 21.", "NPOINTS", "", "21."},
      {"#TIME : 16:45:30", "TIME", "", "16:45:30"},
      {"#TITLE: My spectrum", "TITLE", "", "My spectrum"},
      {"#TITLE:My spectrum", "TITLE", "", "My spectrum"},
      {"#TITLE:  indented", "TITLE", "", " indented"},
      {"#BEAMKV -kV: 200", "BEAMKV", "kV", "200"},
      // Shorter than the standard layout: the value is empty.
      {"#SPECTRUM    :", "SPECTRUM", "", ""},
      {"#EDSDET      :", "EDSDET", "", ""},
      {"#OWNER       : ", "OWNER", "", ""},
      // No ':' at all: columns 2 to 13 and the value from column 16.
      {"#SPECTRUM", "SPECTRUM", "", ""},
      {"#ENDOFDATA     end of spectrum data", "ENDOFDATA", "", "end of spectrum data"},
      {"#", "", "", ""},
      {":x", "", "", "x"},
  };
  for (const SplitCase &c : cases) {
    std::string keyword = "stale";
    std::string unit = "stale";
    std::string value = "stale";
    EMSASpectrum::splitLine(c.line, keyword, unit, value);
    EXPECT_EQ(keyword, c.keyword) << c.line;
    EXPECT_EQ(unit, c.unit) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }
}

struct DateCase {
  const char *value;
  int day;
  int month;
  int year;
};

TEST(EMSADate, ParsesDayMonthNameAndNumericForms) {
  // A part that holds no number leaves its field at -1, the unset marker.
  const DateCase cases[] = {
      {"05-JAN-2006", 5, 0, 2006},
      {"05-Jan-2006", 5, 0, 2006},
      {"31-DEC-1969", 31, 11, 1969},
      {"01-OCT-1991 ", 1, 9, 1991},
      {"05-JANUARY-2006", 5, -1, 2006},
      {"05-JAN", 5, 0, -1},         // no year part
      {"0-JAN-2006", -1, 0, 2006},  // a lone 0 holds no number once skipped
      {"1/5/2006", 5, 0, 2006},
      {"01/05/2006", 5, 0, 2006},
      {"x/y/z", -1, -2, -1},  // the 1 comes off the month all the same
      {"2006.01.05", 0, -1, 0},
      {"Tue Sep 04 2012", 0, -1, 0},
      {"", 0, -1, 0},
  };
  for (const DateCase &c : cases) {
    EMSASpectrum record;
    record.parseDate(c.value);
    EXPECT_EQ(record.day, c.day) << c.value;
    EXPECT_EQ(record.month, c.month) << c.value;
    EXPECT_EQ(record.year, c.year) << c.value;
  }
}

struct TimeCase {
  const char *value;
  int hour;
  int minute;
  int second;
};

TEST(EMSATime, ParsesHoursMinutesAndSeconds) {
  const TimeCase cases[] = {
      {"09:05:07", 9, 5, 7},
      {"23:14:50", 23, 14, 50},
      {"14:55:32 ", 14, 55, 32},
      {"14:30", 14, 30, 0},
      {"12:00", 12, 0, 0},
      {"10:00:00", 10, 0, 0},
      {"00:05:09", 0, 5, 9},
      {"1430", 0, 0, 0},
      {"", 0, 0, 0},
      // A lone 0 holds no number after its leading 0 is skipped.
      {"10:0:00", 10, -1, 0},
      {"0:05:09", -1, 5, 9},
      // A second ':' as the last character: nothing to read for the seconds.
      {"12:30:", 12, 30, -1},
      {"ab:cd:ef", -1, -1, -1},
  };
  for (const TimeCase &c : cases) {
    EMSASpectrum record;
    record.parseTime(c.value);
    EXPECT_EQ(record.hour, c.hour) << c.value;
    EXPECT_EQ(record.minute, c.minute) << c.value;
    EXPECT_EQ(record.second, c.second) << c.value;
  }
}

}  // namespace
}  // namespace quellix::emsa
