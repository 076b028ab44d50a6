// Quellix_SpectrumFilter through the loaded module: the new image's name,
// values, calibration, units and tags, the processing history, refusals,
// the result variable, and every failure path.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "filter/Kernels.hpp"
#include "numeric/TagPaths.hpp"
#include "standalone/Module.hpp"
#include "standalone/ScriptCall.hpp"
#include "support/FaultSweep.hpp"
#include "support/ModuleFixture.hpp"

namespace quellix::standalone {
namespace {

constexpr const char *kResolutionTag = numeric::kEnergyResolutionTag;

struct SampleSpectrum {
  std::string name = "Spectrum 3";
  std::int32_t dataType = DMHOST_REAL8;
  std::vector<std::int64_t> sizes = {256};
  float origin = -0.2f;
  float scale = 0.01f;
  std::string xUnit = "keV";
  std::string yUnit = "counts";
  bool withResolution = true;
  double resolutionEv = 130.0;
};

// Whole counts with a peak, so every filter gives something to compare.
double countAt(std::int64_t i) {
  const double d = static_cast<double>(i % 256) - 120.0;
  return 40.0 + static_cast<double>((i * 37) % 11) + std::floor(900.0 * std::exp(-d * d / 50.0));
}

class SpectrumFilterCall : public quellix::testing::ModuleFixture<> {
 protected:
  DMHostImage *spectrum(const SampleSpectrum &sample = {}) {
    auto image = std::make_unique<Image>(sample.name, sample.dataType, sample.sizes);
    for (std::int64_t i = 0; i < image->count(); ++i) image->setValue(i, countAt(i));
    image->dimensions[0].origin = sample.origin;
    image->dimensions[0].scale = sample.scale;
    image->dimensions[0].unit = sample.xUnit;
    image->intensityUnit = sample.yUnit;
    image->tags->setPath("Microscope Info:Voltage", TagValue::real(200000.0));
    if (sample.withResolution)
      image->tags->setPath(kResolutionTag, TagValue::real(sample.resolutionEv));
    return keep(host().addImage(std::move(image)));
  }

  // One call; the new image (kept by the fixture) or null, and the error.
  ScriptResult filter(DMHostImage *input, std::uint32_t type, DMHostImage **out) {
    *out = nullptr;
    ScriptResult result = callScriptFunction(host(), "Quellix_SpectrumFilter", {input, type, out});
    if (*out) keep(OwnedImage(*out));
    return result;
  }
  DMHostImage *filterOk(DMHostImage *input, std::uint32_t type) {
    DMHostImage *out = nullptr;
    const ScriptResult result = filter(input, type, &out);
    EXPECT_FALSE(result.error) << "type " << type << ": " << result.error.value_or("");
    EXPECT_NE(out, nullptr);
    return out;
  }

  // The entries of the image's "Processing" list.
  std::vector<TagGroupPtr> processing(DMHostImage *image) {
    std::vector<TagGroupPtr> entries;
    const Tag *list = host().image(image).tags->findPath("Processing");
    if (!list) return entries;
    const auto &group = std::get<TagGroupPtr>(list->value.value);
    EXPECT_TRUE(group->isList());
    for (const Tag &entry : group->tags())
      entries.push_back(std::get<TagGroupPtr>(entry.value.value));
    return entries;
  }
};

std::string text(const TagGroup &group, const std::string &path) {
  const Tag *tag = group.findPath(path);
  return tag && tag->value.type == TagType::String ? std::get<std::string>(tag->value.value) : "";
}

// --------------------------------------------------------- the new image

struct TypeCase {
  std::uint32_t type;
  const char *operation;
  const char *intensityUnit;
  const char *lobeWidthTag;  // null: no "Parameters"
};
const TypeCase kTypes[] = {
    {1, "first derivative", "counts/keV", nullptr},
    {2, "second derivative", "counts/keV**2", nullptr},
    {3, "fixed tophat", "counts/keV**2", "Fixed lobe width (eV)"},
    {4, "variable tophat", "counts/keV**2", "Variable lobe width (eV)"},
};

// The kernel the type names, on the same values and parameters, rounded
// to the 4-byte reals the image keeps.
std::vector<float> expectedValues(std::uint32_t type, const SampleSpectrum &sample) {
  numeric::Array1D<double> y(static_cast<std::int32_t>(sample.sizes[0]));
  for (std::int32_t i = 0; i < y.size(); ++i) y[i] = countAt(i);
  const double h = sample.scale, origin = sample.origin, R = sample.resolutionEv / 1000.0;
  switch (type) {
    case 1:
      filter::firstDerivative(y, h);
      break;
    case 2:
      filter::secondDerivative(y, h);
      break;
    case 3:
      filter::fixedTopHat(y, h, R);
      break;
    case 4:
      filter::variableTopHat(y, origin, h, R);
      break;
  }
  return std::vector<float>(y.begin(), y.end());
}

TEST_F(SpectrumFilterCall, EachTypeMakesItsImage) {
  const SampleSpectrum sample;
  for (const TypeCase &c : kTypes) {
    SCOPED_TRACE(c.operation);
    DMHostImage *out = filterOk(spectrum(sample), c.type);
    ASSERT_NE(out, nullptr);
    const Image &image = host().image(out);
    EXPECT_EQ(image.name, std::string("Spectrum 3 (") + c.operation + ")");
    EXPECT_EQ(image.dataType(), DMHOST_REAL4);
    ASSERT_EQ(image.dimensions.size(), 1u);
    EXPECT_EQ(image.dimensions[0].size, 256);
    EXPECT_EQ(image.dimensions[0].origin, sample.origin);
    EXPECT_EQ(image.dimensions[0].scale, sample.scale);
    EXPECT_EQ(image.dimensions[0].unit, "keV");
    EXPECT_EQ(image.intensityUnit, c.intensityUnit);

    const std::vector<float> expected = expectedValues(c.type, sample);
    for (std::int64_t i = 0; i < 256; ++i) {
      ASSERT_EQ(static_cast<float>(image.value(i)), expected[static_cast<std::size_t>(i)])
          << "channel " << i;
    }

    // The input's tags come along; the new entry closes the history.
    const TagGroup &tags = *image.tags;
    const Tag *voltage = tags.findPath("Microscope Info:Voltage");
    ASSERT_NE(voltage, nullptr);
    EXPECT_EQ(std::get<double>(voltage->value.value), 200000.0);
    const auto entries = processing(out);
    ASSERT_EQ(entries.size(), 1u);
    const TagGroup &entry = *entries[0];
    EXPECT_EQ(text(entry, "Operation"), c.operation);
    const Tag *parameters = entry.find("Parameters");
    if (c.lobeWidthTag) {
      ASSERT_NE(parameters, nullptr);
      const auto &group = *std::get<TagGroupPtr>(parameters->value.value);
      ASSERT_EQ(group.tags().size(), 1u);
      EXPECT_EQ(group.tags()[0].name, c.lobeWidthTag);
      EXPECT_EQ(std::get<double>(group.tags()[0].value.value), 130.0) << "R in eV, not channels";
    } else {
      EXPECT_EQ(parameters, nullptr);
    }
    std::vector<std::string> order;
    for (const Tag &tag : entry.tags()) order.push_back(tag.name);
    const std::vector<std::string> expectedOrder =
        c.lobeWidthTag ? std::vector<std::string>{"Operation", "Parameters", "Time"}
                       : std::vector<std::string>{"Operation", "Time"};
    EXPECT_EQ(order, expectedOrder);
  }
}

// "%m/%d/%Y, %I:%M:%S %p": MM/DD/YYYY, HH:MM:SS AM (or PM), hours 01 to 12.
bool hasTimeForm(const std::string &time) {
  const std::string shape = "00/00/0000, 00:00:00 ";
  if (time.size() != shape.size() + 2) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = time[i] >= '0' && time[i] <= '9';
    if (shape[i] == '0' ? !digit : time[i] != shape[i]) return false;
  }
  const int month = std::stoi(time.substr(0, 2)), day = std::stoi(time.substr(3, 2));
  const int hour = std::stoi(time.substr(12, 2)), minute = std::stoi(time.substr(15, 2));
  const std::string half = time.substr(shape.size());
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 1 && hour <= 12 &&
         minute <= 59 && (half == "AM" || half == "PM");
}

TEST_F(SpectrumFilterCall, TimeHasTheTwelveHourForm) {
  for (const char *bad : {"13/01/2024, 01:00:00 AM", "01/01/2024, 00:00:00 AM",
                          "01/01/2024 01:00:00 AM", "01/01/2024, 13:00:00 PM"}) {
    EXPECT_FALSE(hasTimeForm(bad)) << bad;
  }
  DMHostImage *out = filterOk(spectrum(), 1);
  ASSERT_NE(out, nullptr);
  const std::string time = text(*processing(out).at(0), "Time");
  EXPECT_TRUE(hasTimeForm(time)) << time;
}

TEST_F(SpectrumFilterCall, FilteringAFilterOutputAppendsToItsHistory) {
  DMHostImage *first = filterOk(spectrum(), 3);
  ASSERT_NE(first, nullptr);
  DMHostImage *second = filterOk(first, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(host().image(second).name, "Spectrum 3 (fixed tophat) (first derivative)");
  EXPECT_EQ(host().image(second).intensityUnit, "counts/keV**2/keV");
  const auto entries = processing(second);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(text(*entries[0], "Operation"), "fixed tophat");
  EXPECT_NE(entries[0]->find("Parameters"), nullptr);
  EXPECT_EQ(text(*entries[1], "Operation"), "first derivative");
  EXPECT_EQ(processing(first).size(), 1u) << "the first output keeps its own history";
}

TEST_F(SpectrumFilterCall, EmptyUnitsGiveTheBareSlash) {
  SampleSpectrum sample;
  sample.xUnit = sample.yUnit = "";
  DMHostImage *out1 = filterOk(spectrum(sample), 1);
  DMHostImage *out4 = filterOk(spectrum(sample), 4);
  ASSERT_TRUE(out1 && out4);
  EXPECT_EQ(host().image(out1).intensityUnit, "/");
  EXPECT_EQ(host().image(out4).intensityUnit, "/**2");
}

// A 2-byte integer input is filtered from its 8-byte real copy; the input
// keeps its type, values, calibration and tags.
TEST_F(SpectrumFilterCall, InputOfAnotherTypeIsLeftUnchanged) {
  SampleSpectrum sample;
  sample.dataType = DMHOST_INT16;
  DMHostImage *input = spectrum(sample);
  const std::unique_ptr<Image> before = host().image(input).clone();
  DMHostImage *out = filterOk(input, 3);
  ASSERT_NE(out, nullptr);
  const Image &after = host().image(input);
  EXPECT_EQ(after.dataType(), DMHOST_INT16);
  EXPECT_EQ(after.name, before->name);
  EXPECT_EQ(after.intensityUnit, before->intensityUnit);
  EXPECT_EQ(after.dimensions[0].origin, before->dimensions[0].origin);
  EXPECT_EQ(after.dimensions[0].unit, before->dimensions[0].unit);
  EXPECT_TRUE(*after.tags == *before->tags) << "no Processing entry on the input";
  for (std::int64_t i = 0; i < after.count(); ++i) ASSERT_EQ(after.value(i), before->value(i));
  EXPECT_EQ(after.lockCount, 0);

  EXPECT_EQ(host().image(out).dataType(), DMHOST_REAL4);
  const std::vector<float> expected = expectedValues(3, sample);  // the counts are whole
  for (std::int64_t i = 0; i < 256; ++i)
    ASSERT_EQ(static_cast<float>(host().image(out).value(i)),
              expected[static_cast<std::size_t>(i)]);
}

// More than one dimension: dimension 0 from the first n values (row 0).
TEST_F(SpectrumFilterCall, TwoDimensionalInputFiltersItsFirstRow) {
  SampleSpectrum sample;
  sample.sizes = {256, 3};
  DMHostImage *out = filterOk(spectrum(sample), 2);
  ASSERT_NE(out, nullptr);
  const Image &image = host().image(out);
  ASSERT_EQ(image.dimensions.size(), 1u);
  ASSERT_EQ(image.count(), 256);
  const std::vector<float> expected = expectedValues(2, sample);
  for (std::int64_t i = 0; i < 256; ++i)
    ASSERT_EQ(static_cast<float>(image.value(i)), expected[static_cast<std::size_t>(i)]);
}

// ------------------------------------------------------------- refusals

TEST_F(SpectrumFilterCall, FilterTypeOutOfRangeIsAScriptErrorAndMakesNothing) {
  DMHostImage *input = spectrum();
  const std::size_t references = host().liveReferences();
  for (std::uint32_t type : {0u, 5u, 4294967295u}) {
    DMHostImage *out = nullptr;
    const ScriptResult result = filter(input, type, &out);
    ASSERT_TRUE(result.error) << type;
    EXPECT_EQ(*result.error,
              "SpectrumFilter run-time error: FilterType is out of range, should be 1-4.");
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(host().liveReferences(), references) << "no image was made";
  }
}

TEST_F(SpectrumFilterCall, InputsTheFormulasCannotTakeAreRefusedBeforeAnyImage) {
  const double inf = std::numeric_limits<double>::infinity();
  const float notANumber = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *what;
    std::uint32_t type;
    SampleSpectrum sample;
    std::vector<std::string> named;  // the message holds each
  };
  auto with = [](auto change) {
    SampleSpectrum s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"5 channels",
       1,
       with([](SampleSpectrum &s) { s.sizes = {5}; }),
       {"first derivative", "6 channels", "has 5"}},
      {"4 channels",
       2,
       with([](SampleSpectrum &s) { s.sizes = {4}; }),
       {"second derivative", "5 channels", "has 4"}},
      {"zero step",
       3,
       with([](SampleSpectrum &s) { s.scale = 0.0f; }),
       {"fixed tophat", "energy step"}},
      {"negative step",
       4,
       with([](SampleSpectrum &s) { s.scale = -0.01f; }),
       {"variable tophat", "energy step"}},
      {"NaN step",
       3,
       with([&](SampleSpectrum &s) { s.scale = notANumber; }),
       {"fixed tophat", "energy step"}},
      {"no resolution",
       3,
       with([](SampleSpectrum &s) { s.withResolution = false; }),
       {"fixed tophat", kResolutionTag}},
      {"no resolution",
       4,
       with([](SampleSpectrum &s) { s.withResolution = false; }),
       {"variable tophat", kResolutionTag}},
      {"zero resolution",
       4,
       with([](SampleSpectrum &s) { s.resolutionEv = 0.0; }),
       {"variable tophat", "energy resolution"}},
      {"infinite resolution",
       3,
       with([&](SampleSpectrum &s) { s.resolutionEv = inf; }),
       {"fixed tophat", "energy resolution"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", type " + std::to_string(c.type));
    DMHostImage *input = spectrum(c.sample);
    const std::size_t references = host().liveReferences();
    DMHostImage *out = nullptr;
    const ScriptResult result = filter(input, c.type, &out);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->rfind("SpectrumFilter run-time error: ", 0), 0u) << *result.error;
    for (const std::string &part : c.named)
      EXPECT_NE(result.error->find(part), std::string::npos) << *result.error;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(host().liveReferences(), references);
  }
}

// ----------------------------------------------------------- energy units

// Values equal channel for channel, NaN matching NaN.
void expectSameValues(const Image &image, const std::vector<float> &expected) {
  ASSERT_EQ(image.count(), static_cast<std::int64_t>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const float value = static_cast<float>(image.value(static_cast<std::int64_t>(i)));
    if (std::isnan(expected[i])) {
      ASSERT_TRUE(std::isnan(value)) << "channel " << i << ": " << value;
    } else {
      ASSERT_EQ(value, expected[i]) << "channel " << i;
    }
  }
}

// The top-hats read an eV axis as its keV twin; the new image keeps the
// input's own calibration and unit texts.
TEST_F(SpectrumFilterCall, TopHatsTakeTheEnergyAxisInKeVOrEV) {
  const SampleSpectrum keV;  // -0.2 keV, 10 eV per channel
  const struct {
    const char *unit;
    float origin, scale;
  } cases[] = {
      {"keV", -0.2f, 0.01f},  {"eV", -200.0f, 10.0f},   {"eV ", -200.0f, 10.0f},
      {"EV", -200.0f, 10.0f}, {"\tev", -200.0f, 10.0f}, {"KEV", -0.2f, 0.01f},
      {"", -0.2f, 0.01f},
  };
  for (std::uint32_t type : {3u, 4u}) {
    const std::vector<float> expected = expectedValues(type, keV);
    for (const auto &c : cases) {
      SCOPED_TRACE("type " + std::to_string(type) + ", unit '" + c.unit + "'");
      SampleSpectrum sample = keV;
      sample.origin = c.origin;
      sample.scale = c.scale;
      sample.xUnit = c.unit;
      DMHostImage *out = filterOk(spectrum(sample), type);
      ASSERT_NE(out, nullptr);
      const Image &image = host().image(out);
      expectSameValues(image, expected);
      EXPECT_EQ(image.dimensions[0].origin, c.origin);
      EXPECT_EQ(image.dimensions[0].scale, c.scale);
      EXPECT_EQ(image.dimensions[0].unit, c.unit);
      EXPECT_EQ(image.intensityUnit, std::string("counts/") + c.unit + "**2");
    }
  }
}

// The derivatives take the step as the image holds it, whatever its unit.
TEST_F(SpectrumFilterCall, DerivativesTakeAnyUnitAsItIs) {
  for (const char *unit : {"keV", "eV", "nm", "1/nm", "Energy Loss (eV)", ""}) {
    for (std::uint32_t type : {1u, 2u}) {
      SCOPED_TRACE("type " + std::to_string(type) + ", unit '" + unit + "'");
      SampleSpectrum sample;
      sample.origin = -200.0f;
      sample.scale = 10.0f;
      sample.xUnit = unit;
      DMHostImage *out = filterOk(spectrum(sample), type);
      ASSERT_NE(out, nullptr);
      expectSameValues(host().image(out), expectedValues(type, sample));
      EXPECT_EQ(host().image(out).dimensions[0].unit, unit);
    }
  }
}

TEST_F(SpectrumFilterCall, TopHatsRefuseOtherEnergyUnits) {
  for (const char *unit : {"nm", "\xC2\xB5m", "1/nm", "Energy Loss (eV)", "k eV"}) {
    for (const auto &[type, operation] : {std::pair{3u, "fixed tophat"}, {4u, "variable tophat"}}) {
      SCOPED_TRACE("type " + std::to_string(type) + ", unit '" + unit + "'");
      SampleSpectrum sample;
      sample.xUnit = unit;
      DMHostImage *out = nullptr;
      const ScriptResult result = filter(spectrum(sample), type, &out);
      ASSERT_TRUE(result.error);
      EXPECT_EQ(*result.error,
                std::string("SpectrumFilter run-time error: image 'Spectrum 3' has its energy "
                            "axis in '") +
                    unit + "'; the " + operation + " needs keV or eV.");
      EXPECT_EQ(out, nullptr);
    }
  }
}

// ------------------------------------------------------------ lobe widths

// The fixed top-hat's lobe is roundHalfUp(R / h) channels: R below half a
// step leaves none, and the call is refused naming the least R.
TEST_F(SpectrumFilterCall, FixedTopHatNeedsHalfAStepOfResolution) {
  SampleSpectrum narrow;
  narrow.resolutionEv = 4.9;
  SampleSpectrum narrowEv = narrow;
  narrowEv.origin = -200.0f;
  narrowEv.scale = 10.0f;
  narrowEv.xUnit = "eV";
  for (const SampleSpectrum &sample : {narrow, narrowEv}) {
    SCOPED_TRACE(sample.xUnit);
    DMHostImage *input = spectrum(sample);
    const std::size_t references = host().liveReferences();
    DMHostImage *out = nullptr;
    const ScriptResult result = filter(input, 3, &out);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error,
              "SpectrumFilter run-time error: the fixed tophat of image 'Spectrum 3' needs an "
              "energy resolution of at least 5 eV, half its energy step of 10 eV, for lobes of "
              "one channel; EDS:Detector info:Energy resolution is 4.9 eV.");
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(host().liveReferences(), references) << "no image was made";
  }
  // Half a step exactly gives lobes of one channel: a channel less the mean
  // of its neighbours.
  SampleSpectrum least;
  least.resolutionEv = 5.0;
  DMHostImage *out = filterOk(spectrum(least), 3);
  ASSERT_NE(out, nullptr);
  expectSameValues(host().image(out), expectedValues(3, least));
  EXPECT_EQ(host().image(out).value(100), countAt(100) - (countAt(99) + countAt(101)) / 2.0);
}

// The variable top-hat's lobe follows the peak width, which grows with the
// energy: refused only when not even the highest channel gets a lobe; a
// channel too narrow for one stays NaN.
TEST_F(SpectrumFilterCall, VariableTopHatNeedsALobeSomewhere) {
  // 256 channels of 10 eV from -0.2 keV reach 2.35 keV, where the peak width
  // is half a step for R = sqrt(5^2 + 2.49 x (5898.2451 - 2350)) eV.
  SampleSpectrum none;
  none.resolutionEv = 90.0;
  DMHostImage *out = nullptr;
  const ScriptResult result = filter(spectrum(none), 4, &out);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error,
            "SpectrumFilter run-time error: the variable tophat of image 'Spectrum 3' needs an "
            "energy resolution of at least 94.1283 eV for a lobe of one channel at its highest "
            "energy; EDS:Detector info:Energy resolution is 90 eV.");
  EXPECT_EQ(out, nullptr);
  // No energy at all: the origin is what is wrong, not the resolution.
  SampleSpectrum nowhere;
  nowhere.origin = std::numeric_limits<float>::quiet_NaN();
  const ScriptResult noOrigin = filter(spectrum(nowhere), 4, &out);
  ASSERT_TRUE(noOrigin.error);
  EXPECT_EQ(*noOrigin.error,
            "SpectrumFilter run-time error: the variable tophat of image 'Spectrum 3' needs a "
            "finite energy of channel 0; the image's origin is nan.");

  SampleSpectrum some;
  some.resolutionEv = 94.2;
  const std::vector<float> expected = expectedValues(4, some);
  std::size_t notANumber = 0;
  for (float v : expected) notANumber += std::isnan(v) ? 1 : 0;
  ASSERT_GT(notANumber, 0u);
  ASSERT_LT(notANumber, expected.size());
  out = filterOk(spectrum(some), 4);
  ASSERT_NE(out, nullptr);
  expectSameValues(host().image(out), expected);
  EXPECT_FALSE(std::isnan(host().image(out).value(255)));
}

TEST_F(SpectrumFilterCall, DerivativesNeedNoResolution) {
  SampleSpectrum sample;
  sample.withResolution = false;
  sample.sizes = {6};
  EXPECT_NE(filterOk(spectrum(sample), 1), nullptr);
  sample.sizes = {5};
  EXPECT_NE(filterOk(spectrum(sample), 2), nullptr);
}

// --------------------------------------------------------- result variable

TEST_F(SpectrumFilterCall, VariableReplacesItsImageOrEndsEmpty) {
  DMHostImage *input = spectrum();
  DMHostImage *old = spectrum();
  host().addRef(old);  // the variable's own reference
  DMHostImage *variable = old;
  ScriptResult result =
      callScriptFunction(host(), "Quellix_SpectrumFilter", {input, 2u, &variable});
  ASSERT_FALSE(result.error) << *result.error;
  ASSERT_NE(variable, nullptr);
  EXPECT_NE(variable, old);
  keep(OwnedImage(variable));  // the variable's reference to the new image

  // A refused call empties the variable and gives back its reference.
  host().addRef(variable);
  DMHostImage *held = variable;
  result = callScriptFunction(host(), "Quellix_SpectrumFilter", {input, 7u, &variable});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(variable, nullptr);
  EXPECT_NO_THROW(host().image(held)) << "the fixture's reference keeps it alive";
}

// ------------------------------------------------------------ fault sweep

TEST_F(SpectrumFilterCall, EveryFailedHostOperationIsReportedAndCleanedUp) {
  SampleSpectrum integer;
  integer.dataType = DMHOST_INT16;  // adds the work copy's type change
  std::vector<quellix::testing::ImageCallCase> cases;
  for (const TypeCase &c : kTypes) {
    for (const SampleSpectrum &sample : {SampleSpectrum{}, integer}) {
      cases.push_back({std::string(c.operation) + ", data type " + std::to_string(sample.dataType),
                       spectrum(sample),
                       {c.type}});
    }
  }
  quellix::testing::imageCallSweep(host(), "Quellix_SpectrumFilter", cases);
}

}  // namespace
}  // namespace quellix::standalone
