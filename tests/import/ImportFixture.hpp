// The fixture of the import tests: both imports called through the loaded
// module on files written to a scratch folder, and the files' texts.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "standalone/ImageFiles.hpp"
#include "standalone/Module.hpp"
#include "standalone/ScriptCall.hpp"
#include "support/EmsaText.hpp"
#include "support/ModuleFixture.hpp"
#include "support/ScratchFolder.hpp"

namespace quellix::standalone {

namespace fs = std::filesystem;

class Import : public quellix::testing::ModuleFixture<> {
 protected:
  std::string write(const std::string &name, const std::string &text) {
    return scratch_.write(name, text);
  }

  // Quellix_EMSAtoDM on a path; the image (or null) and the call's error.
  ScriptResult importFile(const std::string &path) {
    const OwnedString text = host().newString(path);
    return callScriptFunction(host(), "Quellix_EMSAtoDM", {text.get()});
  }
  OwnedImage importOk(const std::string &path) {
    ScriptResult result = importFile(path);
    EXPECT_FALSE(result.error) << path << ": " << result.error.value_or("");
    return result.takeImage();
  }

  ScriptResult profile(const std::string &folder, const std::string &prefix, const std::string &ext,
                       std::int32_t first, std::int32_t last, double step,
                       const std::string &unit) {
    const OwnedString f = host().newString(folder), p = host().newString(prefix),
                      e = host().newString(ext), u = host().newString(unit);
    return callScriptFunction(host(), "Quellix_EMSAstoDMLP",
                              {f.get(), p.get(), e.get(), first, last, step, u.get()});
  }

  const quellix::testing::ScratchFolder scratch_{"import"};
  const fs::path &dir_ = scratch_.path();
};

// A small EDS file in the standard layout.
inline std::string edsFile(const std::string &values, int points,
                           const std::string &extraHeader = "") {
  quellix::testing::EmsaText text;
  text.points = static_cast<std::uint64_t>(points);
  text.extraHeader = extraHeader;
  return text.file(values);
}

inline std::string column(std::initializer_list<double> values) {
  std::string text;
  for (double v : values) text += std::to_string(v) + "\n";
  return text;
}

// `text` with its first `from` replaced by `to`.
inline std::string replaced(std::string text, const std::string &from, const std::string &to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("no \"" + from + "\" in the test file");
  return text.replace(at, from.size(), to);
}

inline std::string notes(const std::string &path, std::initializer_list<const char *> whats) {
  std::string text;
  for (const char *what : whats) text += "NOTE : " + path + ": " + what + "\n";
  return text;
}
}  // namespace quellix::standalone
