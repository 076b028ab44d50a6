#include <algorithm>
#include <cstdint>
#include <string>

#include "standalone/ImageFiles.hpp"
#include "standalone/ImageText.hpp"
#include "standalone/NumberText.hpp"

namespace quellix::standalone {

namespace {

// The CSV text of a real, as the writers' value text takes it.
struct CsvReal {
  template <typename Real>
  char *operator()(char *out, Real x) const {
    return csvRealText(out, x);
  }
};

std::string csvCell(const std::string &text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string withUnit(const std::string &label, const std::string &unit) {
  return unit.empty() ? label : label + " (" + unit + ")";
}

// The dimensions' sizes and the count of values they need; overflow when

}  // namespace

void writeCsvImage(const Image &image, const ByteSink &sink, int threads) {
  const Dimension &axis = image.dimensions.at(0);
  const std::int64_t channels = axis.size;
  const std::int64_t rows = image.count() / channels;
  TextOut out(sink);
  std::string &t = out.text();
  t += csvCell(withUnit("energy", axis.unit));
  for (std::int64_t row = 0; row < rows; ++row) {
    t += ',';
    t += csvCell(rows == 1 ? withUnit("value", image.intensityUnit) : "row " + std::to_string(row));
    out.spill();
  }
  t += '\n';
  // A line a unit: its energy, then the value of every row.
  const std::int64_t linesPerChunk = std::max<std::int64_t>(1, kValuesPerChunk / (rows + 1));
  writeInOrder(out, channels, linesPerChunk, threads, [&](NumberRun &run, std::int64_t i) {
    const double energy =
        static_cast<double>(axis.origin) + static_cast<double>(i) * static_cast<double>(axis.scale);
    run.wrote(csvRealText(run.room(), static_cast<float>(energy)));
    for (std::int64_t row = 0; row < rows; ++row) {
      char *p = run.room();
      *p++ = ',';
      run.wrote(valueText(p, image, row * channels + i, CsvReal{}));
    }
    char *p = run.room();
    *p++ = '\n';
    run.wrote(p);
  });
  out.flush();
}

void writeCsvImage(const Image &image, std::ostream &out, int threads) {
  writeCsvImage(image, streamSink(out), threads);
}

}  // namespace quellix::standalone
