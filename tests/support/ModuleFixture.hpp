// A test through the loaded module file: a session of the stand-alone
// host, the references the module holds from the start (its functions'),
// and at the end the checks that the test left nothing behind in the host.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <utility>

#include "standalone/Module.hpp"
#include "standalone/Owned.hpp"
#include "standalone/ScriptCall.hpp"

namespace quellix::testing {

template <typename Base = ::testing::Test>
class ModuleFixture : public Base {
 protected:
  ModuleFixture() : session_(QUELLIX_MODULE_FILE), baseline_(session_.host().liveReferences()) {}
  // After the test's own objects are gone, as the fixtures built on this
  // one give theirs back before it runs.
  ~ModuleFixture() override {
    held_.clear();
    standalone::Host &h = host();
    EXPECT_EQ(h.liveReferences(), baseline_) << "a host reference was left behind";
    EXPECT_EQ(h.heldLocks(), 0u);
    EXPECT_TRUE(h.misuses().empty()) << h.misuses().front();
  }

  standalone::Host &host() { return session_.host(); }

  // Holds the reference until the test ends; the handle is lent.
  DMHostImage *keep(standalone::OwnedImage image) {
    held_.push_back(std::move(image));
    return held_.back().get();
  }
  // A script's image variable that holds `image` (null: nothing) with a
  // reference of its own; what it holds at the end is given back.
  DMHostImage **variable(DMHostImage *image = nullptr) {
    held_.push_back(image ? host().share(image) : standalone::OwnedImage());
    return held_.back().variable();
  }

  standalone::Session session_;
  const std::size_t baseline_;  // the module's references to its functions

 private:
  std::deque<standalone::OwnedImage> held_;  // stays in place as it grows
};

}  // namespace quellix::testing
