// Any input either reads as an image or is refused with ImageFileError,
// by the streaming reader exactly as by the tree reader (the same image or
// the same text); an image that reads must write and read back to the
// same image.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "standalone/ImageFiles.hpp"
#include "tests/support/JsonTreeReader.hpp"

namespace qs = quellix::standalone;

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || a == b; }

bool same(const qs::Image &a, const qs::Image &b) {
  if (a.name != b.name || a.dataType() != b.dataType() || a.count() != b.count() ||
      a.intensityUnit != b.intensityUnit || a.dimensions.size() != b.dimensions.size() ||
      !(*a.tags == *b.tags))
    return false;
  for (std::size_t d = 0; d < a.dimensions.size(); ++d) {
    const auto &x = a.dimensions[d];
    const auto &y = b.dimensions[d];
    if (x.size != y.size || !sameBits(x.origin, y.origin) || !sameBits(x.scale, y.scale) ||
        x.unit != y.unit)
      return false;
  }
  for (std::int64_t i = 0; i < a.count(); ++i)
    if (!sameBits(a.value(i), b.value(i))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::istringstream in(text), again(text);
  std::unique_ptr<qs::Image> image, tree;
  std::string error, treeError;
  try {
    image = qs::readJsonImage(in, "fuzz.json");
  } catch (const qs::ImageFileError &e) {
    error = e.what();
  }
  try {
    tree = quellix::testing::readJsonImageThroughTree(again, "fuzz.json");
  } catch (const qs::ImageFileError &e) {
    treeError = e.what();
  }
  if (error != treeError || !image != !tree || (image && !same(*image, *tree))) std::abort();
  if (!image) return 0;
  std::stringstream json;
  qs::writeJsonImage(*image, json);
  std::ostringstream csv;
  qs::writeCsvImage(*image, csv);
  const auto back = qs::readJsonImage(json, "written.json");
  if (!same(*image, *back)) std::abort();
  return 0;
}
