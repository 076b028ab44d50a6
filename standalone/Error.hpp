// The errors of the stand-alone host's public API. They share one base, so
// that a caller who only reports them (the tool, the Python package)
// catches one type; each text names what was refused and why.
#pragma once

#include <stdexcept>

namespace quellix::standalone {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Refusal of an operation on host objects; the table turns it into a
// failed status with this text.
class HostFailure : public Error {
 public:
  using Error::Error;
};

// A call of the API that does not fit what it was given: a handle that is
// unknown or of another kind, arguments that do not fit a signature, a
// signature text that does not parse.
class ArgumentError : public Error {
 public:
  using Error::Error;
};

// A file that cannot be read or written as an image (JSON, CSV, DM); the
// text names the file and what is wrong.
class ImageFileError : public Error {
 public:
  using Error::Error;
};

}  // namespace quellix::standalone
