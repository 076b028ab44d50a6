#include "cli/Tool.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "standalone/ImageFiles.hpp"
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

}  // namespace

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

void Tool::divertStandardOutput() {
  if (out_ != stdout) return;
  std::fflush(stdout);
  const int results = dup(STDOUT_FILENO);
  if (results >= 0) {
    std::FILE *f = fdopen(results, "w");
    if (f) {
      out_ = f;
      dup2(STDERR_FILENO, STDOUT_FILENO);
    } else {
      close(results);
    }
  }
}

Tool::~Tool() {
  session_.reset();
  std::fflush(stdout);
  if (out_ != stdout) std::fclose(out_);
}

standalone::Session &Tool::session() {
  if (!session_) {
    divertStandardOutput();
    try {
      session_ = std::make_unique<standalone::Session>(modulePath);
    } catch (const std::exception &e) {
      throw ScriptFailure(e.what());
    }
    // Results text appears as it comes, on standard error.
    session_->host().setResultSink([](const std::string &text) {
      std::fputs(text.c_str(), stderr);
      std::fflush(stderr);
    });
    if (auto error = session_->host().takeScriptError()) throw ScriptFailure(*error);
  }
  return *session_;
}

standalone::ScriptResult Tool::call(const std::string &name,
                                    const std::vector<standalone::ScriptArg> &args) {
  standalone::ScriptResult result = standalone::callScriptFunction(host(), name, args);
  if (result.error) {
    if (auto *image = std::get_if<DMHostImage *>(&result.value); image && *image)
      host().release(*image);
    if (auto *string = std::get_if<DMHostString *>(&result.value); string && *string)
      host().release(*string);
    throw ScriptFailure(*result.error);
  }
  return result;
}

void Tool::print(const std::string &text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

DMHostImage *Tool::loadImage(const std::string &path) {
  const std::string ext = extensionOf(path);
  if (ext == "json") {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot open image file " + path + ": " + std::strerror(errno));
    try {
      return host().addImage(standalone::readJsonImage(in, path));
    } catch (const std::exception &e) {
      throw UsageError(e.what());
    }
  }
  if (ext == "dm3" || ext == "dm4") {
    try {
      return host().addImage(standalone::readDMFile(path));
    } catch (const std::exception &e) {
      throw UsageError(e.what());
    }
  }
  DMHostString *name = host().newString(path);
  standalone::ScriptResult result;
  try {
    result = call("Quellix_EMSAtoDM", {name});
  } catch (...) {
    host().release(name);
    throw;
  }
  host().release(name);
  auto *image = std::get_if<DMHostImage *>(&result.value);
  if (!image || !*image) throw ScriptFailure("Quellix_EMSAtoDM returned no image for " + path);
  return *image;
}

void Tool::saveImage(DMHostImage *handle, const std::optional<std::string> &path) {
  const standalone::Image &image = host().image(handle);
  if (!path) {
    std::ostringstream text;
    standalone::writeJsonImage(image, text);
    print(text.str());
    return;
  }
  const std::string ext = extensionOf(*path);
  if (ext == "dm3" || ext == "dm4") {
    standalone::writeDMFile(image, *path, ext == "dm3" ? 3 : 4);
    return;
  }
  if (ext != "json" && ext != "csv")
    throw UsageError("cannot tell the format of " + *path + ": use .json, .csv, .dm3 or .dm4");
  std::ofstream file(*path, std::ios::binary | std::ios::trunc);
  if (!file) throw UsageError("cannot write " + *path + ": " + std::strerror(errno));
  if (ext == "csv")
    standalone::writeCsvImage(image, file);
  else
    standalone::writeJsonImage(image, file);
  file.flush();
  if (!file) throw UsageError("cannot write " + *path + ": " + std::strerror(errno));
}

}  // namespace quellix::cli
