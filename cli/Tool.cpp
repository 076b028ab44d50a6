#include "cli/Tool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iostream>

#include "cli/InputFiles.hpp"
#include "standalone/ImageFiles.hpp"
#include "standalone/OutputFile.hpp"
#include "standalone/StandaloneHost.hpp"
#include "standalone/dmfile/DMFile.hpp"

namespace quellix::cli {

namespace {

std::string extensionOf(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool isImageExtension(const std::string &ext) {
  return ext == "json" || ext == "csv" || ext == "dm3" || ext == "dm4";
}

std::string reason(int error) { return std::strerror(error); }

// A folder, special file, DM or JSON image where an EMSA/MAS file
// belongs.
void refuseWrongKind(const std::string &path, const FileProbe &probe, const std::string &command) {
  switch (probe.kind) {
    case FileKind::Special:
      throw UsageError(notRegular(path, probe));
    case FileKind::Folder:
      throw UsageError(path + " is a folder, not an EMSA/MAS file: " + command +
                       " reads EMSA/MAS files (profile takes the folder of a numbered series)");
    case FileKind::DMImage:
      throw UsageError(path + " is a DM image file, not an EMSA/MAS file: " + command +
                       " reads EMSA/MAS files (filter and niox take DM image files)");
    case FileKind::JsonImage:
      throw UsageError(path + " is a JSON image file, not an EMSA/MAS file: " + command +
                       " reads EMSA/MAS files (filter and niox take JSON image files)");
    default:
      break;
  }
}

}  // namespace

int worseStatus(int a, int b) {
  auto rank = [](int s) { return s == kCannotCarryOut ? 3 : s == kScriptFailed ? 2 : s ? 1 : 0; };
  return rank(a) >= rank(b) ? a : b;
}

std::string defaultModulePath() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string dir = ".";
  if (n > 0) {
    const std::string exe(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = exe.find_last_of('/');
    if (slash != std::string::npos) dir = exe.substr(0, slash);
  }
  return dir + "/libDMQuellix.so";
}

// The module writes its diagnostic text without a line end; the line is
// ended before what comes next from the tool or the module.
void Tool::diagnostic(const std::string &text) {
  if (!verbose || text.empty()) return;
  message(text);
  diagnosticLineOpen_ = text.back() != '\n';
}

void Tool::endDiagnosticLine() {
  if (diagnosticLineOpen_) message("\n");
  diagnosticLineOpen_ = false;
}

Tool::~Tool() { finish(); }

int Tool::finish() {
  if (finished_) return kDone;
  finished_ = true;
  session_.reset();
  endDiagnosticLine();
  int error = 0;
  if (out_) {
    if (out_ == stdout) std::cout.flush();
    if (std::fflush(out_) != 0 || std::ferror(out_)) error = errno ? errno : EIO;
    // Nothing was written to a standard output closed from the start.
    if (std::fclose(out_) != 0 && !error && errno != EBADF) error = errno;
    out_ = nullptr;
  }
  int status = outReported_ ? kCannotCarryOut : kDone;
  if (error && !outReported_) {
    this->error("cannot write standard output: " + reason(error));
    status = kCannotCarryOut;
  }
  if (!errorAtLineStart_) message("\n");
  return status;
}

standalone::Session &Tool::session() {
  if (!session_) {
    // Loading a FIFO would wait for a writer for ever.
    const FileProbe module = probeFile(modulePath);
    if (module.kind == FileKind::Special)
      throw ScriptFailure("cannot load module file " + modulePath + ": it is " + module.special +
                          ", not a regular file");
    try {
      session_ = std::make_unique<standalone::Session>(modulePath);
    } catch (const std::exception &e) {
      throw ScriptFailure(e.what());
    }
    if (workerThreads > 0) session_->host().setWorkerThreads(workerThreads);
    // Results and diagnostic text appear as they come, in order.
    session_->host().setDiagnosticSink([this](const std::string &text) { diagnostic(text); });
    session_->host().setResultSink([this](const std::string &text) {
      endDiagnosticLine();
      message(text);
    });
    if (auto error = session_->host().takeScriptError()) throw ScriptFailure(*error);
  }
  return *session_;
}

standalone::ScriptResult Tool::call(const std::string &name,
                                    const std::vector<standalone::ScriptArg> &args) {
  standalone::ScriptResult result = standalone::callScriptFunction(host(), name, args);
  endDiagnosticLine();
  if (result.error) throw ScriptFailure(*result.error);
  return result;
}

std::string Tool::moduleVersion() {
  return host().stringText(call("Quellix_version", {}).string());
}

void Tool::failOutput(int error) {
  outError_ = error;
  outReported_ = true;
  throw UsageError("cannot write standard output: " + reason(error));
}

void Tool::print(const std::string &text) {
  if (!out_ || outReported_) failOutput(outError_ ? outError_ : EBADF);
  if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) failOutput(errno);
  if (std::fflush(out_) != 0) failOutput(errno);
}

void Tool::message(const std::string &text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  errorAtLineStart_ = text.back() == '\n';
}

void Tool::error(const std::string &text) {
  message((errorAtLineStart_ ? "error: " : "\nerror: ") + text + "\n");
}

void Tool::checkOutput(const std::string &path, OutputKind kind) {
  // A device or FIFO (/dev/null) has no extension to tell a format by: it
  // gets what standard output would.
  const bool stream = standalone::isStreamTarget(path);
  const std::string ext = stream ? std::string(kind == OutputKind::Svg   ? "svg"
                                               : kind == OutputKind::Csv ? "csv"
                                                                         : "json")
                                 : extensionOf(path);
  if (kind == OutputKind::Svg && ext != "svg")
    throw UsageError("--plot writes SVG: " + path + " does not end in .svg");
  if (kind == OutputKind::Csv && ext != "csv")
    throw UsageError("--csv writes CSV: " + path + " does not end in .csv");
  if (kind == OutputKind::Html && ext != "html")
    throw UsageError("--html writes HTML: " + path + " does not end in .html");
  if (kind == OutputKind::Image && !isImageExtension(ext))
    throw UsageError("cannot tell the format of " + path + ": use .json, .csv, .dm3 or .dm4");
  std::string file;
  try {
    file = standalone::writableTarget(path);
  } catch (const standalone::OutputFileError &e) {
    throw UsageError(e.what());
  }
  // The folder the file is made in: a link's target's.
  const std::string folder = standalone::folderOf(file);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0)
    throw UsageError("cannot write " + path + ": folder " + folder + ": " + reason(errno));
  if (!S_ISDIR(info.st_mode))
    throw UsageError("cannot write " + path + ": " + folder + " is not a folder");
}

void Tool::checkEmsaFile(const std::string &path, const std::string &command) {
  const FileProbe probe = probeFile(path);
  if (probe.kind == FileKind::CannotOpen)
    throw ScriptFailure("cannot open " + path + ": " + reason(probe.error));
  refuseWrongKind(path, probe, command);
}

standalone::OwnedImage Tool::loadImage(const std::string &path) {
  const std::string ext = extensionOf(path);
  const FileProbe probe = probeFile(path);
  const bool namedAsImage = ext == "json" || ext == "dm3" || ext == "dm4";
  if (probe.kind == FileKind::Folder)
    throw UsageError(path +
                     " is a folder, not an image file: profile takes the folder of a numbered "
                     "series");
  if (probe.kind == FileKind::Special) throw UsageError(notRegular(path, probe));
  if (probe.kind == FileKind::CannotOpen) {
    const std::string text = "cannot open " + path + ": " + reason(probe.error);
    if (namedAsImage) throw UsageError(text);
    throw ScriptFailure(text);
  }
  const bool json =
      probe.kind == FileKind::JsonImage || (probe.kind == FileKind::Other && ext == "json");
  const bool dm = probe.kind == FileKind::DMImage ||
                  (probe.kind == FileKind::Other && (ext == "dm3" || ext == "dm4"));
  if (json) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot open " + path + ": " + reason(errno));
    try {
      return host().addImage(standalone::readJsonImage(in, path));
    } catch (const std::exception &e) {
      throw UsageError(e.what());
    }
  }
  if (dm) {
    try {
      return host().addImage(standalone::readDMFile(path));
    } catch (const std::exception &e) {
      throw UsageError(e.what());
    }
  }
  const standalone::OwnedString name = host().newString(path);
  standalone::ScriptResult result = call("Quellix_EMSAtoDM", {name.get()});
  auto *image = std::get_if<standalone::OwnedImage>(&result.value);
  if (!image || !*image) throw ScriptFailure("Quellix_EMSAtoDM returned no image for " + path);
  return std::move(*image);
}

// The file's text or bytes go out as the writers make them, so that
// saving holds no copy of the file besides the image.
void Tool::saveImage(DMHostImage *handle, const std::optional<std::string> &path) {
  const standalone::Image &image = host().image(handle);
  if (!path) {
    standalone::writeJsonImage(
        image, [this](const char *bytes, std::size_t size) { print(std::string(bytes, size)); },
        host().workerThreads());
    return;
  }
  checkOutput(*path, OutputKind::Image);
  const std::string ext = extensionOf(*path);
  try {
    standalone::OutputFile file(*path);
    const standalone::ByteSink sink = [&file](const char *bytes, std::size_t size) {
      file.write(bytes, size);
    };
    if (ext == "dm3" || ext == "dm4")
      standalone::writeDM(image, ext == "dm3" ? 3 : 4, sink);
    else if (ext == "csv")
      standalone::writeCsvImage(image, sink, host().workerThreads());
    else
      standalone::writeJsonImage(image, sink, host().workerThreads());
    file.commit();
  } catch (const standalone::OutputFileError &e) {
    throw UsageError(e.what());
  } catch (const UsageError &) {
    throw;
  } catch (const std::exception &e) {
    throw UsageError("cannot write " + *path + ": " + e.what());
  }
}

void Tool::writeOutput(const std::string &path, const std::string &bytes) {
  try {
    standalone::writeWholeFile(path, bytes);
  } catch (const standalone::OutputFileError &e) {
    throw UsageError(e.what());
  }
}

}  // namespace quellix::cli
