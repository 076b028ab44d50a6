// The data-section reader: the Y values into the record's array.
#include <algorithm>
#include <cstdint>
#include <iostream>

#include "emsa/EMSASpectrum.hpp"
#include "emsa/LineReader.hpp"
#include "emsa/NumberScan.hpp"

namespace quellix {

namespace {

// Fills the value array in file order. An entry that cannot be read repeats
// the last value read in this call, 0 before the first.
class EntryWriter {
 public:
  explicit EntryWriter(Array1D<double> &data) : out(data.begin()), count(data.size()) {}

  bool full() const { return next == count; }
  std::int32_t remaining() const { return count - next; }
  std::int32_t read() const { return taken; }
  void put(double y) {
    last = y;
    out[next++] = y;
    ++taken;
  }
  void repeat() { out[next++] = last; }
  // The file has ended: the entries left all repeat the last value.
  void fillRest() {
    std::fill(out + next, out + count, last);
    next = count;
  }

 private:
  double *out;
  std::int32_t count;
  std::int32_t next = 0;
  std::int32_t taken = 0;  // entries read from the file, not repeated
  double last = 0.0;
};

EMSAError columnsRefused(int nColumns, const std::string &source) {
  return EMSAError("NCOLUMNS " + std::to_string(nColumns) + " in " + source +
                   ": a Y spectrum needs 1 or more values per line");
}

std::streamoff streamSize(std::istream &in) {
  in.clear();
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.clear();
  return size;
}

}  // namespace

int EMSASpectrum::readData(std::istream &in, int position, PointCount count) {
  checkDataLayout(in, count);
  data.resize(nPoints);
  if (isXY) return readXY(in, position);
  if (nColumns == 1) return readYSingle(in, position);
  return readYColumns(in, position);
}

int EMSASpectrum::readYColumns(std::istream &in, int position) {
  if (nColumns < 1) throw columnsRefused(nColumns, describeSource());
  const std::int32_t nPerfectLine = nPoints / nColumns;
  const std::int32_t nExtraMod = nPoints % nColumns;
  std::cout << "\nnPerfectLine: " << nPerfectLine << ", nExtraMod: " << nExtraMod;

  emsa::LineReader lines(in, position, emsa::LineReader::dataBlockSize);
  EntryWriter entries(data);
  std::string_view line;
  bool terminated = false;
  while (!entries.full() && lines.next(line, terminated)) {
    const char *p = line.data();
    const char *const end = p + line.size();
    const std::int32_t onLine = std::min<std::int32_t>(nColumns, entries.remaining());
    std::int32_t j = 0;
    for (; j < onLine; ++j) {
      double y = 0.0;
      const char *const after = emsa::scanDouble(p, end, y);
      // Like a string stream that failed, the line yields nothing more.
      if (after == nullptr) break;
      entries.put(y);
      p = emsa::skipSeparator(after, end);
    }
    for (; j < onLine; ++j) entries.repeat();
  }
  entries.fillRest();
  return entries.read();
}

int EMSASpectrum::readYSingle(std::istream &in, int position) {
  emsa::LineReader lines(in, position, emsa::LineReader::dataBlockSize);
  EntryWriter entries(data);
  std::string_view line;
  bool terminated = false;
  while (!entries.full() && lines.next(line, terminated)) {
    double y = 0.0;
    if (emsa::scanDouble(line.data(), line.data() + line.size(), y) != nullptr) {
      entries.put(y);
    } else {
      entries.repeat();
    }
  }
  entries.fillRest();
  return entries.read();
}

int EMSASpectrum::readXY(std::istream &in, int position) {
  emsa::LineReader lines(in, position, emsa::LineReader::dataBlockSize);
  EntryWriter entries(data);
  std::string_view line;
  bool terminated = false;
  while (!entries.full() && lines.next(line, terminated)) {
    const char *const end = line.data() + line.size();
    double x = 0.0;
    double y = 0.0;
    const char *p = emsa::scanDouble(line.data(), end, x);
    if (p != nullptr) p = emsa::scanDouble(emsa::skipSeparator(p, end), end, y);
    if (p != nullptr) {
      entries.put(y);
    } else {
      entries.repeat();
    }
  }
  entries.fillRest();
  return entries.read();
}

void EMSASpectrum::checkDataLayout(std::istream &in, PointCount count) const {
  if (!isXY && nColumns < 1) throw columnsRefused(nColumns, describeSource());
  if (nPoints < 0)
    throw EMSAError("NPOINTS " + std::to_string(nPoints) + " in " + describeSource() +
                    ": a point count cannot be negative");
  // A carried-over count was held against the file it came from, which
  // bounds the array as well.
  if (nPoints == 0 || count == PointCount::CarriedOver) return;
  // Every value takes at least one byte, so no file holds more values than
  // bytes; the array and the loops stay bounded by the file.
  const std::streamoff size = streamSize(in);
  if (size < 0)
    throw EMSAError("NPOINTS " + std::to_string(nPoints) + " in " + describeSource() +
                    ": the size of the input cannot be determined");
  if (nPoints > size)
    throw EMSAError("NPOINTS " + std::to_string(nPoints) + " in " + describeSource() +
                    " is more than its " + std::to_string(size) + " bytes can hold");
}

std::string EMSASpectrum::describeSource() const {
  return sourceName.empty() ? "the input stream" : "\"" + sourceName + "\"";
}

}  // namespace quellix
