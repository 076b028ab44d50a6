// The libffi caller against functions defined here and registered straight
// through the table, covering every argument and result kind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "standalone/ScriptCall.hpp"

namespace qs = quellix::standalone;

namespace {

// The functions below are plain C function pointers with no context argument, so they reach the
// host through this pointer. SetUp points it at the current fixture's table before a test calls
// any of them.
const DMHostInterface *gTable = nullptr;

// What the last call of Mix saw.
struct Seen {
  // A copy of the text, or the getter's error message if reading failed, so that a mismatch in the
  // test shows the reason.
  std::string text;
  DMHostImage *image = nullptr;
  bool truth = false;
  std::int32_t s32 = 0;
  std::uint32_t u32 = 0;
  double real = 0.0;
} gSeen;

// Puts pointers, a bool, 32-bit integers and a double in one signature and records them in gSeen,
// so a value passed with the wrong width or in the wrong place shows up there.
double DMHOST_CALL Mix(DMHostString *s, DMHostImage *image, bool truth, std::int32_t s32,
                       std::uint32_t u32, double real) {
  const char *text = nullptr;
  DMHostError error;
  gSeen.text = gTable->StringGetText(s, &text, &error) == 0 ? text : error.message;
  gSeen.image = image;
  gSeen.truth = truth;
  gSeen.s32 = s32;
  gSeen.u32 = u32;
  gSeen.real = real;
  return real * 2.0;
}

// Hands its caller a new string with its reference, "hi" giving "hi!". If the text can't be read,
// out stays null and null is returned.
DMHostString *DMHOST_CALL Echo(DMHostString *s) {
  const char *text = nullptr;
  DMHostString *out = nullptr;
  DMHostError error;
  if (gTable->StringGetText(s, &text, &error) == 0)
    gTable->StringCreate((std::string(text) + "!").c_str(), &out, &error);
  return out;
}

// Passes size on unchecked, so that a size of 0 makes the host refuse. The refusal is reported as
// a script error and the result is null.
DMHostImage *DMHOST_CALL MakeImage(std::int32_t size) {
  DMHostImage *image = nullptr;
  DMHostError error;
  if (gTable->CreateReal1DImage("made", 8, size, &image, &error) != 0)
    gTable->ReportScriptError(error.message);
  return image;
}

// Replaces the caller's variable with the input, as a glue function does.
void DMHOST_CALL Store(DMHostImage *image, DMHostImage **variable) {
  // The new reference is taken before the old one is dropped. If the variable already held this
  // image by its last reference, releasing first would destroy it.
  gTable->ImageAddRef(image);
  gTable->ImageRelease(*variable);
  *variable = image;
}

bool DMHOST_CALL Not(bool b) { return !b; }
std::int32_t DMHOST_CALL Negate(std::int32_t x) { return -x; }
// Unsigned, so 2000000000 gives 4000000000, which a signed 32-bit result could not hold.
std::uint32_t DMHOST_CALL Twice(std::uint32_t x) { return 2 * x; }

void DMHOST_CALL Fail() { gTable->ReportScriptError("boom"); }

// The cast drops the function's type. From then on the signature text alone describes the
// arguments, so it must agree with the C++ declaration.
template <typename F>
DMHostFunctionAddress address(F *f) {
  return reinterpret_cast<DMHostFunctionAddress>(f);
}

// Registers the functions in a fresh host for each test. The handles stay held throughout, which
// makes handles.size() the number of live references a test must come back to.
class ScriptCall : public ::testing::Test {
 protected:
  void SetUp() override {
    gTable = host.table();
    const std::pair<const char *, DMHostFunctionAddress> functions[] = {
        {"double Mix(dm_string, ImageRef, bool, long, ulong, double)", address(&Mix)},
        {"dm_string Echo(dm_string)", address(&Echo)},
        {"ImageRef MakeImage(long)", address(&MakeImage)},
        {"void Store(ImageRef, ImageRef *)", address(&Store)},
        {"bool Not(bool)", address(&Not)},
        {"long Negate(long)", address(&Negate)},
        {"ulong Twice(ulong)", address(&Twice)},
        {"void Fail()", address(&Fail)},
    };
    for (const auto &f : functions) {
      DMHostFunction *handle = nullptr;
      DMHostError error;
      // A fatal failure leaves SetUp before the push_back, so handles holds only what was really
      // registered and TearDown releases nothing else.
      ASSERT_EQ(gTable->NewCallbackFunction(f.first, f.second, &handle, &error), 0)
          << error.message;
      handles.push_back(handle);
    }
  }
  void TearDown() override {
    for (DMHostFunction *f : handles) host.release(f);
  }

  qs::Host host;
  std::vector<DMHostFunction *> handles;
};

}  // namespace

TEST_F(ScriptCall, PassesEveryArgumentKind) {
  // The two owners keep the string and image alive during both calls; the arguments are the raw
  // handles borrowed from them.
  const qs::OwnedString text = host.newString("path");
  const qs::OwnedImage owned =
      host.addImage(std::make_unique<qs::Image>("i", DMHOST_REAL8, std::vector<std::int64_t>{3}));
  DMHostString *s = text.get();
  DMHostImage *image = owned.get();
  // The extremes of both integer kinds: a mix-up of signed and unsigned would change either value.
  const std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  const auto result = qs::callScriptFunction(host, "Mix", {s, image, true, kMin, kMax, -0.375});
  EXPECT_EQ(gSeen.text, "path");
  EXPECT_EQ(gSeen.image, image);
  EXPECT_TRUE(gSeen.truth);
  EXPECT_EQ(gSeen.s32, kMin);
  EXPECT_EQ(gSeen.u32, kMax);
  EXPECT_EQ(gSeen.real, -0.375);
  // -0.375 and its double are exact in binary, so plain equality is enough.
  EXPECT_EQ(std::get<double>(result.value), -0.75);
  EXPECT_FALSE(result.error);

  // gSeen.truth is still true from the first call, so reading false proves that this call passed
  // it.
  qs::callScriptFunction(host, "Mix", {s, image, false, 0, 0u, 0.0});
  EXPECT_FALSE(gSeen.truth);
}

TEST_F(ScriptCall, ReturnsEveryResultKind) {
  qs::OwnedString s = host.newString("hi");
  // The result owns the reference to the string that Echo created, until it is overwritten or
  // destroyed.
  auto echoed = qs::callScriptFunction(host, "Echo", {s.get()});
  EXPECT_EQ(host.stringText(echoed.string()), "hi!");

  auto made = qs::callScriptFunction(host, "MakeImage", {std::int32_t{5}});
  EXPECT_EQ(host.image(made.image()).count(), 5);

  // Bool and integer results arrive as doubles in the result's value: true as 1.0, the long -7 as
  // -7.0.
  EXPECT_EQ(std::get<double>(qs::callScriptFunction(host, "Not", {false}).value), 1.0);
  EXPECT_EQ(std::get<double>(qs::callScriptFunction(host, "Not", {true}).value), 0.0);
  EXPECT_EQ(std::get<double>(qs::callScriptFunction(host, "Negate", {std::int32_t{7}}).value),
            -7.0);
  EXPECT_EQ(std::get<double>(qs::callScriptFunction(host, "Twice", {2000000000u}).value),
            4000000000.0);
  // A void function leaves the value empty, and the error that Fail raises does not make the call
  // throw.
  EXPECT_TRUE(
      std::holds_alternative<std::monostate>(qs::callScriptFunction(host, "Fail", {}).value));

  // The results are the caller's references: giving them back leaves none.
  s.reset();
  echoed = qs::ScriptResult();
  made = qs::ScriptResult();
  EXPECT_EQ(host.liveReferences(), handles.size());
}

TEST_F(ScriptCall, ImageVariableIsReplacedInPlace) {
  // detach gives up the owner, so the test itself must release the one reference each handle
  // carries.
  auto make = [&] {
    return host
        .addImage(std::make_unique<qs::Image>("i", DMHOST_REAL8, std::vector<std::int64_t>{1}))
        .detach();
  };
  DMHostImage *input = make();
  DMHostImage *variable = make();
  DMHostImage *old = variable;
  // Store raises input from one reference to two and drops old from one to none, then points
  // variable at input.
  qs::callScriptFunction(host, "Store", {input, &variable});
  EXPECT_EQ(variable, input);
  EXPECT_THROW(host.image(old), qs::ArgumentError);  // its only reference was the variable's
  // Input now has two references, the test's own and the one Store gave the variable, hence two
  // releases of the same handle.
  host.release(variable);
  host.release(input);
  EXPECT_EQ(host.liveReferences(), handles.size());
}

TEST_F(ScriptCall, ErrorsRaisedByTheCallAreItsOwn) {
  // An error already pending before the call must neither leak into the result nor be lost: the
  // result holds "boom" alone and the host still gives "earlier" afterwards.
  host.reportScriptError("earlier");
  const auto result = qs::callScriptFunction(host, "Fail", {});
  EXPECT_EQ(result.error, "boom");
  EXPECT_EQ(host.takeScriptError(), "earlier");

  // A host refusal inside the call reaches the result too.
  const auto refused = qs::callScriptFunction(host, "MakeImage", {std::int32_t{0}});
  EXPECT_EQ(refused.image(), nullptr);
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->find("CreateReal1DImage"), std::string::npos) << *refused.error;
}

TEST_F(ScriptCall, RefusesCallsThatDoNotFitTheSignature) {
  struct Case {
    const char *name;
    std::vector<qs::ScriptArg> args;
    const char *message;
  };
  // Arguments must match in number and in exact type: 1u is a ulong and is not converted to long.
  // The casts in the Store case give the null pointers a type; the first one fits, so the message
  // names argument 2.
  const Case cases[] = {
      {"Nobody", {}, "no script function named Nobody is registered"},
      {"Negate", {}, "Negate takes 1 argument, not 0"},
      {"Fail", {true}, "Fail takes 0 arguments, not 1"},
      {"Negate", {1u}, "Negate: argument 1 is of type ulong, the signature wants long"},
      {"Store",
       {static_cast<DMHostImage *>(nullptr), static_cast<DMHostImage *>(nullptr)},
       "Store: argument 2 is of type ImageRef, the signature wants ImageRef *"},
      {"Echo", {0.5}, "Echo: argument 1 is of type double, the signature wants dm_string"},
  };
  for (const auto &c : cases) {
    try {
      qs::callScriptFunction(host, c.name, c.args);
      // Reached only if the call did not throw; the loop then goes on to the next case.
      ADD_FAILURE() << c.message << ": nothing thrown";
    } catch (const qs::ArgumentError &e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}
