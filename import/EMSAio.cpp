#include "import/EMSAio.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "emsa/EMSASpectrum.hpp"
#include "host/ErrorGuard.hpp"
#include "import/TagTree.hpp"
#include "parallel/Runner.hpp"

namespace quellix::import {

namespace {

#if defined(_WIN32)
constexpr char kFolderSeparator = '\\';
#else
constexpr char kFolderSeparator = '/';
#endif

constexpr std::int32_t kBytesPerValue = 4;

// The file's name without folder and without its last extension; both
// separators count, so Windows paths name images the same way everywhere.
std::string imageName(const std::string &path) {
  const std::size_t separator = path.find_last_of("\\/");
  std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

// When a file's results lines and diagnostic reach the host: at once, on
// the script thread, or kept by a worker until the script thread writes
// them in file order.
enum class Delivery { AtOnce, InFileOrder };

// The results lines and the reader's diagnostic of one file, in the order
// they came.
class FileLog {
 public:
  explicit FileLog(Delivery delivery) : live_(delivery == Delivery::AtOnce) {}

  void result(std::string text) {
    if (live_) {
      host::Result(text);
    } else {
      events_.push_back({Event::Result, std::move(text)});
    }
  }
  void note(const std::string &path, const std::string &what) {
    result("NOTE : " + path + ": " + what + "\n");
  }
  std::ostream &diagnostics() { return live_ ? std::cout : pending_; }
  // What the reader wrote takes its place among the results lines.
  void endDiagnostics() {
    if (live_ || pending_.tellp() <= 0) return;
    events_.push_back({Event::Diagnostic, pending_.str()});
    pending_.str("");
  }
  void replay() {
    for (const Event &event : events_) {
      if (event.kind == Event::Diagnostic) {
        std::cout << event.text;
      } else {
        host::Result(event.text);
      }
    }
    events_.clear();
  }

 private:
  struct Event {
    enum Kind { Result, Diagnostic } kind;
    std::string text;
  };
  bool live_;
  std::vector<Event> events_;
  std::ostringstream pending_;
};

// nPoints of a record about to read a later file of a series: still there
// after the header, it says the header gave no count of its own.
constexpr int kNoOwnPointCount = std::numeric_limits<int>::min();

// Opens `path` on the record and reads it with `readData(record, in,
// start, count)`, with the results lines the user needs: why a file cannot
// be opened (the record then stays as it was), a missing SPECTRUM line,
// values repeated where the file ran short. With `carriedCount`, a header
// without a count of its own is read with that one.
template <typename ReadData>
bool readFile(emsa::EMSASpectrum &record, const std::string &path, std::ifstream &in, FileLog &log,
              std::optional<int> carriedCount, const ReadData &readData) {
  if (!record.open(path, in)) {
    log.result("FAIL : Unable to open " + path + "!\n");
    log.note(path, record.openFailure());
    return false;
  }
  if (carriedCount) record.nPoints = kNoOwnPointCount;
  const int start = record.readHeader(in);
  emsa::EMSASpectrum::PointCount count = emsa::EMSASpectrum::PointCount::FromHeader;
  if (carriedCount && record.nPoints == kNoOwnPointCount) {
    record.nPoints = *carriedCount;
    count = emsa::EMSASpectrum::PointCount::CarriedOver;
  }
  if (start == 0) log.note(path, "no SPECTRUM line; data read from the top of the file");
  record.diagnostics = &log.diagnostics();
  int read = 0;
  try {
    read = readData(record, in, start, count);
  } catch (...) {
    log.endDiagnostics();
    throw;
  }
  log.endDiagnostics();
  if (read < record.nPoints)
    log.note(path, std::to_string(read) + " values read, " + std::to_string(record.nPoints - read) +
                       " repeated");
  record.close(in);
  return true;
}

// Reads the values into the record's own array.
auto intoRecord(const emsa::DataReading &how) {
  return [how](emsa::EMSASpectrum &record, std::istream &in, int start,
               emsa::EMSASpectrum::PointCount count) {
    return record.readData(in, start, count, how);
  };
}

// The locked values of a 4-byte image of `count` values.
float *real4(const host::ImageDataLock &lock, std::int64_t count) {
  const host::LockedData locked = lock.view();
  if (locked.dataType != host::ImageData::REAL4_DATA || locked.count != count)
    throw std::logic_error("the image does not hold the 4-byte values it was made with");
  return locked.real4();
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
std::vector<std::string> departures(const emsa::EMSASpectrum &file,
                                    const emsa::EMSASpectrum &first) {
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
void copyRow(float *profile, std::int64_t row, std::int32_t width,
             const numeric::Array1D<double> &data) {
  float *out = profile + row * width;
  const std::int32_t copied = std::min(data.size(), width);
  std::transform(data.begin(), data.begin() + copied, out,
                 [](double y) { return static_cast<float>(y); });
  std::fill(out + copied, out + width, 0.0f);
}

// A later file's row, read by its own header over what the first file said,
// with a results line naming what differs from the first file. False when
// the file cannot be opened: the row is then left for the caller.
bool readRow(float *profile, std::int64_t row, std::int32_t width, const emsa::EMSASpectrum &first,
             const emsa::EMSASpectrum &header, const std::string &path, FileLog &log) {
  emsa::EMSASpectrum record = header;
  std::ifstream in;
  if (!readFile(record, path, in, log, first.nPoints, intoRecord(emsa::DataReading())))
    return false;
  copyRow(profile, row, width, record.data);
  std::vector<std::string> parts = departures(record, first);
  if (record.nPoints > width) parts.push_back("row cut");
  if (record.nPoints < width) parts.push_back("row padded with 0");
  if (parts.empty()) return true;
  std::string what = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) what += "; " + parts[i];
  log.note(path, what);
  return true;
}

// How many files per thread a series is read ahead of the script thread,
// which writes the results lines: enough to keep the threads busy, few
// enough to keep those lines coming and bound what waits for them.
constexpr std::int64_t kFilesPerThread = 16;

struct RowRead {
  FileLog log{Delivery::InFileOrder};
  bool opened = false;
  std::exception_ptr failure;
};

// The file numbers of a series: first..last, into one image.
std::int64_t seriesRows(std::int32_t first, std::int32_t last) {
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
  return rows;
}

// The rows after the first of a profile `width` values wide, file by file
// (`fileName(row)`), each read on some thread into its own row, at most a
// window of files ahead of this thread, which settles them in file order:
// it writes every results line, repeats the row before for a file that
// cannot be opened, and reads files itself while the next in order is not
// ready. A file that fails ends the series: the rows after it stay 0.
template <typename FileName>
void readLaterRows(float *values, std::int64_t rows, std::int32_t width,
                   const emsa::EMSASpectrum &firstRecord, const FileName &fileName, int threads) {
  if (rows <= 1) return;
  // Every later file starts from the first file's header, without its
  // values: what a header leaves out is what the first file said.
  emsa::EMSASpectrum header = firstRecord;
  header.data = numeric::Array1D<double>();
  const std::size_t later = static_cast<std::size_t>(rows - 1);
  const std::size_t window =
      static_cast<std::size_t>(std::min<std::int64_t>(kFilesPerThread * threads, rows - 1));
  std::vector<RowRead> reads(window);
  std::int64_t failedRow = rows;
  parallel::Steps steps;
  steps.work = [&](std::size_t i) {
    const std::int64_t row = static_cast<std::int64_t>(i) + 1;
    RowRead &read = reads[i % window];
    try {
      read.opened = readRow(values, row, width, firstRecord, header, fileName(row), read.log);
    } catch (...) {
      read.failure = std::current_exception();
    }
  };
  steps.settle = [&](std::size_t i) {
    const std::int64_t row = static_cast<std::int64_t>(i) + 1;
    RowRead read = std::move(reads[i % window]);
    reads[i % window] = RowRead();
    read.log.replay();
    if (read.failure) {
      failedRow = row;
      std::rethrow_exception(read.failure);
    }
    if (!read.opened)
      std::copy(values + (row - 1) * width, values + row * width, values + row * width);
  };
  try {
    parallel::runInOrder(later, threads, window, steps);
  } catch (...) {
    if (failedRow < rows) std::fill(values + (failedRow + 1) * width, values + rows * width, 0.0f);
    throw;
  }
}

// The profile's axes (the energy of the first file, the positions by
// `step` in `unit`), intensity unit and tags.
void describeProfile(const host::ImageRef &profile, const emsa::EMSASpectrum &firstRecord,
                     double step, const std::string &unit) {
  host::ImageSetDimensionCalibration(profile, 0, static_cast<float>(firstRecord.offset),
                                     static_cast<float>(firstRecord.xPerChannel),
                                     firstRecord.xUnits, 0);
  host::ImageSetDimensionCalibration(profile, 1, 0.0f, static_cast<float>(step), unit, 0);
  host::ImageSetIntensityUnitString(profile, firstRecord.yUnits);
  writeLineProfileTags(profile, firstRecord);
}

}  // namespace

host::ImageRef EMSAtoDM(DMHostString *pathString) {
  host::ImageRef spectrum;
  host::errorGuard([&] {
    const std::string path = host::StringGetText(pathString);
    const std::string name = imageName(path);
    const emsa::DataReading how{host::GetWorkerThreadCount()};

    // The values go straight into the image; a failed read gives none.
    host::ImageRef image;
    host::ImageDataLock lock;
    emsa::EMSASpectrum record;
    std::ifstream in;
    FileLog log(Delivery::AtOnce);
    readFile(record, path, in, log, std::nullopt,
             [&](emsa::EMSASpectrum &r, std::istream &s, int start,
                 emsa::EMSASpectrum::PointCount count) {
               return r.readDataInto(s, start, count, how, [&](int n) {
                 image = host::CreateReal1DImage(name, kBytesPerValue, n);
                 lock.lock(image);
                 return real4(lock, n);
               });
             });
    if (!image) {
      image = host::CreateReal1DImage(name, kBytesPerValue, record.nPoints);
      lock.lock(image);
    }
    host::ImageSetDimensionCalibration(image, 0, static_cast<float>(record.offset),
                                       static_cast<float>(record.xPerChannel), record.xUnits, 0);
    host::ImageSetIntensityUnitString(image, record.yUnits);
    writeSpectrumTags(image, record);
    host::ImageDataChanged(image);
    lock.unlock();
    spectrum = std::move(image);
  });
  return spectrum;
}

host::ImageRef EMSAstoDMLP(DMHostString *folderString, DMHostString *prefixString,
                           DMHostString *extensionString, std::int32_t first, std::int32_t last,
                           double step, DMHostString *unitString) {
  host::ImageRef profile;
  host::errorGuard([&] {
    const std::string folder = host::StringGetText(folderString);
    const std::string prefix = host::StringGetText(prefixString);
    const std::string extension = host::StringGetText(extensionString);
    const std::string unit = host::StringGetText(unitString);
    const std::int64_t rows = seriesRows(first, last);
    const std::string base = folder + kFolderSeparator + prefix;
    auto fileName = [&](std::int64_t row) {
      return base + std::to_string(first + row) + "." + extension;
    };

    // The first file sets the width and what later headers leave out.
    const int threads = host::GetWorkerThreadCount();
    emsa::EMSASpectrum firstRecord;
    std::ifstream in;
    FileLog log(Delivery::AtOnce);
    readFile(firstRecord, fileName(0), in, log, std::nullopt,
             intoRecord(emsa::DataReading{threads}));

    const std::int32_t width = firstRecord.nPoints;
    profile =
        host::CreateReal2DImage(prefix, kBytesPerValue, width, static_cast<std::int32_t>(rows));
    host::ImageDataLock lock(profile);
    float *values = real4(lock, std::int64_t{width} * rows);
    copyRow(values, 0, width, firstRecord.data);
    readLaterRows(values, rows, width, firstRecord, fileName, threads);

    describeProfile(profile, firstRecord, step, unit);
    host::ImageDataChanged(profile);
    lock.unlock();
  });
  return profile;
}

}  // namespace quellix::import
