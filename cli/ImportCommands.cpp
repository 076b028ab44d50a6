#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "cli/Commands.hpp"
#include "cli/InputFiles.hpp"
#include "parallel/Runner.hpp"
#include "standalone/StandaloneHost.hpp"

namespace quellix::cli {

namespace {

// Runs an import and writes its image.
void writeImported(Tool &tool, const std::string &function,
                   const std::vector<standalone::ScriptArg> &args,
                   const std::optional<std::string> &output) {
  const auto result = tool.call(function, args);
  if (!result.image()) throw ScriptFailure(function + " returned no image");
  tool.saveImage(result.image(), output);
}

// Host strings for the arguments of one call, given back afterwards.
class Strings {
 public:
  explicit Strings(Tool &tool) : tool_(tool) {}
  DMHostString *operator()(const std::string &text) {
    held_.push_back(tool_.host().newString(text));
    return held_.back().get();
  }

 private:
  Tool &tool_;
  std::vector<standalone::OwnedString> held_;
};

// What a number option takes: a finite number (CLI11 reads "nan" and
// "inf" as numbers).
const CLI::Validator finiteNumber(
    [](std::string &text) -> std::string {
      char *end = nullptr;
      const double x = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !std::isfinite(x))
        return "'" + text + "' is not a finite number";
      return "";
    },
    "NUMBER");

struct ProfileArgs {
  std::string folder, prefix, extension, unit;
  std::int32_t first = 0, last = 0;
  double step = 0.0;
  std::optional<std::string> output;
};

// Series this long are left to the module's own refusal rather than
// probed file by file first.
constexpr std::int64_t kMostFilesProbed = 1000000;

// The kinds of a series' `count` files, `probe(i)` each, on the threads the
// module may use: one by one, a long series' probe took a tenth of the
// command's time.
template <typename Probe>
std::vector<FileKind> probeSeries(std::int64_t count, int threads, const Probe &probe) {
  constexpr std::int64_t kChunk = 64;
  std::vector<FileKind> kinds(static_cast<std::size_t>(count), FileKind::Other);
  parallel::runEach(static_cast<std::size_t>((count + kChunk - 1) / kChunk), threads,
                    [&](std::size_t chunk) {
                      const std::int64_t from = static_cast<std::int64_t>(chunk) * kChunk;
                      for (std::int64_t i = from; i < std::min(count, from + kChunk); ++i)
                        kinds[static_cast<std::size_t>(i)] = probe(i);
                    });
  return kinds;
}

std::string seriesPath(const ProfileArgs &series, std::int64_t n) {
  return series.folder + "/" + series.prefix + std::to_string(n) + "." + series.extension;
}

// Whether the folder holds a file of the series' name with its number
// written with leading zeros (PREFIX007.EXT), which the series never names.
bool holdsZeroPaddedNumbers(const ProfileArgs &series) {
  const std::string tail = "." + series.extension;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(series.folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= series.prefix.size() + tail.size() + 1 ||
        name.compare(0, series.prefix.size(), series.prefix) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    const std::string number =
        name.substr(series.prefix.size(), name.size() - series.prefix.size() - tail.size());
    if (number[0] == '0' &&
        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

// The first file gives the series its layout: without it the module would
// build an image of no channels, so the call is not made.
void refuseMissingFirstFile(const ProfileArgs &series, const FileProbe &first) {
  std::string message = "profile: the series' first file " + seriesPath(series, series.first) +
                        " cannot be opened: " + std::strerror(first.error);
  if (holdsZeroPaddedNumbers(series))
    message +=
        "; the folder holds files numbered with leading zeros, but the series' numbers "
        "are written without them (" +
        series.prefix + std::to_string(series.first) + "." + series.extension + ")";
  throw ScriptFailure(message);
}

// The folder must be one, its first file there, and no file of the series
// an image, a folder or a FIFO or device. A later missing file is the
// module's to report (its row repeats the previous); returns how many of
// them there are.
std::int64_t checkSeries(Tool &tool, const ProfileArgs &series) {
  const FileProbe folder = probeFile(series.folder);
  if (folder.kind == FileKind::CannotOpen)
    throw ScriptFailure("cannot open folder " + series.folder + ": " + std::strerror(folder.error));
  if (folder.kind == FileKind::Special)
    throw UsageError(series.folder + " is " + folder.special +
                     ", not a folder: profile takes the folder of a numbered series");
  if (folder.kind != FileKind::Folder)
    throw UsageError(series.folder +
                     " is a file, not a folder: profile takes the folder of a numbered series "
                     "(import takes one EMSA/MAS file)");
  if (series.first < 0 || series.first > series.last) return 0;
  const FileProbe first = probeFile(seriesPath(series, series.first));
  if (first.kind == FileKind::CannotOpen) refuseMissingFirstFile(series, first);
  if (std::int64_t{series.last} - series.first >= kMostFilesProbed) return 0;
  auto pathOf = [&](std::int64_t n) { return seriesPath(series, n); };
  const std::vector<FileKind> kinds =
      probeSeries(std::int64_t{series.last} - series.first + 1, tool.host().workerThreads(),
                  [&](std::int64_t i) { return probeFile(pathOf(series.first + i)).kind; });
  // The first wrong file in file order is the one named.
  std::int64_t unreadable = 0;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] == FileKind::Folder || kinds[i] == FileKind::Special ||
        kinds[i] == FileKind::DMImage || kinds[i] == FileKind::JsonImage)
      Tool::checkEmsaFile(pathOf(series.first + static_cast<std::int64_t>(i)), "profile");
    if (kinds[i] == FileKind::CannotOpen) ++unreadable;
  }
  return unreadable;
}

}  // namespace

void addImportCommands(CLI::App &app, Tool &tool) {
  struct ImportArgs {
    std::string file;
    std::optional<std::string> output;
  };
  auto single = std::make_shared<ImportArgs>();
  auto *importCommand = app.add_subcommand(
      "import", "Import one EMSA/MAS file as a spectrum image (Quellix_EMSAtoDM)");
  importCommand->add_option("FILE", single->file, "EMSA/MAS file")->required();
  importCommand->add_option(
      "-o,--output", single->output,
      "Image file to write (.json, .csv, .dm3, .dm4); JSON on standard output without it");
  importCommand->callback([&tool, single] {
    if (single->output) Tool::checkOutput(*single->output, OutputKind::Image);
    Tool::checkEmsaFile(single->file, "import");
    Strings strings(tool);
    writeImported(tool, "Quellix_EMSAtoDM", {strings(single->file)}, single->output);
  });

  auto series = std::make_shared<ProfileArgs>();
  auto *profile =
      app.add_subcommand("profile",
                         "Stack the files FOLDER/PREFIX<n>.EXT, n = FIRST..LAST, into a "
                         "line profile (Quellix_EMSAstoDMLP)");
  profile->add_option("FOLDER", series->folder, "Folder holding the series")->required();
  profile->add_option("PREFIX", series->prefix, "File name before the number")->required();
  profile->add_option("EXT", series->extension, "File extension, without the dot")->required();
  profile->add_option("FIRST", series->first, "Number of the first file")->required();
  profile->add_option("LAST", series->last, "Number of the last file")->required();
  profile->add_option("STEP", series->step, "Distance between neighbouring positions")
      ->required()
      ->check(finiteNumber);
  profile->add_option("UNIT", series->unit, "Unit of that distance")->required();
  profile->add_option(
      "-o,--output", series->output,
      "Image file to write (.json, .csv, .dm3, .dm4); JSON on standard output without it");
  profile->callback([&tool, series] {
    if (series->output) Tool::checkOutput(*series->output, OutputKind::Image);
    const std::int64_t unreadable = checkSeries(tool, *series);
    Strings strings(tool);
    writeImported(tool, "Quellix_EMSAstoDMLP",
                  {strings(series->folder), strings(series->prefix), strings(series->extension),
                   series->first, series->last, series->step, strings(series->unit)},
                  series->output);
    // The profile is written, its FAIL lines name the files; the status
    // says it is not whole.
    if (unreadable > 0) tool.raiseStatus(kScriptFailed);
  });
}

}  // namespace quellix::cli
