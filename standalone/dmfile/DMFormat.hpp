// What reader and writer share about the DM3/DM4 layout: entry kinds,
// value type codes, the host's data types in the file, text encodings and
// the order of labels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "standalone/Objects.hpp"

namespace quellix::standalone::dm {

// Entry kinds.
constexpr std::uint8_t kGroupEntry = 20;
constexpr std::uint8_t kDataEntry = 21;

// Value type codes of the info words.
enum Code : std::uint32_t {
  kInt16 = 2,
  kInt32 = 3,
  kUInt16 = 4,
  kUInt32 = 5,
  kFloat32 = 6,
  kFloat64 = 7,
  kBool = 8,
  kInt8 = 9,
  kUInt8 = 10,
  kInt64 = 11,
  kUInt64 = 12,
  kStruct = 15,
  kString = 18,
  kArray = 20,
};

// Bytes of a simple value type, 0 for any other code.
int simpleSize(std::uint32_t code);
// Tag type of a simple code and back (0 when the tag type is not simple).
TagType tagTypeOfCode(std::uint32_t code);
std::uint32_t codeOfTagType(TagType type);

// Element code of the pixel data for a host data type, 0 when the format
// has no such data; and the host data type that holds pixels of an
// element code (8-byte reals for 8-byte integers).
std::uint32_t pixelCodeOfDataType(std::int32_t dataType);
std::int32_t dataTypeOfPixelCode(std::uint32_t code);

// Whether this machine keeps values little-endian, as DM files written
// here do.
bool hostIsLittleEndian();

// An image whose "Meta Data:Format" names it a spectrum image: 3-D, the
// host keeps its energy along dimension 0 and DM along the last.
bool isSpectrumImage(const Image &image);

// Deepest nesting of groups the reader accepts (real files: 12); the
// image's own tags (ImageList, its entry, ImageTags) lie three below the
// root, so the writer allows them that much less.
constexpr int kMaxNesting = 64;
constexpr int kImageTagsDepth = 3;

// Labels are 8-bit Windows-1252. Returns false when `utf8` has a character
// the code page lacks.
bool windows1252FromUtf8(const std::string &utf8, std::string &out);
std::string utf8FromWindows1252(const unsigned char *bytes, std::size_t size);

// Text values are UTF-16 code units. Bytes that are not UTF-8 are taken
// as Latin-1 characters.
std::u16string utf16FromUtf8(const std::string &utf8);
// False for an unpaired surrogate, when `out` is left incomplete.
bool utf8FromUtf16(const std::u16string &units, std::string &out);

// The order in which DM writes a group's labels: letters compare folded to
// one case, except that where two labels first differ only in the case of
// a letter the upper-case one comes first.
bool labelLess(const std::string &a, const std::string &b);

}  // namespace quellix::standalone::dm
