/*
 * Every lookup scans the one constant table from its first row. The size and name queries go
 * through the search by code and turn its null into a plain value, so they accept any code. The
 * pointers handed out lead into the table itself: they stay valid for the whole program and are
 * not to be freed.
 */
#include "standalone/DataTypes.hpp"

#include "host/DMHostInterface.h"

namespace quellix::standalone {

// clang-format off
const DataType kDataTypes[9] = {
    {DMHOST_INT16,  2, "2-byte signed integer",   TagType::Short,  true,  -32768.0, 32767.0},
    {DMHOST_REAL4,  4, "4-byte real",             TagType::Float,  false, 0.0, 0.0},
    {DMHOST_UINT8,  1, "1-byte unsigned integer", TagType::Octet,  true,  0.0, 255.0},
    {DMHOST_INT32,  4, "4-byte signed integer",   TagType::Long,   true,  -2147483648.0, 2147483647.0},
    {DMHOST_INT8,   1, "1-byte signed integer",   TagType::Char,   true,  -128.0, 127.0},
    {DMHOST_UINT16, 2, "2-byte unsigned integer", TagType::UShort, true,  0.0, 65535.0},
    {DMHOST_UINT32, 4, "4-byte unsigned integer", TagType::ULong,  true,  0.0, 4294967295.0},
    {DMHOST_REAL8,  8, "8-byte real",             TagType::Double, false, 0.0, 0.0},
    {DMHOST_BINARY, 1, "binary",                  TagType::Bool,   true,  0.0, 1.0},
};
// clang-format on

const DataType *findDataType(std::int32_t code) {
  for (const DataType &type : kDataTypes)
    if (type.code == code) return &type;
  return nullptr;
}

// No two rows share a tag type, so the first match is the only one: TagType::Float gives the
// DMHOST_REAL4 row.
const DataType *dataTypeOfValues(TagType valueType) {
  for (const DataType &type : kDataTypes)
    if (type.valueType == valueType) return &type;
  return nullptr;
}

// An unknown code gives 0, so a byte count multiplied from it is 0 too.
int dataTypeSize(std::int32_t dataType) {
  const DataType *type = findDataType(dataType);
  return type ? type->bytes : 0;
}

const char *dataTypeName(std::int32_t dataType) {
  const DataType *type = findDataType(dataType);
  return type ? type->name : "unknown";
}

}  // namespace quellix::standalone
