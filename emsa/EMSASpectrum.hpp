// The decoded content of one EMSA/MAS spectral data file: header values as
// numbers, enumerations and strings, and the Y values of the spectrum.
#pragma once

#include <cstddef>
#include <fstream>
#include <functional>
#include <iostream>
#include <istream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "numeric/Array.hpp"

namespace quellix::emsa {

// The values are written into the host's tags as numbers: keep them.
enum class SignalType { None = 0, EDS = 1, ELS = 2, CLS = 3 };
enum class OperatingMode {
  None = 0,
  Image = 1,
  Diffraction = 2,
  ScanningImage = 3,
  ScanningDiffraction = 4
};
enum class ElsDetector { None = 0, Parallel = 1, Serial = 2 };
enum class EdsDetector {
  None = 0,
  SiBeW = 1,
  SiUTW = 2,
  SiWLS = 3,
  GeBeW = 4,
  GeUTW = 5,
  GeWLS = 6
};
enum class WindowType {
  Beryllium = 0,
  Aluminium = 1,
  Pyrolene = 2,
  BoronNitride = 3,
  Diamond = 4,
  Hydrocarbon = 5
};

// A file the reader refuses: the message names the file and the keyword.
class EMSAError : public std::runtime_error {
 public:
  explicit EMSAError(const std::string &message) : std::runtime_error(message) {}
};

// An allocation of the data reader that failed: still a bad_alloc, its text
// naming the file. Made without allocating.
class EMSAOutOfMemory : public std::bad_alloc {
 public:
  explicit EMSAOutOfMemory(const std::string &sourceName) noexcept;
  const char *what() const noexcept override { return message; }

 private:
  char message[256];
};

// How the data section is read. Pieces of whole lines are parsed on up to
// `threads` threads; the values come out the same for any thread count and
// any sizes.
struct DataReading {
  int threads = 1;
  // Text read at once: bounds the reader's memory whatever the file's size.
  std::size_t batchBytes = std::size_t{1} << 23;
  // Below this a piece costs more to hand to a thread than it saves.
  std::size_t minPieceBytes = std::size_t{1} << 16;
  // How many pieces a batch takes per thread at most; 0: one on a single
  // thread, eight a thread on several, so that a thread that shares its
  // core with another takes fewer of them.
  std::size_t piecesPerThread = 0;
  // For tests of the reader's faults and memory: called with a piece's
  // index in file order and the bytes it asks for, as the piece reserves
  // its text buffer before its text is read and whenever the buffer
  // grows. A hook that throws acts as that allocation failing.
  std::function<void(std::size_t piece, std::size_t bytes)> reserving{};
};

class EMSASpectrum {
 public:
  EMSASpectrum() = default;
  EMSASpectrum(const EMSASpectrum &) = default;
  EMSASpectrum &operator=(const EMSASpectrum &) = default;
  EMSASpectrum(EMSASpectrum &&) = default;
  EMSASpectrum &operator=(EMSASpectrum &&) = default;
  ~EMSASpectrum() = default;

  // Where nPoints came from when the data are read: a count that this
  // file's header did not give is not held against the file's size.
  enum class PointCount { FromHeader, CarriedOver };

  // Reading, in this order for one file. The stream belongs to the caller.
  // open() refuses what is not a regular file before opening it; after a
  // false, openFailure() says why. readData() returns how many values the
  // file gave; the others of nPoints repeat the last one.
  bool open(std::string fileName, std::ifstream &in);
  const std::string &openFailure() const { return openFailureReason; }
  int readHeader(std::istream &in);
  int findSpectrumStart(std::istream &in);
  int readData(std::istream &in, int position, PointCount count = PointCount::FromHeader,
               const DataReading &how = DataReading());
  // As readData, with the values as floats into the nPoints that
  // `allocate(nPoints)` gives once the layout is found sound; data is left
  // empty and valueSum holds their sum as doubles for countRate().
  // `allocate` runs on the calling thread, before any value is read, while
  // other threads may make the reader's buffers ready.
  int readDataInto(std::istream &in, int position, PointCount count, const DataReading &how,
                   const std::function<float *(int)> &allocate);
  void close(std::ifstream &in);

  // Derived values.
  double windowThickness() const;
  double countRate() const;
  double energyRange() const;
  std::string imagingMode() const;
  std::string illuminationMode() const;
  std::string operationMode() const;
  std::string detectorType() const;
  std::string dateString() const;
  std::string startTimeString() const;
  std::string endTimeString() const;

  // Steps of the header reader.
  static void splitLine(std::string line, std::string &keyword, std::string &unit,
                        std::string &value);
  // The longest numeric prefix after leading white space, as formatted
  // extraction reads it (toDouble also takes an exponent written after
  // blanks); previous when the text holds none (or, for toInt, one outside
  // the int range).
  static int toInt(std::string_view text, int previous);
  static double toDouble(std::string_view text, double previous);
  static void toUpper(std::string &text);
  void parseDate(std::string value);
  void parseTime(std::string value);
  void deriveWindowType();
  void normaliseXUnits();

  std::string title;
  int second = -1;
  int minute = -1;
  int hour = -1;
  int day = -1;
  int month = -1;  // 0 is January
  int year = -1;
  std::string owner;
  int nPoints = 0;
  int nColumns = 0;
  bool isXY = false;
  std::string xUnits;
  std::string yUnits;
  double xPerChannel = 0.0;
  double offset = 0.0;
  SignalType signalType = SignalType::None;
  // Written as EELS: an axis in eV whatever its step, never taken for keV.
  bool signalTypeEELS = false;
  std::string xLabel;
  std::string yLabel;
  int chOffset = 0;
  std::vector<std::string> comments;
  OperatingMode opMode = OperatingMode::None;
  double beamKV = 0.0;        // kV
  double emission = 0.0;      // uA
  double probeCurrent = 0.0;  // nA
  double beamDiameter = 0.0;
  double magCam = 0.0;
  double convAngle = 0.0;
  double thickness = 0.0;
  double xTilt = 0.0;
  double yTilt = 0.0;
  double xPosition = 0.0;
  double yPosition = 0.0;
  double zPosition = 0.0;
  ElsDetector elsDetector = ElsDetector::None;
  double elsTime = 0.0;
  double collAngle = 0.0;
  EdsDetector edsDetector = EdsDetector::None;
  double elevAngle = 0.0;
  // HyperSpy's FWHMMNKA: the detector's FWHM at Mn Ka, eV.
  double fwhmMnKa = 0.0;
  double azimAngle = 0.0;
  double solidAngle = 0.0;
  double liveTime = 0.0;
  double realTime = 0.0;
  double deadLayer = 0.0;
  double activeLayer = 0.0;
  double auWindow = 0.0;
  double beWindow = 0.0;
  double alWindow = 0.0;
  double pyWindow = 0.0;
  double bnWindow = 0.0;
  double diWindow = 0.0;
  double hcWindow = 0.0;
  // What a file without window thicknesses gets; set again by every header read.
  WindowType windowType = WindowType::Aluminium;
  numeric::Array1D<double> data;
  // The sum of the values in file order when they went elsewhere than data.
  std::optional<double> valueSum;
  // Where the multi-column layout writes its nPerfectLine line.
  std::ostream *diagnostics = &std::cout;

 private:
  void decodeKeyword(const std::string &keyword, const std::string &unit, const std::string &value);
  void decodeChannelOffset(const std::string &value);
  void checkDataLayout(std::istream &in, PointCount count) const;
  template <typename T>
  int readValues(std::istream &in, int position, const DataReading &how,
                 const std::function<T *()> &block);
  std::string describeSource() const;

  // Last file opened through open(), to name it in error messages.
  std::string sourceName;
  std::string openFailureReason;
};

}  // namespace quellix::emsa
