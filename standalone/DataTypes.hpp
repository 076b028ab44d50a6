// The host's image data types, in one table for the object store, the
// image files and the DM format: each code with its bytes per value, its
// name, the tag type of one value and the range its values keep.
#pragma once

#include <cstdint>

#include "standalone/Objects.hpp"

namespace quellix::standalone {

struct DataType {
  std::int32_t code;       // DMHOST_INT16, ...
  int bytes;               // per value
  const char *name;        // "2-byte signed integer", as messages name it
  TagType valueType;       // one value as a tag (Short, ..., Bool for binary)
  bool integral;           // integer or binary: values saturate and round
  double lowest, highest;  // the values an integral type keeps (0, 0 for the reals)
};

// Every type the host knows, in code order.
extern const DataType kDataTypes[9];

// The type of a code, or null when the host does not know the code.
const DataType *findDataType(std::int32_t code);
// The type whose one value is a tag of `valueType`, or null.
const DataType *dataTypeOfValues(TagType valueType);

}  // namespace quellix::standalone
