/*
 * Turns a signature text into a Signature and maps between ValueType and the type names used in
 * such texts. parseSignature works through the trimmed text in steps: the thread-safety prefix,
 * the parentheses, the name as the last word before them, the return type, then the arguments
 * between commas. Types are normalised to one spelling before the lookup in a single table that
 * serves both directions, and text that does not fit ends in an ArgumentError quoting it.
 */
#include "standalone/Signature.hpp"

#include <cctype>

#include "standalone/Error.hpp"

namespace quellix::standalone {

namespace {

struct ValueTypeName {
  ValueType type;
  const char *name;
};
constexpr ValueTypeName kValueTypes[] = {
    {ValueType::Void, "void"},      {ValueType::String, "dm_string"},
    {ValueType::Image, "ImageRef"}, {ValueType::ImageVariable, "ImageRef *"},
    {ValueType::Bool, "bool"},      {ValueType::Long, "long"},
    {ValueType::ULong, "ulong"},    {ValueType::Double, "double"},
};

// The casts matter where char is signed: the <cctype> functions are undefined for negative values
// other than EOF, which bytes from 0x80 up would become.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isIdentifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string trim(const std::string &s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end && isSpace(s[begin])) ++begin;
  while (end > begin && isSpace(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

bool isIdentifier(const std::string &s) {
  if (s.empty() || !isIdentifierStart(s[0])) return false;
  for (char c : s)
    if (!isIdentifierChar(c)) return false;
  return true;
}

// Words joined by one space, '*' as a word of its own: "ImageRef*" and
// "ImageRef  *" both become "ImageRef *".
std::string normaliseType(const std::string &text) {
  std::string out, word;
  auto flush = [&] {
    // An empty word adds nothing, so runs of blanks, leading ones included, never put an extra
    // space into the result.
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (char c : text) {
    if (isSpace(c)) {
      flush();
    } else if (c == '*') {
      flush();
      word = "*";
      flush();
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

}  // namespace

const char *valueTypeName(ValueType type) {
  for (const auto &known : kValueTypes)
    if (known.type == type) return known.name;
  return "unknown";
}

std::optional<ValueType> valueTypeNamed(const std::string &name) {
  for (const auto &known : kValueTypes)
    if (name == known.name) return known.type;
  return std::nullopt;
}

Signature parseSignature(const std::string &text) {
  const auto fail = [&](const std::string &what) {
    throw ArgumentError("signature \"" + text + "\": " + what);
  };
  std::string rest = trim(text);
  if (rest.empty()) fail("the text is empty");

  Signature sig;
  const std::string kThreadSafe = "threadsafe";
  // A blank must follow the word, so a longer identifier that merely starts with it is not taken
  // for the prefix.
  if (rest.compare(0, kThreadSafe.size(), kThreadSafe) == 0 && rest.size() > kThreadSafe.size() &&
      isSpace(rest[kThreadSafe.size()])) {
    sig.threadSafe = true;
    rest = trim(rest.substr(kThreadSafe.size()));
  }

  const std::size_t open = rest.find('(');
  if (open == std::string::npos) fail("no '(' opens the argument list");
  const std::size_t close = rest.find(')', open);
  if (close == std::string::npos) fail("no ')' closes the argument list");
  // Without a second '(' find returns npos, the largest size_t, and the comparison is false. One
  // after the ')' is left to the next check.
  if (rest.find('(', open + 1) < close) fail("a second '(' inside the argument list");
  if (!trim(rest.substr(close + 1)).empty())
    fail("text after the argument list: \"" + trim(rest.substr(close + 1)) + "\"");

  // Head: return type, then the name as the last word.
  const std::string head = trim(rest.substr(0, open));
  // Walking back from the end lets a name follow '*' without a blank. "void Run" splits into "Run"
  // and "void".
  std::size_t nameStart = head.size();
  while (nameStart > 0 && isIdentifierChar(head[nameStart - 1])) --nameStart;
  sig.name = head.substr(nameStart);
  const std::string returnType = normaliseType(head.substr(0, nameStart));
  // For "void (long)" the walk takes "void" as the name; being a type name with nothing before it,
  // it is reported as a missing function name rather than a missing return type.
  if (sig.name.empty() || (returnType.empty() && valueTypeNamed(sig.name)))
    fail("no function name before '('");
  // The walk back also accepts digits, so a name such as "2x" gets this far and is refused here.
  if (!isIdentifier(sig.name)) fail("\"" + sig.name + "\" is not a function name");
  if (returnType.empty()) fail("no return type before " + sig.name);
  const std::optional<ValueType> returned = valueTypeNamed(returnType);
  if (!returned || returned == ValueType::ImageVariable)
    fail("unknown return type \"" + returnType + "\"");
  sig.returnType = *returned;

  const std::string list = trim(rest.substr(open + 1, close - open - 1));
  if (list.empty() || normaliseType(list) == "void") return sig;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    // At the last argument comma is npos; the length is then too large and substr cuts it to the
    // end of the list.
    const std::string type = normaliseType(list.substr(start, comma - start));
    const std::string number = std::to_string(sig.argumentTypes.size() + 1);
    // This also catches a trailing comma: "long," leaves an empty second argument.
    if (type.empty()) fail("argument " + number + " has no type");
    const std::optional<ValueType> argument = valueTypeNamed(type);
    // An empty optional compares unequal to Void, so an unknown name falls through to the next
    // check.
    if (argument == ValueType::Void)
      fail("argument " + number + " is void, which only stands alone");
    if (!argument) fail("unknown type \"" + type + "\" of argument " + number);
    sig.argumentTypes.push_back(*argument);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return sig;
}

}  // namespace quellix::standalone
