#include <cstdint>
#include <memory>
#include <string>

#include "cli/Commands.hpp"
#include "numeric/TagPaths.hpp"
#include "standalone/Objects.hpp"

namespace quellix::cli {

namespace {

const char *const kFilterNames[4] = {"first-derivative", "second-derivative", "fixed-tophat",
                                     "variable-tophat"};

// A filter type as the script language passes it: a name, or a whole
// number of any size whose low 32 bits reach the module.
std::uint32_t filterType(const std::string &text) {
  for (std::uint32_t i = 0; i < 4; ++i)
    if (text == kFilterNames[i]) return i + 1;
  const bool negative = !text.empty() && text[0] == '-';
  const std::size_t start = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (start == text.size())
    throw UsageError("--type: '" + text +
                     "' is neither a whole number nor one of first-derivative, "
                     "second-derivative, fixed-tophat, variable-tophat");
  std::uint32_t low = 0;  // arithmetic modulo 2^32
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9')
      throw UsageError("--type: '" + text +
                       "' is neither a whole number nor one of first-derivative, "
                       "second-derivative, fixed-tophat, variable-tophat");
    low = low * 10u + static_cast<std::uint32_t>(text[i] - '0');
  }
  return negative ? 0u - low : low;
}

}  // namespace

void addFilterCommand(CLI::App &app, Tool &tool) {
  struct FilterArgs {
    std::string image, type;
    std::optional<double> resolution;
    std::optional<std::string> output;
  };
  auto args = std::make_shared<FilterArgs>();
  auto *filter = app.add_subcommand("filter", "Filter a spectrum image (Quellix_SpectrumFilter)");
  filter->add_option("IMAGE", args->image, "EMSA/MAS file, or image file (.json, .dm3, .dm4)")
      ->required();
  filter
      ->add_option("-t,--type", args->type,
                   "1 first-derivative, 2 second-derivative, 3 fixed-tophat, 4 variable-tophat")
      ->required();
  filter->add_option(
      "--resolution", args->resolution,
      std::string("Detector energy resolution at Mn Ka in eV, stored as the image's \"") +
          numeric::kEnergyResolutionTag + "\" tag before the call");
  filter->add_option(
      "-o,--output", args->output,
      "Image file to write (.json, .csv, .dm3, .dm4); JSON on standard output without it");
  filter->callback([&tool, args] {
    const std::uint32_t type = filterType(args->type);
    if (args->output) Tool::checkOutput(*args->output, OutputKind::Image);
    const standalone::OwnedImage input = tool.loadImage(args->image);
    standalone::OwnedImage result;
    if (args->resolution)
      tool.host()
          .image(input.get())
          .tags->setPath(numeric::kEnergyResolutionTag,
                         standalone::TagValue::real(*args->resolution));
    tool.call("Quellix_SpectrumFilter", {input.get(), type, result.variable()});
    if (!result) throw ScriptFailure("Quellix_SpectrumFilter made no image");
    tool.saveImage(result.get(), args->output);
  });
}

}  // namespace quellix::cli
