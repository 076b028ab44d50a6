// The stand-alone host's script caller on 32-bit Windows, where the cross
// build has no libffi. Under cdecl the caller pushes every argument in
// 4-byte stack slots, last argument first (a double takes two slots, low
// word first), and pops them again itself. So any registered function can
// be called as one that takes a fixed number of 32-bit words: it reads its
// own arguments from the first slots and never touches the rest. Results
// come back in EAX (pointers, integers, truth values in its low byte) or in
// the x87 register ST0 (double), which gives one function type per register.
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "standalone/ScriptCall.hpp"

#if !defined(_WIN32) || !defined(__i386__)
#error "this caller knows the 32-bit Windows cdecl convention only"
#endif

namespace quellix::standalone {

namespace {

// Stack slots passed on every call: more than the widest signature needs
// (Quellix_NiOx: nine).
constexpr std::size_t kWords = 16;
using Words = std::array<std::uint32_t, kWords>;

template <std::size_t>
using Word = std::uint32_t;

template <typename Result, std::size_t... I>
Result callWith(DMHostFunctionAddress address, const Words &words, std::index_sequence<I...>) {
  using Function = Result(DMHOST_CALL *)(Word<I>...);
  return reinterpret_cast<Function>(address)(words[I]...);
}

template <typename Result>
Result call(DMHostFunctionAddress address, const Words &words) {
  return callWith<Result>(address, words, std::make_index_sequence<kWords>());
}

// The ScriptArg alternative that carries each signature type (none for void).
constexpr std::size_t kNoArg = static_cast<std::size_t>(-1);

template <typename T>
constexpr std::size_t argIndexOf() {
  return ScriptArg(T{}).index();
}

std::size_t argIndex(const std::string &type) {
  static const std::pair<const char *, std::size_t> kTypes[] = {
      {"void", kNoArg},
      {"dm_string", argIndexOf<DMHostString *>()},
      {"ImageRef", argIndexOf<DMHostImage *>()},
      {"ImageRef *", argIndexOf<DMHostImage **>()},
      {"bool", argIndexOf<bool>()},
      {"long", argIndexOf<std::int32_t>()},
      {"ulong", argIndexOf<std::uint32_t>()},
      {"double", argIndexOf<double>()},
  };
  for (const auto &[name, index] : kTypes)
    if (type == name) return index;
  throw std::invalid_argument("no native form for the signature type \"" + type + "\"");
}

void checkArguments(const RegisteredFunction &f, const std::vector<ScriptArg> &args) {
  const auto &types = f.signature.argumentTypes;
  if (args.size() != types.size())
    throw std::invalid_argument(f.signature.name + " takes " + std::to_string(types.size()) +
                                " argument" + (types.size() == 1 ? "" : "s") + ", not " +
                                std::to_string(args.size()));
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i].index() != argIndex(types[i]))
      throw std::invalid_argument(f.signature.name + ": argument " + std::to_string(i + 1) +
                                  " is of type " + scriptArgType(args[i]) +
                                  ", the signature wants " + types[i]);
}

// The stack slots of the arguments, in order.
Words stackWords(const RegisteredFunction &f, const std::vector<ScriptArg> &args) {
  Words words{};
  std::size_t n = 0;
  auto push = [&](std::uint32_t word) {
    if (n == kWords)
      throw std::invalid_argument(f.signature.name + " needs more than " + std::to_string(kWords) +
                                  " stack words of arguments");
    words[n++] = word;
  };
  for (const ScriptArg &arg : args) {
    std::visit(
        [&](auto value) {
          using T = decltype(value);
          if constexpr (std::is_pointer_v<T>) {
            push(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value)));
          } else if constexpr (std::is_same_v<T, double>) {
            std::uint32_t halves[2];
            std::memcpy(halves, &value, sizeof halves);
            push(halves[0]);
            push(halves[1]);
          } else {
            push(static_cast<std::uint32_t>(value));  // bool as 0 or 1; long as its bits
          }
        },
        arg);
  }
  return words;
}

decltype(ScriptResult::value) callAddress(const RegisteredFunction &f, const Words &words) {
  const std::string &type = f.signature.returnType;
  if (type == "double") return call<double>(f.address, words);
  const std::uint32_t eax = call<std::uint32_t>(f.address, words);
  if (type == "dm_string") return reinterpret_cast<DMHostString *>(std::uintptr_t{eax});
  if (type == "ImageRef") return reinterpret_cast<DMHostImage *>(std::uintptr_t{eax});
  if (type == "bool") return static_cast<std::uint8_t>(eax) != 0 ? 1.0 : 0.0;
  if (type == "long") return static_cast<double>(static_cast<std::int32_t>(eax));
  if (type == "ulong") return static_cast<double>(eax);
  return std::monostate{};
}

}  // namespace

const char *scriptArgType(const ScriptArg &arg) {
  static const char *const kNames[] = {"dm_string", "ImageRef", "ImageRef *", "bool",
                                       "long",      "ulong",    "double"};
  return kNames[arg.index()];
}

ScriptResult callScriptFunction(Host &host, const std::string &name,
                                const std::vector<ScriptArg> &args) {
  const RegisteredFunction *found = host.findFunction(name);
  if (!found) throw std::invalid_argument("no script function named " + name + " is registered");
  const RegisteredFunction f = *found;  // the call may unregister it
  checkArguments(f, args);
  argIndex(f.signature.returnType);  // a return type without a native form is refused first
  const Words words = stackWords(f, args);

  // Errors raised by this call are its own; earlier ones stay pending.
  const std::optional<std::string> earlier = host.takeScriptError();
  ScriptResult result;
  result.value = callAddress(f, words);
  result.error = host.takeScriptError();
  if (earlier) host.reportScriptError(*earlier);
  return result;
}

}  // namespace quellix::standalone
