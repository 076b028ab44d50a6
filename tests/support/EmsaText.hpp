// The text of an EMSA/MAS spectrum file in the standard layout, for tests
// and benchmarks that need a well-formed file and say only what differs.
#pragma once

#include <cstdint>
#include <string>

namespace quellix::testing {

inline constexpr const char *kEndOfData = "#ENDOFDATA   : \n";

struct EmsaText {
  std::string title = "test";
  std::string date;  // #DATE, written when not empty
  std::string time;  // #TIME, written when not empty
  std::uint64_t points = 0;
  int columns = 1;
  std::string xUnits = "eV";
  std::string yUnits = "counts";
  // As the file writes them, so that a test can write any spelling.
  std::string xPerChannel = "10.0";
  std::string offset = "-200.0";
  std::string signalType = "EDS";
  // Further header lines, each with its line end, before the SPECTRUM line.
  std::string extraHeader;

  // The header up to and with the SPECTRUM line.
  std::string header() const {
    std::string text = "#FORMAT      : EMSA/MAS Spectral Data File\n#VERSION     : 1.0\n";
    text += "#TITLE       : " + title + "\n";
    if (!date.empty()) text += "#DATE        : " + date + "\n";
    if (!time.empty()) text += "#TIME        : " + time + "\n";
    text += "#NPOINTS     : " + std::to_string(points) + "\n";
    text += "#NCOLUMNS    : " + std::to_string(columns) + "\n";
    text += "#XUNITS      : " + xUnits + "\n";
    text += "#YUNITS      : " + yUnits + "\n";
    text += "#DATATYPE    : Y\n";
    text += "#XPERCHAN    : " + xPerChannel + "\n";
    text += "#OFFSET      : " + offset + "\n";
    text += "#SIGNALTYPE  : " + signalType + "\n";
    return text + extraHeader + "#SPECTRUM    : Spectral Data Starts Here\n";
  }

  // The whole file around `dataLines`, each of which ends in a line end.
  std::string file(const std::string &dataLines) const { return header() + dataLines + kEndOfData; }
};

}  // namespace quellix::testing
