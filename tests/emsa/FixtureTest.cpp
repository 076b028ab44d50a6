// Real EMSA/MAS files from several writers. The expected values were worked
// out from the files' text: point counts, calibration after normalisation,
// data values, and header fields that each file treats in its own way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>

#include "support/SharedFixtures.hpp"
#include "tests/emsa/EMSATestSupport.hpp"

namespace quellix::emsa {
namespace {

const std::string fixtureDir = QUELLIX_SHARED_DIR "/fixtures/emsa/";

class EMSAFixtureFile : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELLIX_NEEDS_SHARED_FIXTURES(std::filesystem::is_directory(fixtureDir), fixtureDir);
  }

  // Reads a file as the single-spectrum import does, which writes nothing to
  // standard output; keeps its bytes.
  void read(const std::string &name) {
    const std::string path = fixtureDir + name;
    std::ifstream raw(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(raw), std::istreambuf_iterator<char>());
    ::testing::internal::CaptureStdout();
    result = test::readPath(path);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "the reader writes nothing";
  }

  // The data section begins with this text.
  void expectDataStartsWith(const std::string &text) {
    ASSERT_GT(result.position, 0);
    EXPECT_EQ(bytes.substr(static_cast<std::size_t>(result.position), text.size()), text);
  }

  // The several-column layout's line counts, for the import's diagnostic line.
  void expectColumnLines(int nPerfectLine, int nExtraMod) const {
    ASSERT_TRUE(result.lines);
    EXPECT_EQ(result.lines->nPerfectLine, nPerfectLine);
    EXPECT_EQ(result.lines->nExtraMod, nExtraMod);
  }

  double sum() const { return std::accumulate(r().data.begin(), r().data.end(), 0.0); }
  const EMSASpectrum &r() const { return result.record; }
  double y(int i) const { return r().data[i]; }

  std::string bytes;
  test::ReadResult result;
};

TEST_F(EMSAFixtureFile, Table1ElsXY) {
  // NPOINTS 20 with 21 pairs: 20 read. ELS step 3.1 eV stays. DWELLTIME comes
  // before ELSDET and is ignored. XLABEL twice: the second wins.
  read("emmff_table1_els_xy.msa");
  expectDataStartsWith("520.13, 4066.0");
  ASSERT_EQ(r().data.size(), 20);
  EXPECT_TRUE(r().isXY);
  EXPECT_EQ(r().signalType, SignalType::ELS);
  EXPECT_DOUBLE_EQ(r().xPerChannel, 3.1);
  EXPECT_DOUBLE_EQ(r().offset, 520.13);
  EXPECT_EQ(r().xUnits, "eV");
  EXPECT_EQ(r().chOffset, -168);
  EXPECT_EQ(y(0), 4066);
  EXPECT_EQ(y(1), 3996);
  EXPECT_EQ(y(19), 4429);
  EXPECT_EQ(sum(), 99853);
  EXPECT_EQ(r().title, "NIO EELS OK SHELL ");
  EXPECT_EQ(r().xLabel, "Energy");
  EXPECT_EQ(r().yUnits, "Counts");
  EXPECT_EQ(r().beamKV, 120);
  EXPECT_EQ(r().emission, 5.5);
  EXPECT_EQ(r().probeCurrent, 12.345);
  EXPECT_EQ(r().convAngle, 1.5);
  EXPECT_EQ(r().collAngle, 3.4);
  EXPECT_EQ(r().thickness, 50);
  EXPECT_EQ(r().opMode, OperatingMode::Image);
  EXPECT_EQ(r().elsDetector, ElsDetector::Serial);
  EXPECT_EQ(r().elsTime, 0);
  EXPECT_EQ(r().detectorType(), "SERIAL");
  EXPECT_EQ(r().dateString(), "10/1/1991");
  EXPECT_EQ(r().startTimeString(), "0:0:0 PM");
  EXPECT_FALSE(result.lines) << "one column or XY: no line counts";
}

TEST_F(EMSAFixtureFile, Iso22029UnpaddedElsXY) {
  // Keywords not padded to column 13: all read through the first ':'.
  read("iso22029_2022_unpadded_els_xy.msa");
  expectDataStartsWith("520.13, 4066.0");
  ASSERT_EQ(r().data.size(), 21);
  EXPECT_TRUE(r().isXY);
  EXPECT_EQ(r().signalType, SignalType::ELS);
  EXPECT_DOUBLE_EQ(r().xPerChannel, 3.1);
  EXPECT_DOUBLE_EQ(r().offset, 520.13);
  EXPECT_EQ(r().xUnits, "Energy Loss (eV)");
  EXPECT_EQ(r().chOffset, -168);
  EXPECT_EQ(y(0), 4066);
  EXPECT_EQ(y(20), 4217);
  EXPECT_EQ(sum(), 104070);
  EXPECT_EQ(r().title, "NIO EELS OK SHELL");
  EXPECT_EQ(r().owner, "EMSA/MAS TASK FORCE");
  EXPECT_EQ(r().hour, 12);
  EXPECT_EQ(r().minute, 0);
  EXPECT_EQ(r().second, 0);
  EXPECT_EQ(r().dateString(), "10/1/1991");
  EXPECT_EQ(r().beamKV, 120);
  EXPECT_EQ(r().magCam, 100);
  EXPECT_EQ(r().opMode, OperatingMode::Image);
  EXPECT_EQ(r().elsDetector, ElsDetector::Serial);
  EXPECT_EQ(r().yLabel, "Counts");
}

TEST_F(EMSAFixtureFile, Table2EdsFiveColumns) {
  // 16 lines of 5 values with trailing commas. XPERCHAN 10 eV becomes 0.01
  // keV, OFFSET 200 eV 0.2 keV. "2.0 E-06" reads as 2e-6; SOLIDANGL is not a
  // keyword; no positive window thickness gives Aluminium.
  read("emmff_table2_eds_y_5col.msa");
  expectDataStartsWith("65.820,      67.872,");
  ASSERT_EQ(r().data.size(), 80);
  EXPECT_EQ(r().nColumns, 5);
  EXPECT_EQ(r().signalType, SignalType::EDS);
  EXPECT_DOUBLE_EQ(r().xPerChannel, 0.01);
  EXPECT_DOUBLE_EQ(r().offset, 0.2);
  EXPECT_EQ(r().xUnits, "keV");
  EXPECT_EQ(r().chOffset, -20);
  EXPECT_EQ(r().energyRange(), 1);
  EXPECT_EQ(y(0), 65.820);
  EXPECT_EQ(y(4), 71.395);
  EXPECT_EQ(y(5), 74.996);
  EXPECT_EQ(y(79), 49.442);
  EXPECT_NEAR(sum(), 21060.105, 1e-6);
  expectColumnLines(16, 0);
  EXPECT_EQ(r().auWindow, 2e-6);
  EXPECT_EQ(r().deadLayer, 1e-6);
  EXPECT_EQ(r().activeLayer, 0.3);
  EXPECT_EQ(r().solidAngle, 0);
  EXPECT_EQ(r().windowType, WindowType::Aluminium);
  EXPECT_EQ(r().edsDetector, EdsDetector::SiWLS);
  EXPECT_EQ(r().detectorType(), "SIWLS");
  EXPECT_EQ(r().opMode, OperatingMode::Image);
  EXPECT_EQ(r().xTilt, 45);
  EXPECT_EQ(r().yPosition, 456);
  EXPECT_EQ(r().zPosition, 0);
  EXPECT_EQ(r().liveTime, 100);
  EXPECT_EQ(r().realTime, 150);
  EXPECT_EQ(r().xLabel, "X-RAY ENERGY");
  EXPECT_EQ(r().comments,
            std::vector<std::string>{"The next two lines are User Defined Keywords and values"});
  EXPECT_EQ(r().endTimeString(), "0:2:30 PM");  // 12:00:00 + 150 s
}

TEST_F(EMSAFixtureFile, NistMonteCrOnlyFourColumns) {
  // Bare CR line ends throughout, no final line end, long real values.
  read("nistmonte_cr_only_4col.msa");
  expectDataStartsWith("0.0, 0.0, 1.1512169317897269E-4, 5.267740880339121E-4, \r");
  ASSERT_EQ(r().data.size(), 2048);
  EXPECT_EQ(r().nColumns, 4);
  EXPECT_EQ(r().signalType, SignalType::EDS);
  EXPECT_DOUBLE_EQ(r().xPerChannel, 0.01);
  EXPECT_EQ(r().offset, 0);
  EXPECT_EQ(r().xUnits, "keV");
  EXPECT_EQ(y(0), 0);
  EXPECT_EQ(y(2), 1.1512169317897269E-4);
  EXPECT_EQ(y(3), 5.267740880339121E-4);
  EXPECT_EQ(y(4), 0.001730110123426119);
  EXPECT_EQ(y(2047), 0);
  EXPECT_NEAR(sum(), 223166.4788659668, 1e-6);
  expectColumnLines(512, 0);
  EXPECT_EQ(r().title, "Al Bulk");
  EXPECT_EQ(r().dateString(), "2/14/2005");
  EXPECT_EQ(r().startTimeString(), "9:19:0 AM");
  EXPECT_EQ(r().beamKV, 20);
  EXPECT_EQ(r().comments,
            std::vector<std::string>{"Written using NISTTools.WriteSpectrumAsEMSA1_0"});
}

TEST_F(EMSAFixtureFile, Dtsa2OneIntegerPerLine) {
  // "0, " lines; CHOFFSET 0.0 with OFFSET 0 derives channel 0; a 197-character
  // user keyword line is ignored; a zero time stamp 07:00 and REALTIME 0.
  read("dtsa2_stem_long_sample_line.msa");
  expectDataStartsWith("0, \n0, \n");
  ASSERT_EQ(r().data.size(), 2048);
  EXPECT_EQ(r().signalType, SignalType::EDS);
  EXPECT_DOUBLE_EQ(r().xPerChannel, 0.01);
  EXPECT_EQ(r().offset, 0);
  EXPECT_EQ(r().xUnits, "keV");
  EXPECT_EQ(r().chOffset, 0);
  const std::vector<double> first = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2,
                                     2, 1, 0, 2, 4, 4, 6, 3, 8, 5, 5, 9};
  EXPECT_EQ(std::vector<double>(r().data.begin(), r().data.begin() + 25), first);
  EXPECT_EQ(y(2047), 0);
  EXPECT_EQ(sum(), 37646);
  EXPECT_EQ(r().title, "SRM-2063a std");
  EXPECT_EQ(r().owner, "Unknown");
  EXPECT_EQ(r().dateString(), "12/31/1969");
  EXPECT_EQ(r().startTimeString(), "7:0:0 AM");
  EXPECT_EQ(r().endTimeString(), "7:0:0 AM");
  EXPECT_EQ(r().liveTime, 240.15);
  EXPECT_EQ(r().probeCurrent, 1);
  EXPECT_EQ(r().windowType, WindowType::Aluminium);
  EXPECT_EQ(r().windowThickness(), 0.004);
  EXPECT_EQ(r().deadLayer, 0.00001);
  EXPECT_EQ(r().detectorType(), "SIUTW");
}

TEST_F(EMSAFixtureFile, BrukerKeVFourColumns) {
  // Already in keV (step 0.005 is left alone), CHOFFSET 95, right-aligned
  // values with a comma after the last, and 14-character lines with nothing
  // after the colon: EDSDET sets no detector, SPECTRUM ends the header.
  read("bruker_esprit_kev_4col.msa");
  expectDataStartsWith("         0.0,         0.0,");
  ASSERT_EQ(r().data.size(), 4096);
  EXPECT_EQ(r().nColumns, 4);
  EXPECT_EQ(r().signalType, SignalType::EDS);
  EXPECT_DOUBLE_EQ(r().xPerChannel, 0.005);
  EXPECT_DOUBLE_EQ(r().offset, -0.4757);
  EXPECT_EQ(r().xUnits, "keV");
  EXPECT_EQ(r().chOffset, 95);
  EXPECT_EQ(r().energyRange(), 20);  // (4096 - 95) * 0.005 = 20.005
  EXPECT_EQ(std::accumulate(r().data.begin(), r().data.begin() + 80, 0.0), 0);
  EXPECT_EQ(y(81), 3);
  EXPECT_EQ(y(82), 18);
  EXPECT_EQ(y(83), 58);
  EXPECT_EQ(y(84), 262);
  EXPECT_EQ(y(88), 11671);
  EXPECT_EQ(sum(), 3318507);
  expectColumnLines(1024, 0);
  EXPECT_EQ(r().edsDetector, EdsDetector::None);
  EXPECT_EQ(r().detectorType(), "");
  EXPECT_EQ(r().beamKV, 15);
  EXPECT_EQ(r().probeCurrent, 3.93);
  EXPECT_EQ(r().liveTime, 59.339);
  EXPECT_EQ(r().dateString(), "7/9/2008");
  EXPECT_EQ(r().startTimeString(), "2:4:0 PM");
  EXPECT_EQ(r().endTimeString(), "2:5:4 PM");  // + 64.307 s
}

TEST_F(EMSAFixtureFile, TescanFiveColumnsWithoutSignalType) {
  // No SIGNALTYPE: the 10 eV step is not rescaled and no detector is named.
  // The line after the last full line is empty; vendor keywords in between.
  read("tescan_tima_5col.msa");
  expectDataStartsWith("0.0, 0.0, 0.0, 0.0, 0.0, \n");
  ASSERT_EQ(r().data.size(), 3000);
  EXPECT_EQ(r().signalType, SignalType::None);
  EXPECT_EQ(r().xPerChannel, 10);
  EXPECT_EQ(r().offset, 0);
  EXPECT_EQ(r().xUnits, "eV");
  EXPECT_EQ(r().energyRange(), 30000);
  EXPECT_EQ(std::vector<double>(r().data.begin() + 10, r().data.begin() + 16),
            (std::vector<double>{1, 1, 4, 8, 16, 32}));
  EXPECT_EQ(y(2999), 0);
  EXPECT_EQ(sum(), 160670);
  expectColumnLines(600, 0);
  EXPECT_EQ(r().owner, "");
  EXPECT_EQ(r().title, "Spc(Calcite(2))_2");
  EXPECT_EQ(r().beamKV, 25);
  EXPECT_EQ(r().detectorType(), "");
  EXPECT_EQ(r().dateString(), "4/26/2022");
  EXPECT_EQ(r().startTimeString(), "3:26:0 AM");
}

TEST_F(EMSAFixtureFile, OxfordXYInKeV) {
  // XY with negative X values; "#XPOSITION mm:" has its unit without '-'.
  read("oxford_inca_eds_xy_kev.msa");
  expectDataStartsWith("-0.10000, 0.0\n");
  ASSERT_EQ(r().data.size(), 2048);
  EXPECT_TRUE(r().isXY);
  EXPECT_EQ(r().signalType, SignalType::EDS);
  EXPECT_DOUBLE_EQ(r().xPerChannel, 0.005);
  EXPECT_DOUBLE_EQ(r().offset, -0.1);
  EXPECT_EQ(r().xUnits, "keV");
  EXPECT_EQ(r().chOffset, 20);
  EXPECT_EQ(r().energyRange(), 10);  // (2048 - 20) * 0.005 = 10.14
  EXPECT_EQ(std::vector<double>(r().data.begin(), r().data.begin() + 12),
            (std::vector<double>{0, 0, 0, 0, 0, 1, 1, 3, 4, 8, 17, 45}));
  EXPECT_EQ(y(2047), 243);
  EXPECT_EQ(sum(), 3729554);
  EXPECT_EQ(r().xPosition, 3.031);
  EXPECT_EQ(r().yPosition, -1.158);
  EXPECT_EQ(r().zPosition, 3.499);
  EXPECT_EQ(r().magCam, 1000);
  EXPECT_EQ(r().owner, "John Minter");
  EXPECT_EQ(r().dateString(), "9/15/2017");
  EXPECT_EQ(r().endTimeString(), "10:33:14 AM");  // 10:31 + 134.5 s
}

TEST_F(EMSAFixtureFile, HyperSpyScrambledOrder) {
  // Keywords in random order: CHOFFSET 10 before OFFSET and XPERCHAN is taken
  // as written. SIGNALTYPE EDS_SEM is EDS: its 0.01 step is keV already, the
  // real time gives the duration, and without EDSDET there is no detector.
  // The file's last line has no line end.
  read("hyperspy08_resaved_scrambled_order.msa");
  expectDataStartsWith("0\n0\n0\n0\n2\n11\n");
  ASSERT_EQ(r().data.size(), 1024);
  EXPECT_EQ(r().signalType, SignalType::EDS);
  EXPECT_DOUBLE_EQ(r().xPerChannel, 0.01);
  EXPECT_DOUBLE_EQ(r().offset, -0.1);
  EXPECT_EQ(r().xUnits, "keV");
  EXPECT_EQ(r().chOffset, 10);
  EXPECT_EQ(std::vector<double>(r().data.begin(), r().data.begin() + 10),
            (std::vector<double>{0, 0, 0, 0, 2, 11, 32, 89, 205, 354}));
  EXPECT_EQ(y(1023), 0);
  EXPECT_EQ(sum(), 1000279);
  EXPECT_EQ(r().xLabel, "");
  EXPECT_EQ(r().comments, std::vector<std::string>{"File created by HyperSpy version 0.8"});
  EXPECT_EQ(r().xPosition, 45.7421);
  EXPECT_EQ(r().realTime, 39.593745);
  EXPECT_EQ(r().dateString(), "1/10/2011");
  EXPECT_EQ(r().startTimeString(), "11:18:0 AM");
  EXPECT_EQ(r().endTimeString(), "11:18:39 AM");  // 11:18 + 39.59 s
  EXPECT_EQ(r().detectorType(), "");
}

TEST_F(EMSAFixtureFile, EelsLowLossCrLfTextDate) {
  // CR LF line ends; a date that is neither DD-MMM-YYYY nor M/D/Y gives
  // 0/0/0. ELS step 0.2 eV stays.
  read("eels_lowloss_crlf_textdate.msa");
  expectDataStartsWith("35\r\n23\r\n");
  ASSERT_EQ(r().data.size(), 2048);
  EXPECT_EQ(r().signalType, SignalType::ELS);
  EXPECT_DOUBLE_EQ(r().xPerChannel, 0.2);
  EXPECT_DOUBLE_EQ(r().offset, -40);
  EXPECT_EQ(r().xUnits, "eV");
  EXPECT_EQ(r().energyRange(), 409);  // 2048 * 0.2 = 409.6
  EXPECT_EQ(std::vector<double>(r().data.begin(), r().data.begin() + 5),
            (std::vector<double>{35, 23, 20, 28, 13}));
  EXPECT_EQ(y(2047), 17);
  EXPECT_EQ(sum(), 1254382);
  EXPECT_EQ(r().dateString(), "0/0/0");
  EXPECT_EQ(r().startTimeString(), "11:14:50 PM");
  EXPECT_EQ(r().title, "");
  EXPECT_EQ(r().owner, "");
  EXPECT_EQ(r().yUnits, "Counts");
}

TEST_F(EMSAFixtureFile, EelsDbTabInKeywordXY) {
  // A tab inside the FORMAT keyword field; DATE, TIME and YUNITS empty; pairs
  // with three-digit exponents. ELS step of exactly 0.1 eV stays.
  read("eelsdb_xy_tab_in_keyword.msa");
  expectDataStartsWith("5.100000e+002, 2.425000e+003\n");
  ASSERT_EQ(r().data.size(), 1340);
  EXPECT_TRUE(r().isXY);
  EXPECT_EQ(r().signalType, SignalType::ELS);
  EXPECT_DOUBLE_EQ(r().xPerChannel, 0.1);
  EXPECT_EQ(r().offset, 510);
  EXPECT_EQ(r().xUnits, "eV");
  EXPECT_EQ(y(0), 2425);
  EXPECT_EQ(y(1), 2401);
  EXPECT_EQ(y(2), 2361);
  EXPECT_EQ(y(1339), 1530);
  EXPECT_EQ(sum(), 2900665);
  EXPECT_EQ(r().dateString(), "0/0/0");
  EXPECT_EQ(r().startTimeString(), "0:0:0 AM");
  EXPECT_EQ(r().yUnits, "Counts");
  EXPECT_EQ(r().owner, "eelsdatabase.net");
  EXPECT_EQ(r().title, "Y3Al5O12_O_K_Saso_Sturm_182");
}

TEST_F(EMSAFixtureFile, PixlWithoutCalibration) {
  // No XPERCHAN or OFFSET, SIGNALTYPE XRF (no signal type), trailing blanks
  // on values (kept in text fields, trimmed for DATATYPE), a bare "#SPECTRUM"
  // without colon, blank-padded integers, blank lines at the end.
  read("pixl_xrf_no_calibration.msa");
  expectDataStartsWith("0       \n");
  ASSERT_EQ(r().data.size(), 4096);
  EXPECT_FALSE(r().isXY);
  EXPECT_EQ(r().signalType, SignalType::None);
  EXPECT_EQ(r().xPerChannel, 0);
  EXPECT_EQ(r().offset, 0);
  EXPECT_EQ(r().xUnits, "eV ");
  EXPECT_EQ(r().energyRange(), 0);
  EXPECT_EQ(std::accumulate(r().data.begin(), r().data.begin() + 115, 0.0), 0);
  EXPECT_EQ(y(115), 1);
  EXPECT_EQ(y(116), 1);
  EXPECT_EQ(y(117), 2);
  EXPECT_EQ(y(120), 2);
  EXPECT_EQ(sum(), 70872);
  EXPECT_EQ(r().title, "Normal_A 2019-152T14:55:32  ");
  EXPECT_EQ(r().owner, "<tbd> ");
  EXPECT_EQ(r().comments,
            std::vector<std::string>{"Generated by SDF_Peek; Git version: V6.2.7-3-gd4f45cd9"});
  EXPECT_EQ(r().liveTime, 9.8771677);
  EXPECT_EQ(r().realTime, 10);
  EXPECT_EQ(r().dateString(), "6/1/2019");
  EXPECT_EQ(r().startTimeString(), "2:55:32 PM");
}

}  // namespace
}  // namespace quellix::emsa
