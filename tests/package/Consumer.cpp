// Reads an EMSA/MAS file with the package's EMSA reader, imports the same
// file through the installed module in the stand-alone host, writes that
// image as JSON and evaluates it as NiOx records, and fails unless reader
// and module agree.
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include "emsa/EMSASpectrum.hpp"
#include "records/NiOxResults.hpp"
#include "standalone/ImageFiles.hpp"
#include "standalone/Module.hpp"
#include "standalone/ScriptCall.hpp"
#include "standalone/StandaloneHost.hpp"

namespace qs = quellix::standalone;

int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr << "usage: quellix_consumer EMSA-FILE\n";
    return 2;
  }
  const std::string path = argv[1];
  try {
    quellix::emsa::EMSASpectrum record;
    std::ifstream in;
    if (!record.open(path, in)) {
      std::cerr << path << ": " << record.openFailure() << "\n";
      return 1;
    }
    const int start = record.readHeader(in);
    record.readData(in, start);
    record.close(in);

    qs::Session session(QUELLIX_MODULE_FILE);
    const qs::OwnedString name = session.host().newString(path);
    qs::ScriptResult result =
        qs::callScriptFunction(session.host(), "Quellix_EMSAtoDM", {name.get()});
    auto *image = std::get_if<qs::OwnedImage>(&result.value);
    if (result.error || !image) {
      std::cerr << "Quellix_EMSAtoDM: " << result.error.value_or("no image") << "\n";
      return 1;
    }
    const qs::Image &imported = session.host().image(image->get());
    std::ostringstream json;
    qs::writeJsonImage(imported, json, session.host().workerThreads());

    // The import keeps the values as 4-byte reals.
    const std::int64_t channels = imported.dimensions.at(0).size;
    bool same = channels == record.nPoints;
    for (std::int32_t i = 0; same && i < record.nPoints; ++i)
      same = static_cast<float>(record.data[i]) == static_cast<float>(imported.value(i));
    if (!same) {
      std::cerr << "the module's image of " << path << " differs from the reader's spectrum\n";
      return 1;
    }
    if (json.str().rfind("{", 0) != 0) {
      std::cerr << "the image as JSON is not an object\n";
      return 1;
    }
    quellix::niox::Selection resolution;
    resolution.energyResolution = true;
    const quellix::records::FileResults results =
        quellix::records::evaluateImage(path, imported, resolution, std::nullopt);
    const quellix::records::Json object = quellix::records::resultsJson(results);
    if (!object.contains("energyResolution") || object["energyResolution"].contains("error")) {
      std::cerr << "no energy resolution in " << quellix::records::jsonText(object) << "\n";
      return 1;
    }
    std::cout << "consumer: " << channels << " channels, reader and module agree\n";
  } catch (const std::exception &e) {
    std::cerr << path << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
