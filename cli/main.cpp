// quellix: the stand-alone host for people. Loads the module, runs one
// script function per command, and unloads it.
#include <csignal>
#include <exception>

#include "cli/Commands.hpp"
#include "history/HistoryError.hpp"
#include "standalone/OutputFile.hpp"

int main(int argc, char **argv) {
  using namespace quellix::cli;
  // A reader that went away is a write error of standard output, reported
  // as such, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  // An interrupted command leaves no half-written output's temporary file.
  quellix::standalone::removeTemporaryFilesOnSignals();

  Tool tool;
  CLI::App app{
      "quellix: EMSA/MAS spectrum import, spectrum filters and the NiOx detector test, "
      "run through the DMQuellix module"};
  // Options are taken in the order they are declared: the module and the
  // verbosity before the version flag loads the module.
  app.add_option("--module", tool.modulePath, "Module file to load")->capture_default_str();
  app.add_flag("-v,--verbose", tool.verbose,
               "Show the module's own diagnostics (its data reader's line count) on standard "
               "error");
  app.add_option("--threads", tool.workerThreads,
                 "Threads the module may use to read files, and the tool to write JSON and CSV "
                 "(default: the CPUs the process may run on)")
      ->check(CLI::Range(1, 1024));
  app.set_version_flag(
      "--version,--tool-version", [&tool] { return tool.moduleVersion(); },
      "Print the module's version (Quellix_version) and exit");
  app.require_subcommand(1);
  app.fallthrough();
  addShellCommands(app, tool);
  addImportCommands(app, tool);
  addFilterCommand(app, tool);
  addNiOxCommand(app, tool);
  addQcCommand(app, tool);

  int status = kDone;
  try {
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForVersion &e) {
      tool.print(std::string(e.what()) + "\n");
    }
  } catch (const CLI::ParseError &e) {
    status = app.exit(e) == 0 ? kDone : kCannotCarryOut;
  } catch (const UsageError &e) {
    tool.error(e.what());
    status = kCannotCarryOut;
  } catch (const quellix::history::HistoryError &e) {
    tool.error(e.what());
    status = kCannotCarryOut;
  } catch (const std::exception &e) {
    tool.error(e.what());
    status = kScriptFailed;
  }
  return worseStatus(worseStatus(status, tool.status()), tool.finish());
}
