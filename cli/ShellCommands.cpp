/*
 * Adds the subcommands that print the module's version, its memory figures and the signatures of
 * its script functions. Setting them up just stores callbacks, which reach the module through
 * `tool` when they run, so `tool` has to outlive the parsing.
 */
#include <cstdio>

#include "cli/Commands.hpp"

namespace quellix::cli {

namespace {

// Entry n - 1 belongs to selector n.
const char *const kMemoryFigures[6] = {
    "available physical memory",         "total physical memory",
    "committable memory available",      "total committable memory",
    "free address space of the process", "total address space of the process",
};

// Expects the function to return a real; std::get throws for any other type.
std::string figure(Tool &tool, std::uint32_t selector) {
  const auto result = tool.call("Quellix_GetMemorySize", {selector});
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", std::get<double>(result.value));
  return text;
}

}  // namespace

void addShellCommands(CLI::App &app, Tool &tool) {
  app.add_subcommand("version", "Print the module's version (Quellix_version)")->callback([&tool] {
    tool.print(tool.moduleVersion() + "\n");
  });

  auto *memory = app.add_subcommand(
      "memory",
      "Print memory figures in MiB (Quellix_GetMemorySize); -1 when the system cannot tell");
  // Parsing writes the number after this function has returned, so it lives on the heap and the
  // callback shares its ownership.
  auto selector = std::make_shared<std::uint32_t>(0);
  memory->add_option(
      "N", *selector,
      "1 available physical, 2 total physical, 3 committable now, 4 total committable, "
      "5 free address space, 6 total address space (others as 3)");
  memory->callback([&tool, memory, selector] {
    // Counting the option tells an explicit 0 from no argument.
    if (memory->count("N")) {
      tool.print(figure(tool, *selector) + "\n");
      return;
    }
    // Collected first, so a call that fails partway prints no partial table.
    std::string text;
    for (std::uint32_t n = 1; n <= 6; ++n) {
      char line[160];
      std::snprintf(line, sizeof line, "%u  %-36s %16s MiB\n", n, kMemoryFigures[n - 1],
                    figure(tool, n).c_str());
      text += line;
    }
    tool.print(text);
  });

  app.add_subcommand("functions", "List the registered script functions' signatures, in order")
      ->callback([&tool] {
        std::string text;
        for (const auto &f : tool.host().functions()) text += f.signatureText + "\n";
        tool.print(text);
      });
}

}  // namespace quellix::cli
