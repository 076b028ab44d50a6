// The quellix subcommands, one group per file.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/Tool.hpp"

namespace quellix::cli {

void addShellCommands(CLI::App &app, Tool &tool);   // version, memory, functions
void addImportCommands(CLI::App &app, Tool &tool);  // import, profile
void addFilterCommand(CLI::App &app, Tool &tool);   // filter
void addNiOxCommand(CLI::App &app, Tool &tool);     // niox
void addQcCommand(CLI::App &app, Tool &tool);       // qc

}  // namespace quellix::cli
