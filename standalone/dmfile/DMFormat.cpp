/*
 * Translates between the codes and text encodings of DM3/DM4 files and those of the host, and
 * defines the order of labels. Type codes pass through TagType on their way to or from a host data
 * type. The text converters share nextUtf8 for taking input apart and appendUtf8 for building
 * output, so malformed UTF-8 is treated alike wherever it is read. No state is kept between calls.
 */
#include "standalone/dmfile/DMFormat.hpp"

#include <cstring>

#include "host/DMHostInterface.h"
#include "standalone/DataTypes.hpp"

namespace quellix::standalone::dm {

namespace {

// Windows-1252 0x80..0x9F; the five unassigned bytes keep their C1 code.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The first byte carries the sequence length and the top bits, each later byte six more bits:
// 0x20AC becomes E2 82 AC. Surrogates are not checked for here, so callers must not pass them.
void appendUtf8(char32_t c, std::string &out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 character at `i`; an invalid or overlong sequence
// yields its first byte as a Latin-1 character.
char32_t nextUtf8(const std::string &s, std::size_t &i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  int length = 0;
  // least is the smallest character that needs the given length; a smaller result means an
  // overlong sequence.
  char32_t c = 0, least = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2, c = b0 & 0x1F, least = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, c = b0 & 0x0F, least = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, c = b0 & 0x07, least = 0x10000;
  }
  // length is still 0 for a stray continuation byte or a first byte from 0xF8 up. The other half
  // of the test catches a sequence cut off by the end of the text, before any byte past it is
  // read.
  if (length == 0 || i + length > s.size()) {
    ++i;
    return b0;
  }
  for (int k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      // Only the first byte is consumed, so the bytes after it are decoded afresh and a valid
      // character among them is not lost.
      ++i;
      return b0;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // C0 80, for instance, decodes to 0, below the least of 0x80, and so yields 0xC0. Surrogates and
  // values past 0x10FFFF are turned away in the same manner.
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
    ++i;
    return b0;
  }
  i += length;
  return c;
}

}  // namespace

int simpleSize(std::uint32_t code) {
  switch (code) {
    case kBool:
    case kInt8:
    case kUInt8:
      return 1;
    case kInt16:
    case kUInt16:
      return 2;
    case kInt32:
    case kUInt32:
    case kFloat32:
      return 4;
    case kFloat64:
    case kInt64:
    case kUInt64:
      return 8;
    default:
      return 0;
  }
}

TagType tagTypeOfCode(std::uint32_t code) {
  switch (code) {
    case kInt16:
      return TagType::Short;
    case kInt32:
      return TagType::Long;
    case kUInt16:
      return TagType::UShort;
    case kUInt32:
      return TagType::ULong;
    case kFloat32:
      return TagType::Float;
    case kFloat64:
      return TagType::Double;
    case kBool:
      return TagType::Bool;
    case kInt8:
      return TagType::Char;
    case kUInt8:
      return TagType::Octet;
    case kInt64:
      return TagType::Long8;
    default:
      return TagType::ULong8;  // kUInt64; callers pass simple codes only
  }
}

std::uint32_t codeOfTagType(TagType type) {
  switch (type) {
    case TagType::Short:
      return kInt16;
    case TagType::Long:
      return kInt32;
    case TagType::UShort:
      return kUInt16;
    case TagType::ULong:
      return kUInt32;
    case TagType::Float:
      return kFloat32;
    case TagType::Double:
      return kFloat64;
    case TagType::Bool:
      return kBool;
    case TagType::Char:
      return kInt8;
    case TagType::Octet:
      return kUInt8;
    case TagType::Long8:
      return kInt64;
    case TagType::ULong8:
      return kUInt64;
    default:
      return 0;
  }
}

std::uint32_t pixelCodeOfDataType(std::int32_t dataType) {
  const DataType *type = findDataType(dataType);
  return type ? codeOfTagType(type->valueType) : 0;
}

std::int32_t dataTypeOfPixelCode(std::uint32_t code) {
  // The size test has to come first, since tagTypeOfCode maps any code it does not know to ULong8.
  // Codes without a matching data type end up as DMHOST_REAL8.
  const DataType *type = simpleSize(code) != 0 ? dataTypeOfValues(tagTypeOfCode(code)) : nullptr;
  return type ? type->code : DMHOST_REAL8;
}

bool hostIsLittleEndian() {
  const std::uint16_t one = 1;
  unsigned char first;
  // The byte at the lowest address is 1 only when the low-order byte is stored first.
  std::memcpy(&first, &one, 1);
  return first == 1;
}

bool isSpectrumImage(const Image &image) {
  // A missing tag, or one that holds something other than a string, counts as not being a spectrum
  // image.
  const Tag *format = image.tags->findPath("Meta Data:Format");
  const auto *text = format ? std::get_if<std::string>(&format->value.value) : nullptr;
  return text && *text == "Spectrum image";
}

bool windows1252FromUtf8(const std::string &utf8, std::string &out) {
  out.clear();
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = nextUtf8(utf8, i);
    // These ranges have the same values in both encodings. The rest is searched for in the table,
    // where the index gives the byte: 0x20AC at index 0 becomes 0x80.
    if (c < 0x80 || (c >= 0xA0 && c < 0x100)) {
      out += static_cast<char>(c);
      continue;
    }
    bool found = false;
    for (int k = 0; k < 32 && !found; ++k) {
      if (kCp1252High[k] == c) {
        out += static_cast<char>(0x80 + k);
        found = true;
      }
    }
    // out then holds the characters converted before the one that failed.
    if (!found) return false;
  }
  return true;
}

std::string utf8FromWindows1252(const unsigned char *bytes, std::size_t size) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char b = bytes[i];
    appendUtf8(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b, out);
  }
  return out;
}

std::u16string utf16FromUtf8(const std::string &utf8) {
  std::u16string out;
  // The byte count is an upper bound for the units: sequences of one to three bytes give one unit,
  // those of four give two.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = nextUtf8(utf8, i);
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // The 20 bits left after subtracting 0x10000 are split in halves: 0x1F600 leaves 0xF600,
      // giving 0xD83D and 0xDE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

bool utf8FromUtf16(const std::u16string &units, std::string &out) {
  out.clear();
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      appendUtf8(0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00), out);
      // The low surrogate was used up together with the high one, so the loop must step over it.
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      return false;
    } else {
      appendUtf8(u, out);
    }
  }
  return true;
}

bool labelLess(const std::string &a, const std::string &b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned, bytes from 0x80 up sort after ASCII on every platform.
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Letters fold by ASCII alone, whatever the locale.
    const auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    const int fx = fold(x), fy = fold(y);
    // The first differing byte decides, even if it differs only in case: "Ab" comes before "aa",
    // although folding the whole labels would put it after.
    if (fx == fy) return x >= 'A' && x <= 'Z';
    return fx < fy;
  }
  // With a common prefix the shorter label comes first; equal labels give false, as a strict
  // ordering for sorting requires.
  return a.size() < b.size();
}

}  // namespace quellix::standalone::dm
