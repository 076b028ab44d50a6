// Writes small DM3/DM4 files into a folder: every data type, 1-D to 3-D,
// and a tag tree of every tag type.
#include <iostream>

#include "standalone/dmfile/DMFile.hpp"

using namespace quellix::standalone;

namespace {

TagGroupPtr seedTags() {
  auto tags = TagGroup::make();
  tags->setPath("Microscope Info:Voltage", TagValue::real(200));
  tags->setPath("EDS:Live time", TagValue::real(100.5));
  tags->setPath("EDS:Detector info:Window type", TagValue::integer(0));
  tags->setPath("Text", TagValue::string("5 \xC2\xB5m"));
  tags->setPath("Short", TagValue::integer(-2, TagType::Short));
  tags->setPath("ULong8", TagValue::unsignedInteger(7, TagType::ULong8));
  tags->setPath("Bool", TagValue::integer(1, TagType::Bool));
  auto list = TagGroup::make(true);
  auto entry = TagGroup::make();
  entry->setPath("Operation", TagValue::string("first derivative"));
  list->insert(-1, TagValue::group(entry));
  tags->setPath("Processing", TagValue::group(list));
  auto fields = TagGroup::make(true);
  fields->tags().push_back({"", TagValue::integer(2048, TagType::Long8)});
  fields->tags().push_back({"", TagValue::real(0.5, TagType::Float)});
  tags->setPath("Struct", TagValue::structure(fields));
  auto records = TagGroup::make(true);
  records->tags().push_back({"", TagValue::structure(fields->clone())});
  tags->setPath("Structs", TagValue::array(records));
  auto octets = TagGroup::make(true);
  octets->tags().push_back({"", TagValue::unsignedInteger(60, TagType::Octet)});
  tags->setPath("Octets", TagValue::array(octets));
  return tags;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr << "usage: dmfile_fuzz_seeds FOLDER\n";
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<std::vector<std::int64_t>> shapes = {{8}, {4, 3}, {3, 2, 2}};
  try {
    for (std::int32_t dataType : {1, 2, 6, 7, 9, 10, 11, 12, 14}) {
      for (std::size_t s = 0; s < shapes.size(); ++s) {
        Image image("seed", dataType, shapes[s]);
        for (std::int64_t i = 0; i < image.count(); ++i)
          image.setValue(i, static_cast<double>(i % 2 ? i : -i));
        image.dimensions[0].scale = 0.01f;
        image.dimensions[0].unit = "keV";
        image.tags = seedTags();
        if (s == 2) image.tags->setPath("Meta Data:Format", TagValue::string("Spectrum image"));
        for (int version : {3, 4})
          writeDMFile(image,
                      dir + "/seed_" + std::to_string(dataType) + "_" + std::to_string(s + 1) +
                          "d.dm" + std::to_string(version),
                      version);
      }
    }
  } catch (const std::exception &e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
