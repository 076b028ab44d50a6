#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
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
std::vector<FileKind> probeSeries(std::int64_t count, const Probe &probe) {
  constexpr std::int64_t kChunk = 64;
  std::vector<FileKind> kinds(static_cast<std::size_t>(count), FileKind::Other);
  parallel::runEach(static_cast<std::size_t>((count + kChunk - 1) / kChunk),
                    standalone::Host::defaultWorkerThreads(), [&](std::size_t chunk) {
                      const std::int64_t from = static_cast<std::int64_t>(chunk) * kChunk;
                      for (std::int64_t i = from; i < std::min(count, from + kChunk); ++i)
                        kinds[static_cast<std::size_t>(i)] = probe(i);
                    });
  return kinds;
}

// The folder must be one, and no file of the series an image, a folder or
// a FIFO or device; a missing file is the module's to report (its row
// repeats the previous).
void checkSeries(const ProfileArgs &series) {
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
  if (series.first < 0 || series.first > series.last ||
      std::int64_t{series.last} - series.first >= kMostFilesProbed)
    return;
  auto pathOf = [&](std::int64_t n) {
    return series.folder + "/" + series.prefix + std::to_string(n) + "." + series.extension;
  };
  const std::vector<FileKind> kinds =
      probeSeries(std::int64_t{series.last} - series.first + 1,
                  [&](std::int64_t i) { return probeFile(pathOf(series.first + i)).kind; });
  // The first wrong file in file order is the one named.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] == FileKind::Folder || kinds[i] == FileKind::Special ||
        kinds[i] == FileKind::DMImage || kinds[i] == FileKind::JsonImage)
      Tool::checkEmsaFile(pathOf(series.first + static_cast<std::int64_t>(i)), "profile");
  }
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
    checkSeries(*series);
    Strings strings(tool);
    writeImported(tool, "Quellix_EMSAstoDMLP",
                  {strings(series->folder), strings(series->prefix), strings(series->extension),
                   series->first, series->last, series->step, strings(series->unit)},
                  series->output);
  });
}

}  // namespace quellix::cli
