// The bundled example spectra: the generator remakes them byte for byte,
// and each keeps the EMSA/MAS layout and realistic counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;

// These paths hold both below the examples folder and below the generator's output folder, so a
// new example has to be added to the generator and listed here.
const char *const kExampleFiles[] = {
    "niox_good.msa",     "niox_poor.msa",     "series/line_1.msa", "series/line_2.msa",
    "series/line_3.msa", "series/line_4.msa", "series/line_5.msa",
};

// Binary mode keeps line endings as stored, which the byte comparison and the check for carriage
// returns need. A file that cannot be opened gives an empty string.
std::string readBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

fs::path examplesDir() { return fs::path(QUELLIX_SOURCE_DIR) / "examples"; }

TEST(ExampleSpectra, GeneratorRemakesTheCommittedFilesByteForByte) {
  if (std::string(QUELLIX_PYTHON3).empty()) GTEST_SKIP() << "python3 not found";
  const quellix::testing::ScratchFolder scratch("examples");
  const std::string command = std::string("\"") + QUELLIX_PYTHON3 + "\" \"" + QUELLIX_SOURCE_DIR +
                              "/tools/make_niox_spectrum.py\" --out-dir \"" +
                              scratch.path().string() + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const char *name : kExampleFiles) {
    const std::string made = readBytes(scratch.path() / name);
    // Without this, a file missing on both sides would compare equal as two empty strings.
    ASSERT_FALSE(made.empty()) << name;
    EXPECT_TRUE(made == readBytes(examplesDir() / name)) << name << " differs from its remake";
  }
}

struct Spectrum {
  std::vector<std::string> header;
  std::vector<long> counts;
  bool endOfData = false;
};

// The #SPECTRUM line is stored as the last header line and switches to data from the next line on.
// #ENDOFDATA ends the parse and is not stored.
Spectrum parse(const std::string &text) {
  Spectrum s;
  std::istringstream lines(text);
  std::string line;
  bool inData = false;
  while (std::getline(lines, line)) {
    if (line.rfind("#ENDOFDATA", 0) == 0) {
      s.endOfData = true;
      break;
    }
    if (!inData) {
      s.header.push_back(line);
      inData = line.rfind("#SPECTRUM", 0) == 0;
      continue;
    }
    // With commas turned into blanks, "12, 34," reads as 12 and 34. Reading a line stops at the
    // first text that is no integer, so a malformed line shows up as a wrong number of counts.
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream values(line);
    for (long v; values >> v;) s.counts.push_back(v);
  }
  return s;
}

// The blank required after the keyword rules out longer names that merely begin with it. The value
// starts at index 15, after '#', twelve keyword columns, ':' and a blank, so lines must be long
// enough. An absent keyword gives an empty string.
std::string headerValue(const Spectrum &s, const std::string &keyword) {
  for (const std::string &line : s.header) {
    if (line.compare(1, keyword.size(), keyword) == 0 && line[1 + keyword.size()] == ' ') {
      return line.substr(15);
    }
  }
  return "";
}

// Both ends are inclusive, hence the + 1 for the half-open iterator range. Indices are not
// checked, so callers first assert the number of counts.
long maxIn(const Spectrum &s, int first, int last) {
  return *std::max_element(s.counts.begin() + first, s.counts.begin() + last + 1);
}

double meanIn(const Spectrum &s, int first, int last) {
  double sum = 0;
  for (int i = first; i <= last; ++i) sum += static_cast<double>(s.counts[i]);
  // Inclusive ends again: 650 to 710 is 61 channels.
  return sum / (last - first + 1);
}

TEST(ExampleSpectra, StandardLayoutAndRealisticCounts) {
  for (const char *name : kExampleFiles) {
    SCOPED_TRACE(name);
    const std::string text = readBytes(examplesDir() / name);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const Spectrum s = parse(text);
    ASSERT_TRUE(s.endOfData);
    for (const std::string &line : s.header) {
      // This stops the test before the fixed columns are indexed here and before headerValue()
      // cuts at column 15.
      ASSERT_GE(line.size(), 16u) << line;
      EXPECT_EQ(line[0], '#') << line;
      EXPECT_EQ(line[13], ':') << line;
      EXPECT_EQ(line[14], ' ') << line;
    }
    EXPECT_EQ(s.header.back(), "#SPECTRUM    : Spectral Data Starts Here");
    EXPECT_EQ(headerValue(s, "XPERCHAN"), "10.0");
    EXPECT_EQ(headerValue(s, "SIGNALTYPE"), "EDS");
    EXPECT_EQ(headerValue(s, "BEAMKV-kV"), "200.0");
    ASSERT_EQ(headerValue(s, "NPOINTS"), "2048");
    ASSERT_EQ(s.counts.size(), 2048u);

    // 10 eV channels from 0: Ni Ka at 7478 eV peaks in channel 747 or 748,
    // over a background of some hundreds; Mo Ka stands out at 17479 eV.
    const long niKa = maxIn(s, 700, 800);
    EXPECT_GE(niKa, 10000);
    EXPECT_LE(niKa, 100000);
    EXPECT_TRUE(s.counts[747] == niKa || s.counts[748] == niKa);
    // Channels 650 to 710 end below the Ni Ka peak, so its counts do not dominate the mean.
    const double background = meanIn(s, 650, 710);
    EXPECT_GT(background, 50);
    EXPECT_LT(background, 1000);
    // The peak lies near channel 1748. The comparison window, 16100 to 16860 eV, sits just below
    // it.
    EXPECT_GT(maxIn(s, 1740, 1755), 3 * meanIn(s, 1610, 1686));
  }
}

// The poor detector's wider peaks: lower Ni Ka maximum for the same film.
TEST(ExampleSpectra, PoorDetectorHasTheLowerNiKaPeak) {
  const Spectrum good = parse(readBytes(examplesDir() / "niox_good.msa"));
  const Spectrum poor = parse(readBytes(examplesDir() / "niox_poor.msa"));
  ASSERT_EQ(good.counts.size(), 2048u);
  ASSERT_EQ(poor.counts.size(), 2048u);
  // The drop must exceed 15 percent: with a good maximum of 20000, the poor one must stay under
  // 17000.
  EXPECT_LT(maxIn(poor, 700, 800), 0.85 * static_cast<double>(maxIn(good, 700, 800)));
}

}  // namespace
