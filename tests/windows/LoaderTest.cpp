// DMQuellix.dll as the 32-bit host sees it: the export and import tables of
// the loaded image, the six entry points with the stand-alone host's table,
// and each script function called through its registered address with the
// native type its signature text gives.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/DMHostInterface.h"
#include "standalone/StandaloneHost.hpp"

namespace quellix::standalone {
namespace {

// The native form of each signature text, cdecl.
using VersionFn = DMHostString *(DMHOST_CALL *)();
using MemorySizeFn = double(DMHOST_CALL *)(std::uint32_t);
using EMSAtoDMFn = DMHostImage *(DMHOST_CALL *)(DMHostString *);
using EMSAstoDMLPFn = DMHostImage *(DMHOST_CALL *)(DMHostString *, DMHostString *, DMHostString *,
                                                   std::int32_t, std::int32_t, double,
                                                   DMHostString *);
using NiOxFn = void(DMHOST_CALL *)(DMHostImage *, bool, bool, bool, bool, bool, double,
                                   DMHostImage **);
using SpectrumFilterFn = void(DMHOST_CALL *)(DMHostImage *, std::uint32_t, DMHostImage **);

// The module file beside this program, as a host finds it: by Windows path.
std::string moduleBesideUs() {
  char path[MAX_PATH];
  // The null handle asks for the path of the running program. The returned length excludes the
  // terminator, so the string is built from exactly that many characters.
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text(path, length);
  // The + 1 keeps the separator: C:\t\a.exe gives C:\t\DMQuellix.dll. With no separator, npos + 1
  // wraps to 0 and the bare file name is left.
  return text.substr(0, text.find_last_of("\\/") + 1) + "DMQuellix.dll";
}

// Holds one load of the module for its own lifetime. Copying is deleted because a second
// destructor would free the same load again. Addresses from entry() and at() are good only while
// the object lives, and a failed load leaves the handle null, so tests check it first.
class Library {
 public:
  Library() : handle_(LoadLibraryA(moduleBesideUs().c_str())) {}
  ~Library() {
    if (handle_) FreeLibrary(handle_);
  }
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;

  HMODULE handle() const { return handle_; }
  template <typename Fn>
  Fn entry(const char *name) const {
    // Nothing checks Fn against the real function, so the caller must name the right type and
    // calling convention. A name that is not exported gives null.
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(handle_, name)));
  }

  // The loaded image's tables, as the Windows loader reads them.
  template <typename T>
  const T *at(DWORD rva) const {
    // A module handle is the address the image was mapped at, so a relative address only needs
    // adding to it; file offsets play no part.
    return reinterpret_cast<const T *>(reinterpret_cast<const unsigned char *>(handle_) + rva);
  }
  const IMAGE_DATA_DIRECTORY &directory(int entry) const {
    // The DOS header lies at the very start of the image and its e_lfanew gives the offset of the
    // NT headers. The 32-bit header type is needed because the 64-bit one places its directories
    // at other offsets.
    const auto *dos = at<IMAGE_DOS_HEADER>(0);
    return at<IMAGE_NT_HEADERS32>(dos->e_lfanew)->OptionalHeader.DataDirectory[entry];
  }

 private:
  HMODULE handle_;
};

const std::set<std::string> kEntryPoints = {"DMPlugIn_GetVersion", "DMPlugIn_Link_2",
                                            "PlugInStartup",       "PlugInRun",
                                            "PlugInCleanup",       "PlugInShutdown"};

TEST(ModuleImage, ExportsTheSixEntryPointsByPlainNameAndNothingElse) {
  const Library library;
  ASSERT_TRUE(library.handle()) << moduleBesideUs() << ": error " << GetLastError();
  const IMAGE_DATA_DIRECTORY &table = library.directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(table.VirtualAddress, 0u);
  const auto *exports = library.at<IMAGE_EXPORT_DIRECTORY>(table.VirtualAddress);
  // This counts the slots of the address table, named or not, so an export without a name would
  // raise it above the number of names.
  EXPECT_EQ(exports->NumberOfFunctions, 6u) << "no exports by ordinal only";
  std::set<std::string> names;
  // The name table holds relative addresses, not text, so each name takes a second lookup through
  // at().
  const auto *rvas = library.at<DWORD>(exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) names.insert(library.at<char>(rvas[i]));
  // Comparing whole sets catches a missing name as well as an extra one, and also a decorated name
  // such as one with a leading underscore or an @ suffix.
  EXPECT_EQ(names, kEntryPoints);
  for (const std::string &name : kEntryPoints)
    EXPECT_TRUE(library.entry<void (*)()>(name.c_str())) << name;
}

TEST(ModuleImage, ImportsOnlyKernel32AndMsvcrt) {
  const Library library;
  ASSERT_TRUE(library.handle());
  const IMAGE_DATA_DIRECTORY &table = library.directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  std::set<std::string> libraries;
  // The import table carries no count: a descriptor filled with zeros ends it, which the loop sees
  // as a zero Name.
  for (const auto *entry = library.at<IMAGE_IMPORT_DESCRIPTOR>(table.VirtualAddress); entry->Name;
       ++entry) {
    std::string name = library.at<char>(entry->Name);
    // Import tables spell library names in either case, so they are folded before comparing. The
    // unsigned char cast keeps toupper defined for characters that are negative as char.
    for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    libraries.insert(name);
  }
  EXPECT_EQ(libraries, (std::set<std::string>{"KERNEL32.DLL", "MSVCRT.DLL"}));
  // Delay-loaded libraries stand in a directory of their own that the loop above does not visit;
  // an empty one means none are hidden there.
  EXPECT_EQ(library.directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0u);
}

// The module loaded, linked to the stand-alone host's table and started,
// entry point by entry point; shut down and unloaded at the end.
class Loaded : public ::testing::Test {
 protected:
  // The order matters: the host's table is linked before startup, which registers the functions
  // through it. The baseline is read last, so that references the module keeps while running are
  // not taken for leaks of a test.
  void SetUp() override {
    ASSERT_TRUE(library_.handle()) << moduleBesideUs() << ": error " << GetLastError();
    ASSERT_EQ(library_.entry<DMPlugIn_GetVersion_Fn>("DMPlugIn_GetVersion")(), 2);
    library_.entry<DMPlugIn_Link_2_Fn>("DMPlugIn_Link_2")(host_.table());
    library_.entry<PlugIn_Entry_Fn>("PlugInStartup")();
    ASSERT_FALSE(host_.takeScriptError());
    ASSERT_EQ(host_.functions().size(), 6u);
    library_.entry<PlugIn_Entry_Fn>("PlugInRun")();
    library_.entry<PlugIn_Entry_Fn>("PlugInCleanup")();
    baseline_ = host_.liveReferences();
  }
  // References are compared with the baseline before shutdown, while the module still holds its
  // own. Only after shutdown and unlinking with a null table must the count reach zero.
  void TearDown() override {
    EXPECT_EQ(host_.liveReferences(), baseline_) << "a call left a host reference behind";
    EXPECT_EQ(host_.heldLocks(), 0u);
    library_.entry<PlugIn_Entry_Fn>("PlugInShutdown")();
    EXPECT_FALSE(host_.takeScriptError());
    EXPECT_TRUE(host_.functions().empty());
    library_.entry<DMPlugIn_Link_2_Fn>("DMPlugIn_Link_2")(nullptr);
    EXPECT_EQ(host_.liveReferences(), 0u);
    EXPECT_EQ(host_.interfaceReferences(), 0);
    EXPECT_TRUE(host_.misuses().empty());
  }

  // Fn must be the native type matching the function's signature text, since the cast checks
  // nothing. An unknown name throws, which fails the test instead of calling through a null
  // address.
  template <typename Fn>
  Fn function(const std::string &name) {
    const RegisteredFunction *f = host_.findFunction(name);
    if (!f) throw std::runtime_error(name + " is not registered");
    return reinterpret_cast<Fn>(f->address);
  }

  // A host string argument for one call.
  class Text {
   public:
    Text(Host &host, const std::string &text) : handle_(host.newString(text)) {}
    // The conversion lets a temporary Text stand directly in an argument list. It lives until the
    // full call expression ends, so the string outlasts the call and is given back before TearDown
    // counts references.
    operator DMHostString *() const { return handle_.get(); }

   private:
    OwnedString handle_;
  };

  // The caller owns the returned reference and must release it, or the baseline check in TearDown
  // fails. The error text is read only when the check fails, so an empty optional is never
  // dereferenced.
  DMHostImage *importExample(const std::string &name) {
    DMHostImage *image = function<EMSAtoDMFn>("Quellix_EMSAtoDM")(
        Text(host_, std::string(QUELLIX_SOURCE_DIR) + "/examples/" + name));
    const auto error = host_.takeScriptError();
    EXPECT_FALSE(error) << *error;
    return image;
  }

  // Declared before library_ and so destroyed after it: the module is unloaded while the host
  // still exists.
  Host host_;
  Library library_;
  std::size_t baseline_ = 0;
};

TEST_F(Loaded, VersionText) {
  DMHostString *text = function<VersionFn>("Quellix_version")();
  ASSERT_TRUE(text);
  EXPECT_EQ(host_.stringText(text), QUELLIX_VERSION);
  host_.release(text);
}

// MemTotal of /proc/meminfo in bytes, where Wine lets a Windows program read
// the Linux machine's figures; 0 elsewhere.
std::uint64_t linuxMemTotal() {
  // Where the file cannot be opened the loop never runs and the result is 0.
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long kib = 0;
    // Lines with another label convert nothing and are passed over. A figure of 16384 kB becomes
    // 16777216 bytes.
    if (std::sscanf(line.c_str(), "MemTotal: %llu kB", &kib) == 1) return kib * 1024u;
  }
  return 0;
}

TEST_F(Loaded, MemoryFiguresAreTheMachines) {
  const auto memory = function<MemorySizeFn>("Quellix_GetMemorySize");
  const double total = memory(2);
  MEMORYSTATUSEX status;
  // Windows requires the structure's size to be filled in beforehand; without it the call fails.
  status.dwLength = sizeof status;
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  // Exact equality is fair here, because dividing by 1024 only changes a double's exponent and
  // loses no digits.
  EXPECT_EQ(total, static_cast<double>(status.ullTotalPhys) / 1024.0 / 1024.0);
  if (const std::uint64_t machine = linuxMemTotal()) {
    // Wine counts the machine's memory in whole pages, a page or so short.
    EXPECT_NEAR(total, static_cast<double>(machine) / 1048576.0, 1.0);
  }
  EXPECT_GT(total, 0.0);
  EXPECT_LE(memory(1), total);
  EXPECT_LE(memory(5), memory(6));
  EXPECT_LE(memory(6), 4096.0) << "a 32-bit process has at most 4 GiB of address space";
  // Committable memory moves between calls, but not by 64 MiB.
  const double committable = memory(3);
  EXPECT_GT(committable, 0.0);
  // Arguments outside the known ones, up to the largest 32-bit value, are expected to give the
  // same figure as 3.
  for (std::uint32_t other : {0u, 7u, 4294967295u}) EXPECT_NEAR(memory(other), committable, 64.0);
}

// Revision 3's member called back across the DLL's boundary: the
// five-column example's line reaches the host's sink.
TEST_F(Loaded, TheDiagnosticLineReachesTheHostsSink) {
  std::string sunk;
  host_.setDiagnosticSink([&](const std::string &text) { sunk += text; });
  DMHostImage *spectrum = importExample("niox_poor.msa");
  host_.setDiagnosticSink(nullptr);
  ASSERT_TRUE(spectrum);
  host_.release(spectrum);
  EXPECT_EQ(sunk, "\nnPerfectLine: 409, nExtraMod: 3");
}

TEST_F(Loaded, ImportFilterAndNiOxThroughTheirAddresses) {
  DMHostImage *spectrum = importExample("niox_good.msa");
  ASSERT_TRUE(spectrum);
  {
    const Image &image = host_.image(spectrum);
    EXPECT_EQ(image.name, "niox_good");
    ASSERT_EQ(image.dimensions.size(), 1u);
    EXPECT_EQ(image.dimensions[0].size, 2048);
    EXPECT_EQ(image.dataType(), DMHOST_REAL4);
  }

  DMHostImage *filtered = nullptr;
  function<SpectrumFilterFn>("Quellix_SpectrumFilter")(spectrum, 1, &filtered);
  const auto filterError = host_.takeScriptError();
  EXPECT_FALSE(filterError) << *filterError;
  ASSERT_TRUE(filtered);
  EXPECT_EQ(host_.image(filtered).count(), 2048);

  DMHostImage *fitted = nullptr;
  function<NiOxFn>("Quellix_NiOx")(spectrum, true, true, true, true, true, 50.0, &fitted);
  const auto nioxError = host_.takeScriptError();
  EXPECT_FALSE(nioxError) << *nioxError;
  EXPECT_TRUE(fitted);
  // The count covers the whole test so far, so it also shows that the import and the filter opened
  // no window.
  ASSERT_EQ(host_.windows().size(), 1u);
  EXPECT_EQ(host_.windows()[0].title, "Results from niox_good");
  // Searching backwards from position 0 can match only at the start, so 0 means the text begins
  // with this line.
  EXPECT_EQ(host_.windows()[0].text.rfind("Summary of results from the NiOx thin specimen\n", 0),
            0u);

  DMHostImage *profile = function<EMSAstoDMLPFn>("Quellix_EMSAstoDMLP")(
      Text(host_, std::string(QUELLIX_SOURCE_DIR) + "/examples/series"), Text(host_, "line_"),
      Text(host_, "msa"), 1, 5, 0.5, Text(host_, "nm"));
  const auto profileError = host_.takeScriptError();
  EXPECT_FALSE(profileError) << *profileError;
  ASSERT_TRUE(profile);
  const std::vector<Dimension> &axes = host_.image(profile).dimensions;
  ASSERT_EQ(axes.size(), 2u);
  EXPECT_EQ(axes[1].size, 5) << "one row per file";

  // A result that was only expected, not asserted, may still be null here and is skipped.
  for (DMHostImage *image : {spectrum, filtered, fitted, profile})
    if (image) host_.release(image);
}

// With the C++ runtime linked into the module file, an exception cannot
// unwind into the host: each must end as a script error inside the module,
// and the call return normally.
TEST_F(Loaded, ThrowingOperationsEndAsScriptErrors) {
  DMHostImage *spectrum = importExample("niox_good.msa");
  ASSERT_TRUE(spectrum);
  const auto filter = function<SpectrumFilterFn>("Quellix_SpectrumFilter");

  DMHostImage *variable = nullptr;
  filter(spectrum, 9, &variable);  // a refusal, thrown inside the operation
  const auto refused = host_.takeScriptError();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("SpectrumFilter"), std::string::npos) << *refused;
  EXPECT_EQ(variable, nullptr);

  host_.failOperation(3);  // a host call that fails, thrown as a host error
  filter(spectrum, 2, &variable);
  // Injection is switched off before anything else is asked of the host, so that later calls do
  // not meet the fault.
  host_.failOperation(0);
  const auto injected = host_.takeScriptError();
  ASSERT_TRUE(injected);
  EXPECT_NE(injected->find("injected failure"), std::string::npos) << *injected;
  EXPECT_EQ(variable, nullptr);

  host_.failOperation(1);
  DMHostString *text = function<VersionFn>("Quellix_version")();
  host_.failOperation(0);
  // With its first host operation failing, the function has no string to return: the caller gets
  // null and the reason arrives as a script error.
  EXPECT_EQ(text, nullptr);
  EXPECT_TRUE(host_.takeScriptError());

  // The module goes on working after each.
  filter(spectrum, 2, &variable);
  EXPECT_FALSE(host_.takeScriptError());
  EXPECT_TRUE(variable);
  host_.release(variable);
  host_.release(spectrum);
}

TEST(ModuleStartup, AnOlderHostGetsTheVersionErrorAcrossTheBoundary) {
  Host host;
  host.setHostVersion(0x03070900);
  const Library library;
  ASSERT_TRUE(library.handle());
  library.entry<DMPlugIn_Link_2_Fn>("DMPlugIn_Link_2")(host.table());
  library.entry<PlugIn_Entry_Fn>("PlugInStartup")();
  // The comparison also fails when no error was raised, as an empty optional equals no text.
  EXPECT_EQ(host.takeScriptError(), "This plugin requires DM 3.8.0 or later.");
  EXPECT_TRUE(host.functions().empty());
  // Shutdown and unlinking run even after a refused startup, and must cope with no functions
  // registered and still give back every reference.
  library.entry<PlugIn_Entry_Fn>("PlugInShutdown")();
  library.entry<DMPlugIn_Link_2_Fn>("DMPlugIn_Link_2")(nullptr);
  EXPECT_EQ(host.liveReferences(), 0u);
}

}  // namespace
}  // namespace quellix::standalone
