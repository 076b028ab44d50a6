#include <memory>

#include "cli/Commands.hpp"
#include "cli/SpectrumPlot.hpp"

namespace quellix::cli {

void addNiOxCommand(CLI::App &app, Tool &tool) {
  struct NiOxArgs {
    std::string image;
    bool resolution = false, holeCount = false, fiori = false, total = false, solidAngle = false,
         all = false;
    std::optional<double> thickness;
    std::optional<std::string> fit, plot;
  };
  auto args = std::make_shared<NiOxArgs>();
  auto *niox = app.add_subcommand(
      "niox",
      "Evaluate an EDS detector from a NiOx thin-film spectrum (Quellix_NiOx); prints the report");
  niox->add_option("IMAGE", args->image, "EMSA/MAS file, or image file (.json, .dm3, .dm4)")
      ->required();
  niox->add_flag("--resolution", args->resolution, "Energy resolution from a fit of Ni Ka");
  niox->add_flag("--hole-count", args->holeCount, "Inverse hole count");
  niox->add_flag("--fiori", args->fiori, "Fiori peak-to-background ratio");
  niox->add_flag("--total", args->total, "Total peak-to-background ratio");
  niox->add_flag("--solid-angle", args->solidAngle, "Collection solid angle (needs --thickness)");
  niox->add_flag("--all", args->all, "All five analyses");
  niox->add_option("--thickness", args->thickness, "NiOx film thickness in nm");
  niox->add_option("--fit", args->fit,
                   "Write the fitted Ni Ka curve (\"Gaussian Fit\") to this image file");
  niox->add_option("--plot", args->plot,
                   "Draw the Ni K region (6 to 9.5 keV) with windows and fit as an SVG file");
  niox->callback([&tool, args] {
    if (args->all)
      args->resolution = args->holeCount = args->fiori = args->total = args->solidAngle = true;
    if (args->solidAngle && !args->thickness)
      throw UsageError("the solid angle needs the film thickness: add --thickness NM");
    if (!(args->resolution || args->holeCount || args->fiori || args->total || args->solidAngle))
      throw UsageError(
          "niox: no analysis selected: pick one of --resolution, --hole-count, --fiori, --total, "
          "--solid-angle, or --all");
    if (args->fit && !args->resolution)
      throw UsageError("--fit writes the Ni Ka fit, which only --resolution (or --all) makes");
    if (args->fit) Tool::checkOutput(*args->fit, OutputKind::Image);
    if (args->plot) Tool::checkOutput(*args->plot, OutputKind::Svg);

    DMHostImage *input = tool.loadImage(args->image);
    DMHostImage *fit = nullptr;
    auto giveBack = [&] {
      if (fit) tool.host().release(fit);
      tool.host().release(input);
    };
    try {
      const std::size_t windowsBefore = tool.host().windows().size();
      std::optional<ScriptFailure> failure;
      try {
        tool.call("Quellix_NiOx",
                  {input, args->resolution, args->holeCount, args->fiori, args->total,
                   args->solidAngle, args->thickness.value_or(0.0), &fit});
      } catch (const ScriptFailure &e) {
        failure = e;  // the report written so far is still shown
      }
      const auto &windows = tool.host().windows();
      try {
        for (std::size_t i = windowsBefore; i < windows.size(); ++i) {
          std::string text = windows[i].title + "\n" + windows[i].text;
          if (text.back() != '\n') text += '\n';
          tool.print(text);
        }
      } catch (const UsageError &) {
        if (failure) tool.error(failure->what());
        throw;
      }
      if (failure) throw *failure;
      // Both drawn before either is written: a plot that cannot be drawn
      // leaves no file behind.
      std::string svg;
      if (args->plot) {
        try {
          svg = plotNiKRegion(tool.host().image(input), fit ? &tool.host().image(fit) : nullptr);
        } catch (const EmptyPlot &e) {
          throw ScriptFailure(std::string("--plot: ") + e.what());
        }
      }
      if (args->fit) tool.saveImage(fit, args->fit);
      if (args->plot) Tool::writeOutput(*args->plot, svg);
    } catch (...) {
      giveBack();
      throw;
    }
    giveBack();
  });
}

}  // namespace quellix::cli
