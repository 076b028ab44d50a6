// The record: derived values, copying, and file handling.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/emsa/EMSATestSupport.hpp"

namespace quellix::emsa {
namespace {

using test::keywordLine;
using test::spectrumLine;

TEST(EMSARecord, FreshRecordShowsTheUnsetMarkers) {
  const EMSASpectrum record;
  EXPECT_EQ(record.dateString(), "0/-1/-1");
  EXPECT_EQ(record.startTimeString(), "-1:-1:-1 AM");
  EXPECT_EQ(record.windowType, WindowType::Aluminium);
  EXPECT_EQ(record.data.size(), 0);
  EXPECT_EQ(record.detectorType(), "");
  EXPECT_EQ(record.operationMode(), "");
  EXPECT_EQ(record.imagingMode(), "IMG");
  EXPECT_EQ(record.illuminationMode(), "TEM");
}

TEST(EMSARecord, DateString) {
  EMSASpectrum record;
  record.day = 5;
  record.month = 0;
  record.year = 2006;
  EXPECT_EQ(record.dateString(), "1/5/2006");
}

TEST(EMSARecord, TwelveHourClock) {
  struct {
    int hour, minute, second;
    const char *expected;
  } cases[] = {
      {0, 5, 9, "0:5:9 AM"},    {9, 5, 7, "9:5:7 AM"},    {11, 59, 59, "11:59:59 AM"},
      {12, 30, 0, "0:30:0 PM"}, {13, 7, 45, "1:7:45 PM"}, {23, 14, 50, "11:14:50 PM"},
      {24, 0, 15, "0:0:15 AM"}, {25, 1, 2, "13:1:2 PM"},
  };
  for (const auto &c : cases) {
    EMSASpectrum record;
    record.hour = c.hour;
    record.minute = c.minute;
    record.second = c.second;
    EXPECT_EQ(record.startTimeString(), c.expected) << c.hour;
  }
}

TEST(EMSARecord, EndTimeAddsTheAcquisitionDuration) {
  struct {
    SignalType signal;
    const char *time;
    double realTime, elsTime;
    const char *expected;
  } cases[] = {
      {SignalType::EDS, "23:59:30", 45, 0, "0:0:15 AM"},
      {SignalType::EDS, "11:59:30", 45, 0, "0:0:15 PM"},
      {SignalType::EDS, "10:20:30", 3600 + 120 + 5.9, 0, "11:22:35 AM"},
      {SignalType::EDS, "10:20:30", 0, 999, "10:20:30 AM"},  // elsTime is for ELS
      {SignalType::ELS, "10:20:30", 999, 90, "10:22:0 AM"},
      {SignalType::None, "10:20:30", 999, 999, "10:20:30 AM"},
      {SignalType::EDS, "10:20:30", -50, 0, "10:20:30 AM"},  // not positive: nothing added
      {SignalType::EDS, "23:00:00", 7200, 0, "13:0:0 PM"},   // not wrapped into the next day
      {SignalType::EDS, "00:00:00", 1e300, 0, "277777777765:46:40 PM"},  // clamped to 1e15 s
  };
  for (const auto &c : cases) {
    EMSASpectrum record;
    record.signalType = c.signal;
    record.parseTime(c.time);
    record.realTime = c.realTime;
    record.elsTime = c.elsTime;
    EXPECT_EQ(record.endTimeString(), c.expected) << c.time << " + " << c.realTime;
  }
}

TEST(EMSARecord, EnergyRangeAndCountRate) {
  EMSASpectrum record;
  record.nPoints = 2048;
  record.xPerChannel = 0.01;
  EXPECT_EQ(record.energyRange(), 20.0);
  record.chOffset = -20;
  record.nPoints = 80;
  EXPECT_EQ(record.energyRange(), 1.0);
  record.chOffset = 100;
  EXPECT_EQ(record.energyRange(), 0.0);  // -0.2 truncated toward zero

  EXPECT_TRUE(std::isnan(record.countRate()));  // 0 / 0
  record.data = numeric::Array1D<double>(4, 2.5);
  record.liveTime = 2;
  EXPECT_EQ(record.countRate(), 5.0);
  record.liveTime = 0;
  EXPECT_TRUE(std::isinf(record.countRate()));
}

TEST(EMSARecord, ModeTexts) {
  struct {
    OperatingMode mode;
    const char *imaging, *illumination, *operation;
  } cases[] = {
      {OperatingMode::None, "IMG", "TEM", ""},
      {OperatingMode::Image, "IMG", "TEM", "IMAGE"},
      {OperatingMode::Diffraction, "DIFF", "TEM", "DIFFR"},
      {OperatingMode::ScanningImage, "IMG", "STEM", "SCIMG"},
      {OperatingMode::ScanningDiffraction, "DIFF", "STEM", "SCDIF"},
  };
  for (const auto &c : cases) {
    EMSASpectrum record;
    record.opMode = c.mode;
    EXPECT_EQ(record.imagingMode(), c.imaging) << c.operation;
    EXPECT_EQ(record.illuminationMode(), c.illumination) << c.operation;
    EXPECT_EQ(record.operationMode(), c.operation);
  }
}

TEST(EMSARecord, DetectorTypeFollowsTheSignalType) {
  struct {
    const char *signalAndDetector;
    const char *expected;
  } cases[] = {
      {"EDS:SILI", "SIUTW"},
      {"EDS:SIBEW", "SIBEW"},
      {"EDS:SIWLS", "SIWLS"},
      {"EDS:GEBEW", "GEBEW"},
      {"EDS:GEUTW", "GEUTW"},
      {"EDS:GEWLS", "GEWLS"},
      {"EDS:", ""},
      {"ELS:PARALL", "PARALL"},
      {"ELS:SERIAL", "SERIAL"},
      {"ELS:", ""},
      {"EDS_TEM:SIBEW", "SIBEW"},
      {"EDS_SEM:SILI", "SIUTW"},
      {"EELS:SERIAL", "SERIAL"},
      {"XRF:SIBEW", ""},
      {"CLS:SERIAL", ""},
  };
  for (const auto &c : cases) {
    const std::string pair = c.signalAndDetector;
    const std::string signal = pair.substr(0, pair.find(':'));
    const std::string detector = pair.substr(pair.find(':') + 1);
    const auto result =
        test::readHeaderOf(keywordLine("SIGNALTYPE", signal) + keywordLine("EDSDET", detector) +
                           keywordLine("ELSDET", detector) + spectrumLine);
    EXPECT_EQ(result.record.detectorType(), c.expected) << pair;
  }
}

TEST(EMSARecord, WindowThicknessOfTheChosenWindow) {
  const auto beryllium = test::readHeaderOf(keywordLine("TBEWIND", "0.0008") +
                                            keywordLine("TALWIND", "0.001") + spectrumLine);
  EXPECT_EQ(beryllium.record.windowThickness(), 0.0008);
  const auto none = test::readHeaderOf(keywordLine("TAUWIND", "0.5") + spectrumLine);
  EXPECT_EQ(none.record.windowThickness(), 0.0);
  const auto diamond = test::readHeaderOf(keywordLine("TDIWIND", "0.3") + spectrumLine);
  EXPECT_EQ(diamond.record.windowThickness(), 0.3);
}

TEST(EMSARecord, CopyIsIndependentOfItsSource) {
  const auto source = test::readText(keywordLine("TITLE", "first") + keywordLine("COMMENT", "c1") +
                                     keywordLine("NPOINTS", "3") + keywordLine("NCOLUMNS", "1") +
                                     spectrumLine + "1\n2\n3\n");
  EMSASpectrum copy;
  copy.data = numeric::Array1D<double>(7, 0.0);
  copy.comments = {"old"};
  copy = source.record;
  EXPECT_EQ(copy.title, "first");
  EXPECT_EQ(copy.nPoints, 3);
  EXPECT_EQ(copy.comments, std::vector<std::string>{"c1"});
  EXPECT_EQ(test::valuesOf(copy), (std::vector<double>{1, 2, 3}));
  EXPECT_NE(copy.data.begin(), source.record.data.begin());

  copy.data[0] = 99;
  copy.comments.push_back("c2");
  EXPECT_EQ(source.record.data[0], 1);
  EXPECT_EQ(source.record.comments.size(), 1u);
}

TEST(EMSARecord, OpenAndClose) {
  test::TempFile file(keywordLine("NPOINTS", "1") + spectrumLine);
  EMSASpectrum record;
  std::ifstream in;
  EXPECT_FALSE(record.open(file.path() + ".missing", in));
  EXPECT_TRUE(in.good());

  ASSERT_TRUE(record.open(file.path(), in));
  EXPECT_TRUE(in.good());
  EXPECT_EQ(in.tellg(), 0);
  EXPECT_FALSE(record.open(file.path(), in));  // already open
  EXPECT_TRUE(in.good());
  EXPECT_TRUE(in.is_open());

  record.close(in);
  EXPECT_FALSE(in.is_open());
  EXPECT_TRUE(record.open(file.path(), in));  // the stream is free again
  record.close(in);
}

TEST(EMSARecord, SecondFileKeepsWhatItsHeaderDoesNotMention) {
  test::TempFile first(keywordLine("TITLE", "one") + keywordLine("OWNER", "me") +
                       keywordLine("COMMENT", "a") + keywordLine("NPOINTS", "2") +
                       keywordLine("NCOLUMNS", "1") + spectrumLine + "1\n2\n");
  test::TempFile second(keywordLine("TITLE", "two") + keywordLine("COMMENT", "b") + spectrumLine +
                        "3\n4\n");
  EMSASpectrum record;
  std::ifstream in;
  for (const auto *file : {&first, &second}) {
    ASSERT_TRUE(record.open(file->path(), in));
    record.readData(in, record.readHeader(in));
    record.close(in);
  }
  EXPECT_EQ(record.title, "two");
  EXPECT_EQ(record.owner, "me");
  EXPECT_EQ(record.comments, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(test::valuesOf(record), (std::vector<double>{3, 4}));
}

TEST(EMSARecord, ALaterFileWithoutALayoutIsReadWithTheFirstFilesLayout) {
  test::TempFile first(keywordLine("NPOINTS", "4") + keywordLine("NCOLUMNS", "2") + spectrumLine +
                       "1,2\n3,4\n");
  // No point count or layout of its own: read as the first.
  test::TempFile later("#SPECTRUM\n5,6\n7,8\n");
  const auto firstRecord = test::readPath(first.path());
  EMSASpectrum working;
  working = firstRecord.record;
  std::ifstream in;
  ASSERT_TRUE(working.open(later.path(), in));
  working.readData(in, working.readHeader(in));
  working.close(in);
  EXPECT_EQ(test::valuesOf(working), (std::vector<double>{5, 6, 7, 8}));
  EXPECT_EQ(test::valuesOf(firstRecord.record), (std::vector<double>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace quellix::emsa
