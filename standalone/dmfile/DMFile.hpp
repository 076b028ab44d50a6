// The host's own image files, DM3 and DM4: one image (name, data, every
// dimension's calibration, intensity unit and tag tree) per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "standalone/Objects.hpp"

namespace quellix::standalone {

// A file that cannot be read or written; the text names the file and, for
// reading, the byte offset of what was not understood.
class DMFileError : public ImageFileError {
 public:
  using ImageFileError::ImageFileError;
};

// Reads the first image of a .dm3 or .dm4 file (told apart by the version
// field, not the extension); thumbnails are skipped. Throws DMFileError.
std::unique_ptr<Image> readDMFile(const std::string &path);
// The same from bytes in memory; `source` names them in messages.
std::unique_ptr<Image> readDMBytes(const unsigned char *bytes, std::size_t size,
                                   const std::string &source);

// Saves `image` as a DM file of `version` 3 or 4. Adds the signal
// description ("Meta Data") readers look for when the image has none.
// Throws DMFileError for what the format cannot hold.
// The file goes to `sink` a piece at a time, the image's values and packed
// array tags straight from where they lie; a refusal comes before the
// first byte.
void writeDM(const Image &image, int version, const ByteSink &sink);
void writeDMFile(const Image &image, const std::string &path, int version);
std::vector<unsigned char> writeDMBytes(const Image &image, int version);

// The DM version a file name asks for: 3 for ".dm3", 4 for ".dm4" (any
// case), 0 for any other name.
int dmVersionForPath(const std::string &path);

}  // namespace quellix::standalone
