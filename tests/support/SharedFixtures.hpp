// The shared fixture files beside the tree (QUELLIX_SHARED_DIR/fixtures).
// A test that reads them and finds them missing is skipped on a
// developer's machine; in CI (the environment variable CI set) it fails,
// since there a skip would hide that the test never ran.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quellix::testing {

inline std::filesystem::path sharedFixtures(const std::string &part) {
  return std::filesystem::path(QUELLIX_SHARED_DIR) / "fixtures" / part;
}

inline bool inContinuousIntegration() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace quellix::testing

// Ends the test unless `present`: a skip, or in CI a failure, saying that
// `what` is missing.
#define QUELLIX_NEEDS_SHARED_FIXTURES(present, what)                                     \
  do {                                                                                   \
    if (!(present)) {                                                                    \
      if (::quellix::testing::inContinuousIntegration())                                 \
        FAIL() << what << " missing: CI runs every test that reads the shared fixtures"; \
      GTEST_SKIP() << what << " missing";                                                \
    }                                                                                    \
  } while (false)
