// The header reader as a user meets it: files imported through the loaded
// module with Quellix_EMSAtoDM, read back as image, calibration, tags and
// script errors.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "standalone/ScriptCall.hpp"
#include "support/ModuleFixture.hpp"
#include "support/SharedFixtures.hpp"
#include "tests/emsa/EMSATestSupport.hpp"

namespace quellix::standalone {
namespace {

using quellix::test::keywordLine;
using quellix::test::spectrumLine;
using quellix::test::TempFile;

class HeaderImport : public quellix::testing::ModuleFixture<> {
 protected:
  ScriptResult importFile(const std::string &path) {
    const OwnedString text = host().newString(path);
    return callScriptFunction(host(), "Quellix_EMSAtoDM", {text.get()});
  }

  // The imported image, kept until the end of the test.
  const Image &importOk(const std::string &path) {
    ScriptResult result = importFile(path);
    EXPECT_FALSE(result.error) << path << ": " << result.error.value_or("");
    if (!result.image()) throw std::runtime_error("no image from " + path);
    return host().image(keep(result.takeImage()));
  }
};

std::string tagText(const Image &image, const std::string &path) {
  const Tag *tag = image.tags->findPath(path);
  return tag ? std::get<std::string>(tag->value.value) : "<missing>";
}

double tagNumber(const Image &image, const std::string &path) {
  double v = NAN;
  if (const Tag *tag = image.tags->findPath(path)) tag->value.asDouble(v);
  return v;
}

// A one-column file of three values; the header lines come before SPECTRUM.
std::string fileWith(const std::string &header) {
  return keywordLine("FORMAT", "EMSA/MAS Spectral Data File") + keywordLine("VERSION", "1.0") +
         keywordLine("NPOINTS", "3") + keywordLine("NCOLUMNS", "1") + keywordLine("XUNITS", "eV") +
         keywordLine("DATATYPE", "Y") + header + spectrumLine + "5\n6\n7\n" +
         keywordLine("ENDOFDATA", "");
}

TEST_F(HeaderImport, AnEdsTemFileInEVGetsKeVAndTheEdsTags) {
  const TempFile file(fileWith(keywordLine("SIGNALTYPE", "EDS_TEM") +
                               keywordLine("XPERCHAN", "10.0") + keywordLine("OFFSET", "-200.0") +
                               keywordLine("EDSDET", "SILI") + keywordLine("TIME", "09:05:07") +
                               keywordLine("REALTIME", "2", "s") +
                               keywordLine("TDEADLYR", "1.0 E-06", "cm")));
  const Image &image = importOk(file.path());
  EXPECT_EQ(image.dimensions[0].scale, 0.01f);
  EXPECT_EQ(image.dimensions[0].origin, -0.2f);
  EXPECT_EQ(image.dimensions[0].unit, "keV");
  EXPECT_EQ(tagNumber(image, "EDS:Acquisition:Dispersion (kV)"), 0.01);
  EXPECT_EQ(tagText(image, "EDS:Detector info:Detector type"), "SIUTW");
  EXPECT_EQ(tagText(image, "EDS:Acquisition:End time"), "9:5:9 AM") << "start plus real time";
  EXPECT_EQ(tagNumber(image, "EDS:Detector info:Dead layer"), 1e-6);
}

TEST_F(HeaderImport, AnEelsFileKeepsItsMonochromatedStepInEV) {
  const TempFile file(fileWith(keywordLine("SIGNALTYPE", "EELS") + keywordLine("XPERCHAN", "0.05") +
                               keywordLine("OFFSET", "-2.5") + keywordLine("ELSDET", "PARALL")));
  const Image &image = importOk(file.path());
  EXPECT_EQ(image.dimensions[0].scale, 0.05f);
  EXPECT_EQ(image.dimensions[0].origin, -2.5f);
  EXPECT_EQ(image.dimensions[0].unit, "eV");
  EXPECT_EQ(tagText(image, "EDS:Detector info:Detector type"), "PARALL") << "read as ELS";
}

TEST_F(HeaderImport, HyperSpysEdsSemFileIsAnEdsSpectrum) {
  const std::filesystem::path path = std::filesystem::path(QUELLIX_SHARED_DIR) / "fixtures" /
                                     "emsa" / "hyperspy08_resaved_scrambled_order.msa";
  QUELLIX_NEEDS_SHARED_FIXTURES(std::filesystem::exists(path), path);
  const Image &image = importOk(path.string());
  EXPECT_EQ(image.dimensions[0].scale, 0.01f);
  EXPECT_EQ(image.dimensions[0].unit, "keV");
  EXPECT_EQ(tagText(image, "EDS:Acquisition:End time"), "11:18:39 AM")
      << "11:18 plus the real time of 39.59 s";
}

TEST_F(HeaderImport, CountsInAnyNotation) {
  std::string values;
  for (int i = 0; i < 1000; ++i) values += std::to_string(i) + "\n";
  const TempFile file(keywordLine("NPOINTS", "1e3") + keywordLine("NCOLUMNS", "1.0") +
                      keywordLine("DATATYPE", "Y") + spectrumLine + values);
  const Image &image = importOk(file.path());
  ASSERT_EQ(image.dimensions[0].size, 1000);
  EXPECT_EQ(image.value(999), 999.0);
}

TEST_F(HeaderImport, ACountThatIsNotWholeOrTooLargeIsRefusedNamingKeywordAndFile) {
  struct {
    const char *keyword, *value, *reason;
  } cases[] = {
      {"NPOINTS", "2048.5", " is not a whole number"},
      {"NPOINTS", "1e12", " does not fit a 32-bit count"},
      {"NPOINTS", "4294967296", " does not fit a 32-bit count"},
      {"NCOLUMNS", "1.5", " is not a whole number"},
  };
  for (const auto &c : cases) {
    const std::string header = std::string(c.keyword) == "NPOINTS"
                                   ? keywordLine("NPOINTS", c.value) + keywordLine("NCOLUMNS", "1")
                                   : keywordLine("NPOINTS", "3") + keywordLine("NCOLUMNS", c.value);
    const TempFile file(header + keywordLine("DATATYPE", "Y") + spectrumLine + "1\n2\n3\n");
    const ScriptResult result = importFile(file.path());
    if (!result.error) {
      ADD_FAILURE() << c.keyword << " " << c.value << ": imported";
      continue;
    }
    EXPECT_EQ(*result.error,
              std::string(c.keyword) + " " + c.value + " in \"" + file.path() + "\"" + c.reason);
    EXPECT_EQ(result.image(), nullptr);
  }
}

}  // namespace
}  // namespace quellix::standalone
