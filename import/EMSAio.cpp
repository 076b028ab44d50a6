#include "import/EMSAio.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "emsa/EMSASpectrum.hpp"
#include "host/ErrorGuard.hpp"
#include "import/TagTree.hpp"

namespace quellix::import {

namespace {

#if defined(_WIN32)
constexpr char kFolderSeparator = '\\';
#else
constexpr char kFolderSeparator = '/';
#endif

constexpr std::int32_t kBytesPerValue = 8;

// The file's name without folder and without its last extension; both
// separators count, so Windows paths name images the same way everywhere.
std::string imageName(const std::string &path) {
  const std::size_t separator = path.find_last_of("\\/");
  std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

void reportUnableToOpen(const std::string &path) {
  host::Result("FAIL : Unable to open " + path + "!\n");
}

// Opens `path` on the record and reads it; a file that cannot be opened is
// announced and leaves the record as it was.
void readFile(EMSASpectrum &record, const std::string &path, std::ifstream &in, bool fullHeader) {
  if (record.open(path, in)) {
    const int start = fullHeader ? record.readHeader(in) : record.findSpectrumStart(in);
    record.readData(in, start);
  } else {
    reportUnableToOpen(path);
  }
  record.close(in);
}

// Row `row` of a profile `width` values wide: the record's values, cut or
// padded with 0 to the width, with a results line when they do not fit.
void copyRow(double *profile, std::int64_t row, std::int32_t width, const EMSASpectrum &record,
             const std::string &path) {
  double *out = profile + row * width;
  const std::int32_t count = record.data.size();
  const std::int32_t copied = std::min(count, width);
  std::copy(record.data.begin(), record.data.begin() + copied, out);
  std::fill(out + copied, out + width, 0.0);
  if (count != width)
    host::Result("NOTE : " + path + " holds " + std::to_string(count) + " values, the profile " +
                 std::to_string(width) + " per row: the row is " +
                 (count > width ? "cut" : "padded with 0") + "\n");
}

}  // namespace

host::ImageRef EMSAtoDM(DMHostString *pathString) {
  host::ImageRef spectrum;
  host::ErrorGuard([&] {
    const std::string path = host::StringText(pathString);
    const std::string name = imageName(path);

    EMSASpectrum record;
    std::ifstream in;
    readFile(record, path, in, true);

    spectrum = host::CreateReal1DImage(name, kBytesPerValue, record.nPoints);
    host::ImageDataLock lock(spectrum);
    double *values = lock.real8();
    const std::int64_t n = std::min<std::int64_t>(lock.count(), record.data.size());
    std::copy(record.data.begin(), record.data.begin() + n, values);
    host::ImageChangeDataType(spectrum, host::ImageData::REAL4_DATA);
    host::ImageSetDimensionCalibration(spectrum, 0, static_cast<float>(record.offset),
                                       static_cast<float>(record.xPerChannel), record.xUnits, 0);
    host::ImageSetIntensityUnitString(spectrum, record.yUnits);
    writeSpectrumTags(spectrum, record);
    host::ImageDataChanged(spectrum);
    lock.unlock();
  });
  return spectrum;
}

host::ImageRef EMSAstoDMLP(DMHostString *folderString, DMHostString *prefixString,
                           DMHostString *extensionString, std::int32_t first, std::int32_t last,
                           double step, DMHostString *unitString) {
  host::ImageRef profile;
  host::ErrorGuard([&] {
    const std::string folder = host::StringText(folderString);
    const std::string prefix = host::StringText(prefixString);
    const std::string extension = host::StringText(extensionString);
    const std::string unit = host::StringText(unitString);
    if (first < 0 || last < 0)
      throw std::invalid_argument("Quellix_EMSAstoDMLP: file numbers must not be negative (first " +
                                  std::to_string(first) + ", last " + std::to_string(last) + ")");
    if (first > last)
      throw std::invalid_argument("Quellix_EMSAstoDMLP: the first file number (" +
                                  std::to_string(first) + ") is greater than the last (" +
                                  std::to_string(last) + ")");
    const std::int64_t rows = std::int64_t{last} - first + 1;
    if (rows > std::numeric_limits<std::int32_t>::max())
      throw std::invalid_argument("Quellix_EMSAstoDMLP: a series of " + std::to_string(rows) +
                                  " files does not fit one image");

    const std::string base = folder + kFolderSeparator + prefix;
    auto fileName = [&](std::int64_t number) {
      return base + std::to_string(number) + "." + extension;
    };

    EMSASpectrum firstRecord;
    std::ifstream in;
    readFile(firstRecord, fileName(first), in, true);

    const std::int32_t width = firstRecord.nPoints;
    profile =
        host::CreateReal2DImage(prefix, kBytesPerValue, width, static_cast<std::int32_t>(rows));
    host::ImageDataLock lock(profile);
    double *values = lock.real8();
    if (lock.count() != std::int64_t{width} * rows)
      throw std::logic_error("line profile image does not hold width x height values");

    copyRow(values, 0, width, firstRecord, fileName(first));
    EMSASpectrum working = firstRecord;
    for (std::int64_t row = 1; row < rows; ++row) {
      const std::int64_t number = first + row;
      // Only the last file's header is read whole; the others are read with
      // the first file's point count and layout.
      readFile(working, fileName(number), in, number == last);
      copyRow(values, row, width, working, fileName(number));
    }

    host::ImageChangeDataType(profile, host::ImageData::REAL4_DATA);
    host::ImageSetDimensionCalibration(profile, 0, static_cast<float>(firstRecord.offset),
                                       static_cast<float>(firstRecord.xPerChannel),
                                       firstRecord.xUnits, 0);
    host::ImageSetDimensionCalibration(profile, 1, 0.0f, static_cast<float>(step), unit, 0);
    host::ImageSetIntensityUnitString(profile, firstRecord.yUnits);
    writeLineProfileTags(profile, firstRecord);
    host::ImageDataChanged(profile);
    lock.unlock();
  });
  return profile;
}

}  // namespace quellix::import
