// Any bytes: the reader either refuses them with DMFileError or gives an
// image that saves in both versions and reopens the same.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "standalone/dmfile/DMFile.hpp"

using namespace quellix::standalone;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void requireSame(const Image &a, const Image &b) {
  require(a.name == b.name && a.dataType() == b.dataType() && a.intensityUnit == b.intensityUnit);
  require(a.dimensions.size() == b.dimensions.size());
  for (std::size_t i = 0; i < a.dimensions.size(); ++i)
    require(a.dimensions[i].size == b.dimensions[i].size &&
            a.dimensions[i].unit == b.dimensions[i].unit);
  require(a.byteSize() == b.byteSize() && std::memcmp(a.data(), b.data(), a.byteSize()) == 0);
  require(*a.tags == *b.tags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::unique_ptr<Image> image;
  try {
    image = readDMBytes(data, size, "fuzz");
  } catch (const DMFileError &) {
    return 0;
  }
  for (int version : {3, 4}) {
    const auto bytes = writeDMBytes(*image, version);
    auto back = readDMBytes(bytes.data(), bytes.size(), "saved");
    // What saving adds is the signal description, and only once.
    if (!image->tags->find("Meta Data"))
      back->tags->tags().erase(std::remove_if(back->tags->tags().begin(), back->tags->tags().end(),
                                              [](const Tag &t) { return t.name == "Meta Data"; }),
                               back->tags->tags().end());
    requireSame(*image, *back);
  }
  return 0;
}
