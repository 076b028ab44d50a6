// Walks every failure path of one script call: for k = 1, 2, … the k-th
// failable host operation fails, until k passes the last operation the
// call makes and the call ends as it does without a fault. Each faulted
// call must report a script error naming the injected failure and return;
// after every call the host's accounting is back where it was.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "standalone/ScriptCall.hpp"
#include "standalone/StandaloneHost.hpp"

namespace quellix::testing {

// `call` makes one call with fresh arguments, gives back everything it
// holds afterwards (its result included), and returns the call's script
// error.
using SweepCall = std::function<std::optional<std::string>(standalone::Host &)>;

// The host's accounting a call must leave as it found it. Window records
// are not part of it: the host keeps a window open after its last
// reference is given back, so a report window a call opened before its
// fault stays (its reference does not).
struct HostState {
  std::size_t objects = 0, references = 0, locks = 0, misuses = 0;
  std::vector<std::string> functions;  // registered signature texts

  static HostState of(const standalone::Host &host) {
    HostState s;
    s.objects = host.liveObjects();
    s.references = host.liveReferences();
    s.locks = host.heldLocks();
    s.misuses = host.misuses().size();
    for (const auto &f : host.functions()) s.functions.push_back(f.signatureText);
    return s;
  }
};

inline void expectUnchanged(const HostState &before, const standalone::Host &host,
                            const std::string &where) {
  const HostState now = HostState::of(host);
  EXPECT_EQ(now.objects, before.objects) << where << ": live objects";
  EXPECT_EQ(now.references, before.references) << where << ": references";
  EXPECT_EQ(now.locks, before.locks) << where << ": data locks";
  EXPECT_EQ(now.functions, before.functions) << where << ": registered functions";
  EXPECT_EQ(now.misuses, before.misuses)
      << where << ": " << (host.misuses().empty() ? "" : host.misuses().back());
}

// The sweep of a call whose un-faulted outcome is `refusal`: a script error
// holding that text, or (nullopt) no script error at all.
inline void failurePathSweep(standalone::Host &host, const std::string &what, const SweepCall &call,
                             const std::optional<std::string> &refusal) {
  const HostState before = HostState::of(host);
  host.resetOperationCount();
  const auto clean = call(host);
  if (refusal) {
    ASSERT_TRUE(clean) << what << " ends without the script error \"" << *refusal << "\"";
    ASSERT_NE(clean->find(*refusal), std::string::npos) << what << ": " << *clean;
  } else {
    ASSERT_FALSE(clean) << what << " fails even without an injected fault: " << *clean;
  }
  expectUnchanged(before, host, what + " without a fault");
  const std::uint64_t operations = host.operationCount();
  for (std::uint64_t k = 1;; ++k) {
    host.resetOperationCount();
    host.failOperation(k);
    const auto error = call(host);
    host.failOperation(0);
    const std::string where =
        what + ", failing operation " + std::to_string(k) + " of " + std::to_string(operations);
    expectUnchanged(before, host, where);
    if (host.operationCount() < k) {
      EXPECT_EQ(error, clean) << where << ": not the outcome without a fault";
      ASSERT_EQ(k, operations + 1) << what << " makes another number of host operations";
      return;
    }
    ASSERT_TRUE(error) << where << " was not reported";
    EXPECT_NE(error->find("injected failure"), std::string::npos) << where << ": " << *error;
  }
}

// The sweep of a call that succeeds without a fault.
inline void faultSweep(standalone::Host &host, const std::string &function, const SweepCall &call) {
  host.resetOperationCount();
  failurePathSweep(host, function, call, std::nullopt);
  ASSERT_GT(host.operationCount(), 0u) << function << " makes no host operation to fail";
}

// A call on an input image that fills an image variable, its last
// argument; `arguments` go between the two.
struct ImageCallCase {
  std::string label;
  DMHostImage *input = nullptr;
  std::vector<standalone::ScriptArg> arguments;
};

// The sweep of `function` for each case. The variable's image is given
// back after every call, and no call may leave the input locked.
inline void imageCallSweep(standalone::Host &host, const std::string &function,
                           const std::vector<ImageCallCase> &cases) {
  for (const ImageCallCase &c : cases) {
    SCOPED_TRACE(c.label);
    faultSweep(host, function, [&](standalone::Host &h) {
      DMHostImage *variable = nullptr;
      std::vector<standalone::ScriptArg> args{c.input};
      args.insert(args.end(), c.arguments.begin(), c.arguments.end());
      args.push_back(&variable);
      const standalone::ScriptResult result = standalone::callScriptFunction(h, function, args);
      if (variable) h.release(variable);
      EXPECT_EQ(h.image(c.input).lockCount, 0) << "the input is left locked";
      return result.error;
    });
  }
}

}  // namespace quellix::testing
