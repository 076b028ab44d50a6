// The fuzz input of the analyses: a spectrum image (size, data type,
// calibration, units, tags, values) and the NiOx call's arguments, read
// from bytes front to back. Every byte string decodes; bytes past the end
// read as 0, so a cut input is still a spectrum; texts lose their NUL
// bytes, since host texts are C strings.
//
// Layout, little-endian (the tables are in AnalysisInput.cpp):
//   u8  analyses, bit 0 energy resolution ... bit 4 solid angle
//   u8  data type, an index into kDataTypes (modulo)
//   u16 channels (0 reads as 1)
//   u8  rows - 1 (modulo 4; fewer when the image would pass kMaxValues)
//   u8  calibration: 0 raw, f32 origin and f32 scale follow; otherwise
//       u8 step (index into kTypicalSteps) and i8 origin in channels
//   u8  unit: index into kUnits, or past it a text (u8 length, bytes)
//   u8  intensity unit: likewise with kIntensityUnits
//   u8  name length, bytes
//   per tag of kTagPaths: u8 kind (TagKind) and its value
//   u8  thickness: 0 raw f64 follows, otherwise an index into kTypicalThicknesses
//   u8  value encoding (ValueEncoding), then rows x channels values
//   u8  number of extreme values, each u16 position and u8 index into kExtremes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "numeric/TagPaths.hpp"
#include "standalone/Objects.hpp"

namespace quellix::fuzz {

// Keeps one execution short.
inline constexpr std::int64_t kMaxValues = std::int64_t{1} << 16;

inline constexpr std::size_t kTagCount = 6;
inline constexpr std::array<const char *, kTagCount> kTagPaths = {
    numeric::kEnergyResolutionTag, numeric::kVoltageTag,    numeric::kProbeCurrentTag,
    numeric::kLiveTimeTag,         numeric::kStageXTiltTag, numeric::kStageYTiltTag,
};
inline constexpr std::size_t kResolutionTag = 0;

enum TagKind : std::uint8_t {
  kTagAbsent = 0,
  kTagDouble = 1,   // f64
  kTagFloat = 2,    // f32
  kTagLong = 3,     // i32
  kTagText = 4,     // u8 length, bytes
  kTagTypical = 5,  // u8 index into that tag's typical values
};

enum ValueEncoding : std::uint8_t {
  kValuesU16 = 0,
  kValuesU32 = 1,
  kValuesF32 = 2,
  kValuesF64 = 3,
};

enum Analysis : unsigned {
  kEnergyResolution = 1u << 0,
  kInverseHoleCount = 1u << 1,
  kFioriPB = 1u << 2,
  kTotalPB = 1u << 3,
  kSolidAngle = 1u << 4,
  kAllAnalyses = 0x1f,
};

struct AnalysisInput {
  std::string name;
  std::int32_t dataType = 0;
  std::int64_t channels = 1, rows = 1;
  float origin = 0.0f, scale = 1.0f;
  std::string unit, intensityUnit;
  std::array<std::optional<standalone::TagValue>, kTagCount> tags;
  unsigned analyses = 0;
  double thickness = 0.0;
  std::vector<double> values;  // rows x channels, dimension 0 fastest
};

AnalysisInput decodeAnalysisInput(const std::uint8_t *data, std::size_t size);

// Bytes that decode to `input`, in the raw forms: exact calibration, tags
// and thickness, values in the smallest encoding that holds them. Throws
// std::invalid_argument for what the layout cannot express.
std::vector<std::uint8_t> encodeAnalysisInput(const AnalysisInput &input);

// The image the input describes.
std::unique_ptr<standalone::Image> makeImage(const AnalysisInput &input);

}  // namespace quellix::fuzz
