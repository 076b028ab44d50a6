// Every image the host makes from the shared fixtures (EMSA files through
// the module's import, DM files through the host's reader), the examples
// and a series, through the JSON image file and back: the same image, bit
// for bit, and the same text written again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "standalone/ImageFiles.hpp"
#include "standalone/ScriptCall.hpp"
#include "standalone/dmfile/DMFile.hpp"
#include "support/JsonTreeReader.hpp"
#include "support/ModuleFixture.hpp"
#include "support/SharedFixtures.hpp"

namespace quellix::standalone {
namespace {

namespace fs = std::filesystem;

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What differs between two images, or "".
std::string difference(const Image &a, const Image &b) {
  if (a.name != b.name) return "name";
  if (a.dataType() != b.dataType() || a.count() != b.count()) return "type or size";
  if (a.intensityUnit != b.intensityUnit) return "intensity unit";
  if (a.dimensions.size() != b.dimensions.size()) return "dimensions";
  for (std::size_t d = 0; d < a.dimensions.size(); ++d) {
    const Dimension &x = a.dimensions[d], &y = b.dimensions[d];
    if (x.size != y.size || !sameBits(x.origin, y.origin) || !sameBits(x.scale, y.scale) ||
        x.unit != y.unit)
      return "dimension " + std::to_string(d);
  }
  for (std::int64_t i = 0; i < a.count(); ++i)
    if (!sameBits(a.value(i), b.value(i))) return "value " + std::to_string(i);
  if (!(*a.tags == *b.tags)) return "tags";
  return "";
}

std::vector<fs::path> filesIn(const fs::path &folder, const std::string &extension) {
  std::vector<fs::path> paths;
  if (fs::is_directory(folder))
    for (const auto &entry : fs::directory_iterator(folder))
      if (entry.path().extension() == extension) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  return paths;
}

class ImageFileFixtures : public quellix::testing::ModuleFixture<> {
 protected:
  // The image through its JSON file, by both readers, and its text again.
  void expectRoundTrip(const Image &image, const std::string &what) {
    SCOPED_TRACE(what);
    std::stringstream json;
    writeJsonImage(image, json);
    const std::string text = json.str();
    const auto back = readJsonImage(json, what);
    EXPECT_EQ(difference(image, *back), "");
    std::istringstream again(text);
    EXPECT_EQ(difference(image, *quellix::testing::readJsonImageThroughTree(again, what)), "");
    std::ostringstream rewritten;
    writeJsonImage(*back, rewritten);
    EXPECT_TRUE(rewritten.str() == text);
    ++images_;
  }

  void expectImportRoundTrips(const std::string &function, const std::vector<ScriptArg> &args,
                              const std::string &what) {
    ScriptResult result = callScriptFunction(host(), function, args);
    ASSERT_FALSE(result.error) << what << ": " << *result.error;
    const OwnedImage image = result.takeImage();
    expectRoundTrip(host().image(image.get()), what);
  }

  int images_ = 0;
};

TEST_F(ImageFileFixtures, EveryImageReadsBackTheSame) {
  const fs::path emsa = quellix::testing::sharedFixtures("emsa"),
                 dm = quellix::testing::sharedFixtures("dm");
  QUELLIX_NEEDS_SHARED_FIXTURES(fs::is_directory(emsa) && fs::is_directory(dm),
                                "the shared EMSA and DM fixtures");
  const fs::path examples = fs::path(QUELLIX_SOURCE_DIR) / "examples";
  std::vector<fs::path> spectra = filesIn(emsa, ".msa");
  const std::vector<fs::path> dmFiles = filesIn(dm, ".dm3"), dm4 = filesIn(dm, ".dm4");
  ASSERT_FALSE(spectra.empty());
  ASSERT_FALSE(dmFiles.empty());
  for (const fs::path &path : filesIn(examples, ".msa")) spectra.push_back(path);
  for (const fs::path &path : spectra) {
    const OwnedString name = host().newString(path.string());
    expectImportRoundTrips("Quellix_EMSAtoDM", {name.get()}, path.filename().string());
  }
  const OwnedString folder = host().newString((examples / "series").string()),
                    prefix = host().newString("line_"), ext = host().newString("msa"),
                    unit = host().newString("nm");
  expectImportRoundTrips(
      "Quellix_EMSAstoDMLP",
      {folder.get(), prefix.get(), ext.get(), std::int32_t{1}, std::int32_t{5}, 2.5, unit.get()},
      "the example series");
  for (const std::vector<fs::path> *files : {&dmFiles, &dm4})
    for (const fs::path &path : *files)
      expectRoundTrip(*readDMFile(path.string()), path.filename().string());
  EXPECT_EQ(images_, static_cast<int>(spectra.size() + dmFiles.size() + dm4.size()) + 1);
}

}  // namespace
}  // namespace quellix::standalone
