// The shell's parts that need no real host: the memory figures, the error
// guard and the result hand-over, against a table of counting stubs.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>

#include "filter/SpectrumFilter.hpp"
#include "host/ErrorGuard.hpp"
#include "import/EMSAio.hpp"
#include "niox/NiOx.hpp"
#include "plugin/DMQuellix.hpp"
#include "plugin/MemorySize.hpp"

namespace quellix::plugin {
namespace {

// ------------------------------------------------------------ memory

TEST(MemoryFigure, SelectorsPickTheirFieldInMiB) {
  MemoryStatus s;
  s.availPhys = 1572864;                 // 1.5 MiB
  s.totalPhys = std::uint64_t{2} << 30;  // 2 GiB
  s.availPageFile = 3u << 20;
  s.totalPageFile = 4u << 20;
  s.availVirtual = 5u << 20;
  s.totalVirtual = 0xFFFFFFFFFFFFFFFFull;  // stays positive
  EXPECT_EQ(selectMemoryFigure(s, 1), 1.5);
  EXPECT_EQ(selectMemoryFigure(s, 2), 2048.0);
  EXPECT_EQ(selectMemoryFigure(s, 3), 3.0);
  EXPECT_EQ(selectMemoryFigure(s, 4), 4.0);
  EXPECT_EQ(selectMemoryFigure(s, 5), 5.0);
  EXPECT_DOUBLE_EQ(selectMemoryFigure(s, 6), 17592186044416.0);
  for (std::uint32_t other : {0u, 7u, 4294967295u}) EXPECT_EQ(selectMemoryFigure(s, other), 3.0);
}

TEST(MemoryFigure, TheSystemAnswersWithPlausibleFigures) {
  MemoryStatus s;
  ASSERT_TRUE(queryMemoryStatus(s));
  EXPECT_GT(s.totalPhys, 0u);
  EXPECT_LE(s.availPhys, s.totalPhys);
  EXPECT_LE(s.availPageFile, s.totalPageFile);
  EXPECT_LE(s.availVirtual, s.totalVirtual);
  EXPECT_GT(GetMemorySize(2), 0.0);
}

// ------------------------------------------------------- stub table

struct Stub {
  std::string lastError;
  int errors = 0;
  std::map<DMHostImage *, int> refs;
} gStub;

void DMHOST_CALL stubReport(const char *message) {
  gStub.lastError = message;
  ++gStub.errors;
}
void DMHOST_CALL stubImageAddRef(DMHostImage *i) { ++gStub.refs[i]; }
void DMHOST_CALL stubImageRelease(DMHostImage *i) { --gStub.refs[i]; }

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    gStub = Stub{};
    table_ = DMHostInterface{};
    table_.size = sizeof table_;
    table_.ReportScriptError = stubReport;
    table_.ImageAddRef = stubImageAddRef;
    table_.ImageRelease = stubImageRelease;
    host::bind(&table_);
  }
  void TearDown() override { host::bind(nullptr); }
  DMHostInterface table_;
};

struct NotStandard {};

TEST_F(Shell, GuardReportsEachKindOfFailureAndReturns) {
  EXPECT_FALSE(host::errorGuard([] { throw host::HostError(std::string(300, 'h')); }));
  EXPECT_EQ(gStub.lastError, std::string(300, 'h')) << "a host error passes unchanged";

  const std::string long300 = std::string(255, 'a') + std::string(45, 'b');
  EXPECT_FALSE(host::errorGuard([&] { throw std::runtime_error(long300); }));
  EXPECT_EQ(gStub.lastError, std::string(255, 'a'));

  EXPECT_FALSE(host::errorGuard([] { throw NotStandard{}; }));
  EXPECT_EQ(gStub.lastError, "An unspecified error has occurred.");

  EXPECT_FALSE(host::errorGuard([] { throw std::bad_alloc(); }));
  EXPECT_EQ(gStub.lastError, std::bad_alloc().what());

  EXPECT_TRUE(host::errorGuard([] {}));
  EXPECT_EQ(gStub.errors, 4);
}

std::int32_t DMHOST_CALL sixThreads() { return 6; }
std::int32_t DMHOST_CALL noThreads() { return 0; }

TEST_F(Shell, WorkerThreadsAreTheHostsToSayAndOneWithoutTheMember) {
  EXPECT_EQ(host::GetWorkerThreadCount(), 1) << "a null member";
  table_.GetWorkerThreadCount = sixThreads;
  EXPECT_EQ(host::GetWorkerThreadCount(), 6);
  table_.GetWorkerThreadCount = noThreads;
  EXPECT_EQ(host::GetWorkerThreadCount(), 1) << "below one";
  table_.GetWorkerThreadCount = sixThreads;
  table_.size = offsetof(DMHostInterface, GetWorkerThreadCount);
  EXPECT_EQ(host::GetWorkerThreadCount(), 1) << "a revision 1 table";
}

DMHostImage *fakeImage(int n) {
  return reinterpret_cast<DMHostImage *>(static_cast<std::uintptr_t>(0x1000 * n));
}

TEST(Handles, AReferenceGivenBackWithNoTableBoundIsDropped) {
  host::bind(nullptr);
  host::ImageRef image = host::ImageRef::adopt(fakeImage(5));
  EXPECT_NO_THROW(image.reset());
  EXPECT_FALSE(image);
}

TEST_F(Shell, ResultReplacesTheCallersImage) {
  DMHostImage *old = fakeImage(1), *made = fakeImage(2);
  gStub.refs[old] = 1;   // the variable's reference
  gStub.refs[made] = 1;  // the operation's reference
  DMHostImage *variable = old;
  host::ImageRef local = host::ImageRef::adopt(made);
  storeResult(local, &variable);
  EXPECT_EQ(variable, made);
  EXPECT_EQ(gStub.refs[old], 0);
  EXPECT_EQ(gStub.refs[made], 1) << "exactly the variable's reference remains";
  EXPECT_FALSE(local);
}

TEST_F(Shell, NoResultEmptiesTheVariable) {
  DMHostImage *old = fakeImage(3);
  gStub.refs[old] = 1;
  DMHostImage *variable = old;
  host::ImageRef none;
  storeResult(none, &variable);
  EXPECT_EQ(variable, nullptr);
  EXPECT_EQ(gStub.refs[old], 0);
}

TEST_F(Shell, SameImageKeepsItsSingleReference) {
  DMHostImage *same = fakeImage(4);
  gStub.refs[same] = 2;  // the variable's and the operation's
  DMHostImage *variable = same;
  host::ImageRef local = host::ImageRef::adopt(same);
  storeResult(local, &variable);
  EXPECT_EQ(variable, same);
  EXPECT_EQ(gStub.refs[same], 1);
}

// The first host operation of the script calls below, refused.
int DMHOST_CALL refuseText(DMHostString *, const char **, DMHostError *error) {
  std::strcpy(error->message, "text refused");
  return 1;
}
int DMHOST_CALL refuseDataType(DMHostImage *, std::int32_t *, DMHostError *error) {
  std::strcpy(error->message, "data type refused");
  return 1;
}

TEST_F(Shell, OperationsThrowAndTheirGlueReportsEachFailureOnce) {
  table_.StringGetText = refuseText;
  table_.ImageGetDataType = refuseDataType;
  DMHostImage *input = fakeImage(6);
  gStub.refs[input] = 1;  // the caller's
  struct Case {
    const char *function;
    const char *error;
    std::function<void()> operation, glue;
  };
  const Case cases[] = {
      {"Quellix_EMSAtoDM", "text refused", [] { import::EMSAtoDM(nullptr); },
       [] { EXPECT_EQ(Quellix_EMSAtoDM(nullptr), nullptr); }},
      {"Quellix_EMSAstoDMLP", "text refused",
       [] {
         host::ImageRef profile;
         import::EMSAstoDMLP(nullptr, nullptr, nullptr, 1, 2, 1.0, nullptr, profile);
       },
       [] {
         EXPECT_EQ(Quellix_EMSAstoDMLP(nullptr, nullptr, nullptr, 1, 2, 1.0, nullptr), nullptr);
       }},
      {"Quellix_NiOx", "data type refused",
       [&] {
         host::ImageRef result;
         niox::NiOx(host::ImageRef::hold(input), true, true, true, true, true, 50.0, result);
       },
       [&] {
         DMHostImage *variable = nullptr;
         Quellix_NiOx(input, true, true, true, true, true, 50.0, &variable);
         EXPECT_EQ(variable, nullptr);
       }},
      {"Quellix_SpectrumFilter", "FilterType is out of range",
       [&] {
         host::ImageRef result;
         filter::SpectrumFilter(host::ImageRef::hold(input), 0, result);
       },
       [&] {
         DMHostImage *variable = nullptr;
         Quellix_SpectrumFilter(input, 0, &variable);
         EXPECT_EQ(variable, nullptr);
       }},
  };
  for (const Case &c : cases) {
    const int before = gStub.errors;
    EXPECT_ANY_THROW(c.operation()) << c.function << ": the operation guards itself";
    EXPECT_EQ(gStub.errors, before) << c.function << ": the operation reports its own failure";
    c.glue();
    EXPECT_EQ(gStub.errors, before + 1) << c.function << ": not reported exactly once";
    EXPECT_NE(gStub.lastError.find(c.error), std::string::npos)
        << c.function << ": " << gStub.lastError;
    EXPECT_EQ(gStub.refs[input], 1) << c.function << ": the input's references";
  }
}

TEST(Version, TextAndSignatureTable) {
  EXPECT_EQ(kVersionText, QUELLIX_VERSION);
  const char *expected[] = {
      "dm_string Quellix_version(void)",
      "double Quellix_GetMemorySize(ulong)",
      "ImageRef Quellix_EMSAtoDM(dm_string)",
      ("ImageRef Quellix_EMSAstoDMLP(dm_string, dm_string, dm_string, long, long, double, "
       "dm_string)"),
      "void Quellix_NiOx(ImageRef, bool, bool, bool, bool, bool, double, ImageRef *)",
      "void Quellix_SpectrumFilter(ImageRef, ulong, ImageRef *)",
  };
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(kScriptFunctions[i].signature, expected[i]);
}

}  // namespace
}  // namespace quellix::plugin
