// Writes the host's sample images as DM3 and DM4 into a folder, with the
// raw values beside each (native byte order), for another reader to check.
#include <fstream>
#include <iostream>

#include "SampleImages.hpp"
#include "standalone/dmfile/DMFile.hpp"

using namespace quellix::standalone;

int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr << "usage: dmfile_interop_writer FOLDER\n";
    return 2;
  }
  const std::string dir = argv[1];
  const std::pair<const char *, std::unique_ptr<Image>> images[] = {
      {"eds", samples::edsSpectrum()},
      {"filtered", samples::filteredSpectrum()},
      {"lineprofile", samples::lineProfile()},
  };
  try {
    for (const auto &[name, image] : images) {
      for (int version : {3, 4})
        writeDMFile(*image, dir + "/" + name + ".dm" + std::to_string(version), version);
      std::ofstream raw(dir + "/" + name + ".raw", std::ios::binary);
      raw.write(static_cast<const char *>(image->data()),
                static_cast<std::streamsize>(image->byteSize()));
      if (!raw) throw HostFailure("cannot write " + dir + "/" + name + ".raw");
    }
  } catch (const std::exception &e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
