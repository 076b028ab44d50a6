/*
 * Checks that the text of a script function's declaration is parsed into a name, a return type,
 * argument types and a thread-safe flag, or is refused with an ArgumentError. Both tests walk a
 * table of texts, one for texts that parse and one for texts that must throw. Types are compared
 * by the names valueTypeName gives them, so the expected columns hold the normalised spelling and
 * not the one in the text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standalone/Error.hpp"
#include "standalone/Signature.hpp"

using quellix::standalone::ArgumentError;
using quellix::standalone::parseSignature;
using quellix::standalone::Signature;
using quellix::standalone::valueTypeName;

namespace {
// The normalised names of the argument types.
std::vector<std::string> argumentNames(const Signature &s) {
  std::vector<std::string> names;
  for (const auto type : s.argumentTypes) names.push_back(valueTypeName(type));
  return names;
}
}  // namespace

TEST(Signature, ParsesAndNormalisesGoodTexts) {
  struct Case {
    const char *text;
    const char *returnType;
    const char *name;
    std::vector<std::string> arguments;
  };
  // Empty parentheses and a lone void both mean no arguments. Blanks are free around names, commas
  // and the star: "ImageRef*" and "ImageRef  *  " both come out as "ImageRef *".
  const Case cases[] = {
      {"dm_string Quellix_version(void)", "dm_string", "Quellix_version", {}},
      {"void f()", "void", "f", {}},
      {"  double   g ( ulong )  ", "double", "g", {"ulong"}},
      {"void Quellix_NiOx(ImageRef, bool, bool, bool, bool, bool, double, ImageRef *)",
       "void",
       "Quellix_NiOx",
       {"ImageRef", "bool", "bool", "bool", "bool", "bool", "double", "ImageRef *"}},
      {"ImageRef h(ImageRef*,long,dm_string)",
       "ImageRef",
       "h",
       {"ImageRef *", "long", "dm_string"}},
      {"bool _x2(ImageRef  *  )", "bool", "_x2", {"ImageRef *"}},
  };
  for (const auto &c : cases) {
    const Signature s = parseSignature(c.text);
    EXPECT_STREQ(valueTypeName(s.returnType), c.returnType) << c.text;
    EXPECT_EQ(s.name, c.name) << c.text;
    EXPECT_EQ(argumentNames(s), c.arguments) << c.text;
    EXPECT_FALSE(s.threadSafe) << c.text;
  }
  // The prefix sets the flag and is not taken for the return type; the name after it is still
  // found.
  EXPECT_TRUE(parseSignature("threadsafe long n(void)").threadSafe);
  EXPECT_EQ(parseSignature("threadsafe long n(void)").name, "n");
}

TEST(Signature, RefusesBadTextsSayingWhy) {
  struct Case {
    const char *text;
    const char *why;
  };
  // Argument numbers in the messages count from 1, and an empty place counts too: "long," has an
  // argument 2 without a type. "ImageRef *" is accepted as an argument type but not as a return
  // type, and an argument may not carry a name.
  const Case cases[] = {
      {"", "the text is empty"},
      {"   ", "the text is empty"},
      {"void f", "no '(' opens the argument list"},
      {"void f(long", "no ')' closes the argument list"},
      {"void f(long) const", "text after the argument list: \"const\""},
      {"void f(long(x))", "a second '(' inside the argument list"},
      {"void (long)", "no function name before '('"},
      {"f(long)", "no return type before f"},
      {"void 9f(long)", "\"9f\" is not a function name"},
      {"string f(long)", "unknown return type \"string\""},
      {"ImageRef * f(long)", "unknown return type \"ImageRef *\""},
      {"void f(long,)", "argument 2 has no type"},
      {"void f(, long)", "argument 1 has no type"},
      {"void f(long, void)", "argument 2 is void, which only stands alone"},
      {"void f(int)", "unknown type \"int\" of argument 1"},
      {"void f(long count)", "unknown type \"long count\" of argument 1"},
      {"void f(ImageRef &)", "unknown type \"ImageRef &\" of argument 1"},
  };
  for (const auto &c : cases) {
    try {
      parseSignature(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ArgumentError &e) {
      // The whole message is compared, so "void f" must give exactly: signature "void f": no '('
      // opens the argument list.
      EXPECT_EQ(e.what(), "signature \"" + std::string(c.text) + "\": " + c.why);
    }
  }
}
