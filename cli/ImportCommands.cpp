#include <memory>

#include "cli/Commands.hpp"

namespace quellix::cli {

namespace {

// Runs an import and writes its image; the image reference is given back
// on every way out.
void writeImported(Tool &tool, const std::string &function,
                   const std::vector<standalone::ScriptArg> &args,
                   const std::optional<std::string> &output) {
  const auto result = tool.call(function, args);
  DMHostImage *image = std::get<DMHostImage *>(result.value);
  if (!image) throw ScriptFailure(function + " returned no image");
  try {
    tool.saveImage(image, output);
  } catch (...) {
    tool.host().release(image);
    throw;
  }
  tool.host().release(image);
}

// Host strings for the arguments of one call, given back afterwards.
class Strings {
 public:
  explicit Strings(Tool &tool) : tool_(tool) {}
  ~Strings() {
    for (DMHostString *s : held_) tool_.host().release(s);
  }
  DMHostString *operator()(const std::string &text) {
    held_.push_back(tool_.host().newString(text));
    return held_.back();
  }

 private:
  Tool &tool_;
  std::vector<DMHostString *> held_;
};

}  // namespace

void addImportCommands(CLI::App &app, Tool &tool) {
  struct ImportArgs {
    std::string file;
    std::optional<std::string> output;
  };
  auto single = std::make_shared<ImportArgs>();
  auto *import = app.add_subcommand(
      "import", "Import one EMSA/MAS file as a spectrum image (Quellix_EMSAtoDM)");
  import->add_option("FILE", single->file, "EMSA/MAS file")->required();
  import->add_option(
      "-o,--output", single->output,
      "Image file to write (.json, .csv, .dm3, .dm4); JSON on standard output without it");
  import->callback([&tool, single] {
    Strings strings(tool);
  writeImported(tool, "Quellix_EMSAtoDM", {strings(single->file)}, single->output);
});

struct ProfileArgs {
  std::string folder, prefix, extension, unit;
  std::int32_t first = 0, last = 0;
  double step = 0.0;
  std::optional<std::string> output;
};
auto series = std::make_shared<ProfileArgs>();
auto *profile = app.add_subcommand("profile",
                                   "Stack the files FOLDER/PREFIX<n>.EXT, n = FIRST..LAST, into a "
                                   "line profile (Quellix_EMSAstoDMLP)");
profile->add_option("FOLDER", series->folder, "Folder holding the series")->required();
profile->add_option("PREFIX", series->prefix, "File name before the number")->required();
profile->add_option("EXT", series->extension, "File extension, without the dot")->required();
profile->add_option("FIRST", series->first, "Number of the first file")->required();
profile->add_option("LAST", series->last, "Number of the last file")->required();
profile->add_option("STEP", series->step, "Distance between neighbouring positions")->required();
profile->add_option("UNIT", series->unit, "Unit of that distance")->required();
profile->add_option(
    "-o,--output", series->output,
    "Image file to write (.json, .csv, .dm3, .dm4); JSON on standard output without it");
profile->callback([&tool, series] {
  Strings strings(tool);
  writeImported(tool, "Quellix_EMSAstoDMLP",
                {strings(series->folder), strings(series->prefix), strings(series->extension),
                 series->first, series->last, series->step, strings(series->unit)},
                series->output);
});
}  // namespace quellix::cli

}  // namespace quellix::cli
