// The JSON image reader through a whole document tree: the reference the
// streaming reader is held to. The same files give the same outcome, image
// or error text, as they do there; only memory and time differ.
#pragma once

#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "standalone/JsonImageFields.hpp"
#include "standalone/Objects.hpp"

namespace quellix::testing {

inline std::unique_ptr<standalone::Image> readJsonImageThroughTree(
    std::istream &in, const std::string &nameForErrors) {
  using namespace standalone::jsonimage;
  const Reader r(nameForErrors);
  Json doc;
  try {
    doc = Json::parse(in);
  } catch (const Json::exception &e) {
    r.fail("", std::string("not valid JSON (") + e.what() + ")");
  }
  if (!doc.is_object()) r.fail("", "expected an image object, found " + Reader::kind(doc));

  const std::string name = r.text(r.field(doc, "name", ""), "name");
  const Json &typeJson = r.field(doc, "dataType", "");
  const std::int32_t dataType = r.dataType(typeJson);

  const Json &dims = r.field(doc, "dimensions", "");
  if (!dims.is_array() || dims.empty())
    r.fail("dimensions", "expected an array of one object per dimension");
  const Json &data = r.field(doc, "data", "");
  if (!data.is_array()) r.fail("data", "expected an array of values, found " + Reader::kind(data));

  // Sizes are checked against the data before anything is allocated, so a
  // declared size can never allocate more than the file holds.
  const auto [sizes, count, overflow] = readDeclaredSizes(r, dims);
  if (overflow || count != data.size())
    r.fail("data", "holds " + std::to_string(data.size()) + " values, the dimensions need " +
                       (overflow ? "more than 2^64" : std::to_string(count)));

  std::unique_ptr<standalone::Image> image;
  try {
    image = std::make_unique<standalone::Image>(name, dataType, sizes);
  } catch (const standalone::HostFailure &e) {
    r.fail("", e.what());
  }
  readCalibrations(r, dims, *image);
  if (doc.contains("intensityUnit"))
    image->intensityUnit = r.text(doc["intensityUnit"], "intensityUnit");
  for (std::int64_t i = 0; i < image->count(); ++i)
    image->setValue(i, readDataValue(r, data[static_cast<std::size_t>(i)], image->dataType(),
                                     "data[" + std::to_string(i) + "]"));
  if (doc.contains("tags")) image->tags = readGroup(r, doc["tags"], false, "tags", 0);
  return image;
}

}  // namespace quellix::testing
