// quellix: the stand-alone host for people. Loads the module, runs one
// script function per command, and unloads it.
#include <cstdio>
#include <exception>

#include "cli/Commands.hpp"

int main(int argc, char **argv) {
  quellix::cli::Tool tool;
  CLI::App app{
      "quellix: EMSA/MAS spectrum import, spectrum filters and the NiOx detector test, "
      "run through the DMQuellix module"};
  app.set_version_flag("--tool-version", "quellix 0.4.1");
  app.add_option("--module", tool.modulePath, "Module file to load")->capture_default_str();
  app.require_subcommand(1);
  quellix::cli::addShellCommands(app, tool);
  quellix::cli::addImportCommands(app, tool);
  quellix::cli::addFilterCommand(app, tool);
  quellix::cli::addNiOxCommand(app, tool);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  } catch (const quellix::cli::UsageError &e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 2;
  } catch (const quellix::cli::ScriptFailure &e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
