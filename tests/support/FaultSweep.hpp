// Walks every failure path of one script call: for each k from 1 to the
// number of failable host operations a successful call makes, the k-th
// fails; the call must report a script error, return, and leave no host
// reference or data lock behind.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "standalone/Host.hpp"
#include "standalone/ScriptCall.hpp"

namespace quellix::testing {

// Gives back the string or image a call returned.
inline void releaseResult(standalone::Host &host, const standalone::ScriptResult &result) {
  if (auto *image = std::get_if<DMHostImage *>(&result.value); image && *image)
    host.release(*image);
  if (auto *text = std::get_if<DMHostString *>(&result.value); text && *text) host.release(*text);
}

// `call` makes one call with fresh arguments, gives back everything it
// holds afterwards, and returns the call's script error.
using SweepCall = std::function<std::optional<std::string>(standalone::Host &)>;

inline void faultSweep(standalone::Host &host, const std::string &function, const SweepCall &call) {
  const std::size_t references = host.liveReferences();
  host.resetOperationCount();
  const auto clean = call(host);
  ASSERT_FALSE(clean) << function << " fails even without an injected fault: " << *clean;
  ASSERT_EQ(host.liveReferences(), references) << function << " leaks without a fault";
  const std::uint64_t operations = host.operationCount();
  ASSERT_GT(operations, 0u);
  for (std::uint64_t k = 1; k <= operations; ++k) {
    host.resetOperationCount();
    host.failOperation(k);
    const auto error = call(host);
    host.failOperation(0);
    ASSERT_TRUE(error) << function << ": failing operation " << k << " of " << operations
                       << " was not reported";
    EXPECT_NE(error->find("injected failure"), std::string::npos) << *error;
    EXPECT_EQ(host.liveReferences(), references) << function << ", operation " << k;
    EXPECT_EQ(host.heldLocks(), 0u) << function << ", operation " << k;
  }
}

}  // namespace quellix::testing
