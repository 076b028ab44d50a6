// The header reader: keyword decoding, units, enumerations, line structure
// and the data start position.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/emsa/EMSATestSupport.hpp"

namespace quellix::emsa {
namespace {

using test::keywordLine;
using test::readHeaderOf;
using test::spectrumLine;

struct NumberCase {
  const char *what;
  std::string header;
  std::function<double(const EMSASpectrum &)> field;
  double expected;
};

double beamKV(const EMSASpectrum &r) { return r.beamKV; }
double emission(const EMSASpectrum &r) { return r.emission; }
double probeCurrent(const EMSASpectrum &r) { return r.probeCurrent; }
double elsTime(const EMSASpectrum &r) { return r.elsTime; }
double xPerChannel(const EMSASpectrum &r) { return r.xPerChannel; }
double offset(const EMSASpectrum &r) { return r.offset; }
double liveTime(const EMSASpectrum &r) { return r.liveTime; }
double chOffset(const EMSASpectrum &r) { return r.chOffset; }
double nPoints(const EMSASpectrum &r) { return r.nPoints; }
double nColumns(const EMSASpectrum &r) { return r.nColumns; }
double deadLayer(const EMSASpectrum &r) { return r.deadLayer; }
double signalType(const EMSASpectrum &r) { return static_cast<int>(r.signalType); }
double opMode(const EMSASpectrum &r) { return static_cast<int>(r.opMode); }
double elsDetector(const EMSASpectrum &r) { return static_cast<int>(r.elsDetector); }
double edsDetector(const EMSASpectrum &r) { return static_cast<int>(r.edsDetector); }
double windowType(const EMSASpectrum &r) { return static_cast<int>(r.windowType); }
double isXY(const EMSASpectrum &r) { return r.isXY; }

// Each keyword's value, unit and spelling rules, and what the header as a
// whole decides (the window kind).
const NumberCase kNumberCases[] = {
    {"kV as written", keywordLine("BEAMKV", "200.0", "kV"), beamKV, 200},
    {"V to kV", keywordLine("BEAMKV", "200000", "V"), beamKV, 200},
    {"mV is upper-cased to MV", keywordLine("BEAMKV", "0.2", "mV"), beamKV, 200},
    {"BEAMKV without unit", keywordLine("BEAMKV", "120"), beamKV, 120},
    {"BEAMKV not padded", "#BEAMKV -V: 300000\n", beamKV, 300},
    {"nA to uA", keywordLine("EMISSION", "1500", "nA"), emission, 1.5},
    {"mA to uA", keywordLine("EMISSION", "0.002", "mA"), emission, 2},
    {"EMISSION unit compared as written", keywordLine("EMISSION", "1500", "NA"), emission, 1500},
    {"uA to nA", keywordLine("PROBECUR", "0.5", "uA"), probeCurrent, 500},
    {"pA left alone", keywordLine("PROBECUR", "50", "pA"), probeCurrent, 50},
    {"PROBECUR unit compared as written", keywordLine("PROBECUR", "0.5", "UA"), probeCurrent, 0.5},
    {"lower-case keyword", "#livetime    : 12\n", liveTime, 12},
    {"not padded", "#LIVETIME : 12.5\n", liveTime, 12.5},
    {"last of a repeated keyword wins",
     keywordLine("LIVETIME", "10") + keywordLine("LIVETIME", "20"), liveTime, 20},
    {"unreadable value keeps the previous one",
     keywordLine("LIVETIME", "100") + keywordLine("LIVETIME", "n/a"), liveTime, 100},
    {"DWELLTIME before ELSDET is ignored",
     keywordLine("DWELLTIME", "100.", "ms") + keywordLine("ELSDET", "SERIAL"), elsTime, 0},
    {"DWELLTIME with a serial detector",
     keywordLine("ELSDET", "SERIAL") + keywordLine("DWELLTIME", "100.", "ms"), elsTime, 100},
    {"DWELLTIME with a parallel detector",
     keywordLine("ELSDET", "PARALL") + keywordLine("DWELLTIME", "100.", "ms"), elsTime, 0},
    {"INTEGTIME with a parallel detector",
     keywordLine("ELSDET", "PARALL") + keywordLine("INTEGTIME", "50", "ms"), elsTime, 50},
    {"INTEGTIME with a serial detector",
     keywordLine("ELSDET", "SERIAL") + keywordLine("INTEGTIME", "50", "ms"), elsTime, 0},
    {"NPOINTS real-valued", keywordLine("NPOINTS", "4096.0"), nPoints, 4096},
    {"NPOINTS not padded", "#NPOINTS : 21.\n", nPoints, 21},
    {"NPOINTS unreadable", keywordLine("NPOINTS", "many"), nPoints, 0},
    {"NPOINTS with an exponent", keywordLine("NPOINTS", "1e3"), nPoints, 1000},
    {"NPOINTS with a fraction and an exponent", keywordLine("NPOINTS", "2.048E+3"), nPoints, 2048},
    {"NPOINTS with its exponent after a blank", keywordLine("NPOINTS", "1 E3"), nPoints, 1000},
    {"NPOINTS followed by text", keywordLine("NPOINTS", "2048 points"), nPoints, 2048},
    {"NPOINTS largest count", keywordLine("NPOINTS", "2147483647"), nPoints, 2147483647},
    {"NPOINTS negative is read", keywordLine("NPOINTS", "-5"), nPoints, -5},
    {"NCOLUMNS real-valued", keywordLine("NCOLUMNS", "5."), nColumns, 5},
    {"NCOLUMNS with an exponent", keywordLine("NCOLUMNS", "4.0e0"), nColumns, 4},
    {"NCOLUMNS unreadable keeps the previous one",
     keywordLine("NCOLUMNS", "4") + keywordLine("NCOLUMNS", "n/a"), nColumns, 4},

    // An exponent written after blanks, as in the standard's own examples.
    {"TDEADLYR 1.0 E-06", keywordLine("TDEADLYR", "1.0 E-06", "cm"), deadLayer, 1e-6},
    {"exponent after blanks, then scaled by the unit", keywordLine("BEAMKV", "2.0 E+05", "V"),
     beamKV, 200},
    {"exponent after blanks, then normalised",
     keywordLine("SIGNALTYPE", "EDS") + keywordLine("XPERCHAN", "1.0 E1"), xPerChannel, 0.01},
    {"a number's own exponent is not joined by a second", keywordLine("TDEADLYR", "1.0E-06 E3"),
     deadLayer, 1e-6},

    // X-unit normalisation looks at the step alone, not at XUNITS.
    {"EDS eV step to keV",
     keywordLine("SIGNALTYPE", "EDS") + keywordLine("XPERCHAN", "10.0") +
         keywordLine("XUNITS", "keV"),
     xPerChannel, 0.01},
    {"EDS eV offset to keV",
     keywordLine("SIGNALTYPE", "EDS") + keywordLine("XPERCHAN", "10.0") +
         keywordLine("OFFSET", "-200.0"),
     offset, -0.2},
    {"EDS step of exactly 1 left alone",
     keywordLine("SIGNALTYPE", "EDS") + keywordLine("XPERCHAN", "1.0"), xPerChannel, 1.0},
    {"EDS keV step left alone", keywordLine("SIGNALTYPE", "EDS") + keywordLine("XPERCHAN", "0.01"),
     xPerChannel, 0.01},
    {"ELS keV step to eV",
     keywordLine("SIGNALTYPE", "ELS") + keywordLine("XPERCHAN", "0.05") +
         keywordLine("OFFSET", "0.5"),
     xPerChannel, 50},
    {"ELS offset to eV",
     keywordLine("SIGNALTYPE", "ELS") + keywordLine("XPERCHAN", "0.05") +
         keywordLine("OFFSET", "0.5"),
     offset, 500},
    {"ELS step of exactly 0.1 left alone",
     keywordLine("SIGNALTYPE", "ELS") + keywordLine("XPERCHAN", "0.1"), xPerChannel, 0.1},
    {"EDS_TEM eV step to keV",
     keywordLine("SIGNALTYPE", "EDS_TEM") + keywordLine("XPERCHAN", "10.0"), xPerChannel, 0.01},
    {"EDS_SEM eV offset to keV",
     keywordLine("SIGNALTYPE", "EDS_SEM") + keywordLine("XPERCHAN", "10.0") +
         keywordLine("OFFSET", "-200.0"),
     offset, -0.2},
    {"unknown signal type: no normalisation",
     keywordLine("SIGNALTYPE", "XRF") + keywordLine("XPERCHAN", "10.0"), xPerChannel, 10},
    // EELS is in eV: a monochromated 0.05 eV step is no keV step.
    {"EELS step below 0.1 left alone",
     keywordLine("SIGNALTYPE", "EELS") + keywordLine("XPERCHAN", "0.05"), xPerChannel, 0.05},
    {"EELS offset left alone",
     keywordLine("SIGNALTYPE", "eels") + keywordLine("XPERCHAN", "0.05") +
         keywordLine("OFFSET", "-2.5"),
     offset, -2.5},
    {"ELS after EELS: the ELS rule",
     keywordLine("SIGNALTYPE", "EELS") + keywordLine("SIGNALTYPE", "ELS") +
         keywordLine("XPERCHAN", "0.05"),
     xPerChannel, 50},
    {"normalised also without SPECTRUM line",
     keywordLine("SIGNALTYPE", "EDS") + keywordLine("XPERCHAN", "5"), xPerChannel, 0.005},

    // CHOFFSET 0 is derived from OFFSET and XPERCHAN in the file's unit.
    {"CHOFFSET derived",
     keywordLine("SIGNALTYPE", "EDS") + keywordLine("XPERCHAN", "10") +
         keywordLine("OFFSET", "-200") + keywordLine("CHOFFSET", "0"),
     chOffset, 20},
    {"CHOFFSET derived truncates toward zero",
     keywordLine("XPERCHAN", "10") + keywordLine("OFFSET", "25") + keywordLine("CHOFFSET", "0"),
     chOffset, -2},
    {"CHOFFSET as written",
     keywordLine("XPERCHAN", "10") + keywordLine("OFFSET", "-200") + keywordLine("CHOFFSET", "15"),
     chOffset, 15},
    {"CHOFFSET real-valued", keywordLine("CHOFFSET", "-20."), chOffset, -20},
    {"CHOFFSET 0 before XPERCHAN",
     keywordLine("OFFSET", "-200") + keywordLine("CHOFFSET", "0") + keywordLine("XPERCHAN", "10"),
     chOffset, 0},
    {"CHOFFSET 0 with an out-of-range quotient",
     keywordLine("XPERCHAN", "1e-300") + keywordLine("OFFSET", "-1e300") +
         keywordLine("CHOFFSET", "0"),
     chOffset, 0},
    {"CHOFFSET unreadable keeps the previous one",
     keywordLine("CHOFFSET", "7") + keywordLine("CHOFFSET", "n/a"), chOffset, 7},

    // Enumerations: trimmed, upper-cased, compared whole.
    {"SIGNALTYPE EDS", keywordLine("SIGNALTYPE", "EDS"), signalType, 1},
    {"SIGNALTYPE ELS with blanks", keywordLine("SIGNALTYPE", " ELS "), signalType, 2},
    {"SIGNALTYPE cls", keywordLine("SIGNALTYPE", "cls"), signalType, 3},
    {"SIGNALTYPE EDS_TEM", keywordLine("SIGNALTYPE", "EDS_TEM"), signalType, 1},
    {"SIGNALTYPE EDS_SEM", keywordLine("SIGNALTYPE", "EDS_SEM"), signalType, 1},
    {"SIGNALTYPE eds_tem with blanks", keywordLine("SIGNALTYPE", " eds_tem "), signalType, 1},
    {"SIGNALTYPE EELS", keywordLine("SIGNALTYPE", "EELS"), signalType, 2},
    {"SIGNALTYPE eels with a tab", keywordLine("SIGNALTYPE", "eels\t"), signalType, 2},
    {"SIGNALTYPE EDS-TEM", keywordLine("SIGNALTYPE", "EDS-TEM"), signalType, 0},
    {"SIGNALTYPE EDS_STEM", keywordLine("SIGNALTYPE", "EDS_STEM"), signalType, 0},
    {"SIGNALTYPE EELS_TEM", keywordLine("SIGNALTYPE", "EELS_TEM"), signalType, 0},
    {"SIGNALTYPE unknown resets",
     keywordLine("SIGNALTYPE", "EDS") + keywordLine("SIGNALTYPE", "XRF"), signalType, 0},
    {"OPERMODE IMAG", keywordLine("OPERMODE", "IMAG"), opMode, 1},
    {"OPERMODE IMAGE", keywordLine("OPERMODE", "IMAGE"), opMode, 1},
    {"OPERMODE DIFFR", keywordLine("OPERMODE", "DIFFR"), opMode, 2},
    {"OPERMODE SCIMG", keywordLine("OPERMODE", "scimg"), opMode, 3},
    {"OPERMODE SCDIF", keywordLine("OPERMODE", "SCDIF "), opMode, 4},
    {"OPERMODE IMG", keywordLine("OPERMODE", "IMG"), opMode, 0},
    {"ELSDET PARALL", keywordLine("ELSDET", "PARALL"), elsDetector, 1},
    {"ELSDET serial", keywordLine("ELSDET", "serial"), elsDetector, 2},
    {"EDSDET SIBEW", keywordLine("EDSDET", "SIBEW"), edsDetector, 1},
    {"EDSDET SILI", keywordLine("EDSDET", "SILI"), edsDetector, 2},
    {"EDSDET SIUTW", keywordLine("EDSDET", "SIUTW"), edsDetector, 2},
    {"EDSDET SIWLS", keywordLine("EDSDET", "\tSIWLS"), edsDetector, 3},
    {"EDSDET GEBEW", keywordLine("EDSDET", "GEBEW"), edsDetector, 4},
    {"EDSDET GEUTW", keywordLine("EDSDET", "GEUTW"), edsDetector, 5},
    {"EDSDET GEWLS", keywordLine("EDSDET", "GEWLS"), edsDetector, 6},
    {"EDSDET with nothing after the colon", "#EDSDET      :\n", edsDetector, 0},
    {"DATATYPE xy", keywordLine("DATATYPE", "xy"), isXY, 1},
    {"DATATYPE XY with a blank after it", keywordLine("DATATYPE", "XY "), isXY, 1},
    {"DATATYPE Y", keywordLine("DATATYPE", "Y"), isXY, 0},
    {"DATATYPE X Y", keywordLine("DATATYPE", "X Y"), isXY, 0},

    // Window kinds in the order Be, hydrocarbon, diamond, BN, pyrolene, Al.
    {"Be before Al", keywordLine("TBEWIND", "0.0008") + keywordLine("TALWIND", "0.001"), windowType,
     0},
    {"no window", "", windowType, 1},
    {"gold never decides", keywordLine("TAUWIND", "2.0 E-06"), windowType, 1},
    {"hydrocarbon before diamond", keywordLine("TDIWIND", "1") + keywordLine("THCWIND", "1"),
     windowType, 5},
    {"diamond before BN", keywordLine("TBNWIND", "1") + keywordLine("TDIWIND", "1"), windowType, 4},
    {"BN before pyrolene", keywordLine("TPYWIND", "1") + keywordLine("TBNWIND", "1"), windowType,
     3},
    {"pyrolene before Al", keywordLine("TALWIND", "1") + keywordLine("TPYWIND", "1"), windowType,
     2},
};

TEST(EMSAHeader, DecodesNumbersUnitsAndEnumerations) {
  for (const NumberCase &c : kNumberCases) {
    const auto result = readHeaderOf(c.header + spectrumLine);
    EXPECT_DOUBLE_EQ(c.field(result.record), c.expected) << c.what;
  }
}

struct TextCase {
  const char *what;
  std::string header;
  std::function<std::string(const EMSASpectrum &)> field;
  std::string expected;
};

std::string title(const EMSASpectrum &r) { return r.title; }
std::string owner(const EMSASpectrum &r) { return r.owner; }
std::string xUnits(const EMSASpectrum &r) { return r.xUnits; }
std::string yUnits(const EMSASpectrum &r) { return r.yUnits; }
std::string xLabel(const EMSASpectrum &r) { return r.xLabel; }

TEST(EMSAHeader, KeepsTextValuesAsWritten) {
  const TextCase cases[] = {
      {"lower-case keyword", "#title       : My spectrum\n", title, "My spectrum"},
      {"not padded", "#TITLE: My spectrum\n", title, "My spectrum"},
      {"trailing blank kept", "#TITLE       : NIO EELS OK SHELL \n", title, "NIO EELS OK SHELL "},
      {"second TITLE wins", keywordLine("TITLE", "one") + keywordLine("TITLE", "two"), title,
       "two"},
      {"empty OWNER", "#OWNER       : \n", owner, ""},
      {"XUNITS with trailing blank", keywordLine("XUNITS", "eV "), xUnits, "eV "},
      {"EDS keV unit replaces XUNITS",
       keywordLine("SIGNALTYPE", "EDS") + keywordLine("XUNITS", "eV") +
           keywordLine("XPERCHAN", "10"),
       xUnits, "keV"},
      {"YUNITS becomes Counts", keywordLine("YUNITS", "Intensity"), yUnits, "Counts"},
      {"empty YUNITS becomes Counts", "#YUNITS      : \n", yUnits, "Counts"},
      {"no YUNITS", keywordLine("TITLE", "t"), yUnits, ""},
      {"XLABEL", keywordLine("XLABEL", "Energy Loss"), xLabel, "Energy Loss"},
  };
  for (const TextCase &c : cases) {
    const auto result = readHeaderOf(c.header + spectrumLine);
    EXPECT_EQ(c.field(result.record), c.expected) << c.what;
  }
}

TEST(EMSAHeader, RefusesCountsThatAreNotWholeOrTooLarge) {
  struct {
    const char *keyword, *value, *shown, *reason;
  } cases[] = {
      {"NPOINTS", "2048.5", "2048.5", " is not a whole number"},
      {"NPOINTS", "0.5", "0.5", " is not a whole number"},
      {"NPOINTS", "2 E-1 points", "2 E-1", " is not a whole number"},
      {"NCOLUMNS", "1.5", "1.5", " is not a whole number"},
      {"NPOINTS", "1e12", "1e12", " does not fit a 32-bit count"},
      {"NPOINTS", "4294967296", "4294967296", " does not fit a 32-bit count"},
      {"NPOINTS", "2147483648", "2147483648", " does not fit a 32-bit count"},
      {"NPOINTS", "-2147483649", "-2147483649", " does not fit a 32-bit count"},
      {"NPOINTS", "1e999 points ", "1e999 points", " does not fit a 32-bit count"},
      {"NPOINTS", "-1 E999", "-1 E999", " does not fit a 32-bit count"},
      {"NPOINTS", "123456789012345678901234567890123456789", "12345678901234567890123456789012...",
       " does not fit a 32-bit count"},
      {"NCOLUMNS", "1e10", "1e10", " does not fit a 32-bit count"},
  };
  for (const auto &c : cases) {
    test::TempFile file(keywordLine(c.keyword, c.value) + spectrumLine + "1\n");
    EMSASpectrum record;
    std::ifstream in;
    ASSERT_TRUE(record.open(file.path(), in));
    try {
      record.readHeader(in);
      ADD_FAILURE() << c.keyword << " " << c.value << ": not refused";
    } catch (const EMSAError &error) {
      EXPECT_EQ(std::string(error.what()),
                std::string(c.keyword) + " " + c.shown + " in \"" + file.path() + "\"" + c.reason);
    }
  }
}

TEST(EMSAHeader, CommentsAppendInFileOrder) {
  const auto result = readHeaderOf(keywordLine("COMMENT", "first") + keywordLine("COMMENT", "") +
                                   keywordLine("COMMENT", "third: with colon") + spectrumLine);
  EXPECT_EQ(result.record.comments, (std::vector<std::string>{"first", "", "third: with colon"}));
}

TEST(EMSAHeader, DateAndTimeLines) {
  const auto result =
      readHeaderOf(keywordLine("DATE", "05-Jan-2006") + "#TIME : 16:45:30\n" + spectrumLine);
  EXPECT_EQ(result.record.day, 5);
  EXPECT_EQ(result.record.month, 0);
  EXPECT_EQ(result.record.year, 2006);
  EXPECT_EQ(result.record.hour, 16);
  EXPECT_EQ(result.record.minute, 45);
  EXPECT_EQ(result.record.second, 30);
}

// Cuts the marker "@" out of a text and returns where it stood.
int markerOffset(std::string &text) {
  const std::size_t at = text.find('@');
  if (at == std::string::npos) return 0;
  text.erase(at, 1);
  return static_cast<int>(at);
}

TEST(EMSAHeader, DataStartPosition) {
  // "@" marks where the data begin.
  const std::string title = keywordLine("TITLE", "t");
  const std::string cases[][2] = {
      {"LF", title + spectrumLine + "@1\n"},
      {"CR LF", "#TITLE       : t\r\n#SPECTRUM    : x\r\n@1\r\n"},
      {"lone CR", "#TITLE       : t\r#SPECTRUM    : x\r@1\r"},
      {"SPECTRUM with nothing after the colon", title + "#SPECTRUM    :\n@1\n"},
      {"bare SPECTRUM", title + "#SPECTRUM\n@1\n"},
      {"lower-case spectrum", "#spectrum    : x\n@1\n"},
      {"not padded", "#NPOINTS : 1\n#SPECTRUM : x\n@1\n"},
      {"empty lines skipped", "\n" + title + "\n\r\n" + spectrumLine + "@1\n"},
      {"a lone # is no SPECTRUM line", "#\n" + spectrumLine + "@1\n"},
      {"no SPECTRUM line", "@" + title + "1\n"},
      {"SPECTRUM as a last line without line end", "@" + title + "#SPECTRUM    : x"},
      {"empty file", "@"},
  };
  for (const auto &c : cases) {
    std::string text = c[1];
    const int expected = markerOffset(text);
    test::TempFile file(text);
    EMSASpectrum record;
    std::ifstream in;
    ASSERT_TRUE(record.open(file.path(), in));
    EXPECT_EQ(record.readHeader(in), expected) << c[0];
  }
}

TEST(EMSAHeader, OnlyTheWholeKeywordSpectrumEndsTheHeader) {
  // SPECTRUMS begins with SPECTRUM, but the whole keyword is compared.
  const std::string text =
      "#SPECTRUMS   : x\n" + keywordLine("TITLE", "after") + "#SPECTRUM    :\n";
  const int afterSpectrum = static_cast<int>(text.size());
  test::TempFile file(text);
  EMSASpectrum record;
  std::ifstream in;
  ASSERT_TRUE(record.open(file.path(), in));
  EXPECT_EQ(record.readHeader(in), afterSpectrum);
  EXPECT_EQ(record.title, "after");
}

TEST(EMSAHeader, ShortAndEmptyLinesDoNotEndTheRead) {
  const auto result = readHeaderOf("#EDSDET      :\n\n#\n#A\n" + keywordLine("TITLE", "kept") +
                                   "\r\n" + keywordLine("NPOINTS", "3") + "#SPECTRUM    :\n1\n");
  EXPECT_EQ(result.record.title, "kept");
  EXPECT_EQ(result.record.nPoints, 3);
  EXPECT_EQ(result.record.edsDetector, EdsDetector::None);
  EXPECT_GT(result.position, 0);
}

TEST(EMSAHeader, LastLineWithoutLineEndIsNotInterpreted) {
  const auto result = readHeaderOf(keywordLine("NPOINTS", "3") + "#TITLE       : last");
  EXPECT_EQ(result.position, 0);
  EXPECT_EQ(result.record.nPoints, 3);
  EXPECT_EQ(result.record.title, "");
}

TEST(EMSAHeader, LinesAfterSpectrumAreNotRead) {
  const auto result =
      readHeaderOf(keywordLine("TITLE", "before") + spectrumLine + keywordLine("TITLE", "after"));
  EXPECT_EQ(result.record.title, "before");
}

TEST(EMSAHeader, IgnoresKeywordsOutsideTheTable) {
  const auto result = readHeaderOf(keywordLine("FORMAT", "EMSA/MAS Spectral Data File") +
                                   keywordLine("VERSION", "1.0") + keywordLine("#LIVETIME", "9") +
                                   keywordLine("LIVETIMES", "9") + "#SOLIDANGL-sR: 0.13\n" +
                                   keywordLine("ENDOFDATA", "") + spectrumLine);
  EXPECT_EQ(result.record.liveTime, 0);
  EXPECT_EQ(result.record.solidAngle, 0);
}

}  // namespace
}  // namespace quellix::emsa
