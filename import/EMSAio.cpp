#include "import/EMSAio.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

void note(const std::string &path, const std::string &what) {
  host::Result("NOTE : " + path + ": " + what + "\n");
}

// nPoints of a record about to read a later file of a series: still there
// after the header, it says the header gave no count of its own.
constexpr int kNoOwnPointCount = std::numeric_limits<int>::min();

// Opens `path` on the record and reads it, with the results lines the user
// needs: why a file cannot be opened (the record then stays as it was), a
// missing SPECTRUM line, values repeated where the file ran short. With
// `carriedCount`, a header without a count of its own is read with that one.
bool readFile(EMSASpectrum &record, const std::string &path, std::ifstream &in,
              std::optional<int> carriedCount = std::nullopt) {
  if (!record.open(path, in)) {
    host::Result("FAIL : Unable to open " + path + "!\n");
    note(path, record.openFailure());
    return false;
  }
  if (carriedCount) record.nPoints = kNoOwnPointCount;
  const int start = record.readHeader(in);
  EMSASpectrum::PointCount count = EMSASpectrum::PointCount::FromHeader;
  if (carriedCount && record.nPoints == kNoOwnPointCount) {
    record.nPoints = *carriedCount;
    count = EMSASpectrum::PointCount::CarriedOver;
  }
  if (start == 0) note(path, "no SPECTRUM line; data read from the top of the file");
  const int read = record.readData(in, start, count);
  if (read < record.nPoints)
    note(path, std::to_string(read) + " values read, " + std::to_string(record.nPoints - read) +
                   " repeated");
  record.close(in);
  return true;
}

// A number as short as it reads back, whatever the C locale's decimal mark.
std::string shortest(double x) {
  char text[32];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, x);
  return std::string(text, written.ptr);
}

std::string quoted(const std::string &text) { return text.empty() ? "none" : "\"" + text + "\""; }

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// How a later file's point count, data layout and calibration depart from
// the first file's, item by item; empty when they agree.
std::vector<std::string> departures(const EMSASpectrum &file, const EMSASpectrum &first) {
  std::vector<std::string> parts;
  if (file.nPoints != first.nPoints)
    parts.push_back(std::to_string(file.nPoints) + " points, not " + std::to_string(first.nPoints));
  if (file.isXY != first.isXY) {
    parts.push_back(file.isXY ? "XY, not Y" : "Y, not XY");
  } else if (!file.isXY && file.nColumns != first.nColumns) {
    parts.push_back(std::to_string(file.nColumns) + " columns, not " +
                    std::to_string(first.nColumns));
  }
  if (!same(file.xPerChannel, first.xPerChannel))
    parts.push_back("XPERCHAN " + shortest(file.xPerChannel) + ", not " +
                    shortest(first.xPerChannel));
  if (!same(file.offset, first.offset))
    parts.push_back("OFFSET " + shortest(file.offset) + ", not " + shortest(first.offset));
  if (file.xUnits != first.xUnits)
    parts.push_back("XUNITS " + quoted(file.xUnits) + ", not " + quoted(first.xUnits));
  if (file.yUnits != first.yUnits)
    parts.push_back("YUNITS " + quoted(file.yUnits) + ", not " + quoted(first.yUnits));
  return parts;
}

// Row `row` of a profile `width` values wide: the values, cut or padded
// with 0 to the width.
void copyRow(double *profile, std::int64_t row, std::int32_t width, const Array1D<double> &data) {
  double *out = profile + row * width;
  const std::int32_t copied = std::min(data.size(), width);
  std::copy(data.begin(), data.begin() + copied, out);
  std::fill(out + copied, out + width, 0.0);
}

// A later file's row, read by its own header over what the first file said,
// with a results line naming what differs from the first file. A file that
// cannot be opened repeats the row before it.
void readRow(double *profile, std::int64_t row, std::int32_t width, const EMSASpectrum &first,
             const EMSASpectrum &header, const std::string &path, std::ifstream &in) {
  EMSASpectrum record = header;
  if (!readFile(record, path, in, first.nPoints)) {
    std::copy(profile + (row - 1) * width, profile + row * width, profile + row * width);
    return;
  }
  copyRow(profile, row, width, record.data);
  std::vector<std::string> parts = departures(record, first);
  if (record.nPoints > width) parts.push_back("row cut");
  if (record.nPoints < width) parts.push_back("row padded with 0");
  if (parts.empty()) return;
  std::string what = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) what += "; " + parts[i];
  note(path, what);
}

}  // namespace

host::ImageRef EMSAtoDM(DMHostString *pathString) {
  host::ImageRef spectrum;
  host::ErrorGuard([&] {
    const std::string path = host::StringText(pathString);
    const std::string name = imageName(path);

    EMSASpectrum record;
    std::ifstream in;
    readFile(record, path, in);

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
    readFile(firstRecord, fileName(first), in);

    const std::int32_t width = firstRecord.nPoints;
    profile =
        host::CreateReal2DImage(prefix, kBytesPerValue, width, static_cast<std::int32_t>(rows));
    host::ImageDataLock lock(profile);
    double *values = lock.real8();
    if (lock.count() != std::int64_t{width} * rows)
      throw std::logic_error("line profile image does not hold width x height values");

    copyRow(values, 0, width, firstRecord.data);
    // Every later file starts from the first file's header, without its
    // values: what a header leaves out is what the first file said.
    EMSASpectrum header = firstRecord;
    header.data = Array1D<double>();
    for (std::int64_t row = 1; row < rows; ++row)
      readRow(values, row, width, firstRecord, header, fileName(first + row), in);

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
