#include "standalone/ScriptCall.hpp"

#include <stdexcept>
#include <utility>

#include "standalone/NativeCall.hpp"

namespace quellix::standalone {

namespace {

template <typename T>
constexpr std::size_t argIndexOf() {
  return ScriptArg(T{}).index();
}
constexpr std::size_t kNoArg = static_cast<std::size_t>(-1);

// The ScriptArg alternative that carries each signature type (none for void).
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
  argIndex(f.signature.returnType);  // a return type without a native form is refused first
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

  // Errors raised by this call are its own; earlier ones stay pending.
  const std::optional<std::string> earlier = host.takeScriptError();
  ScriptResult result;
  result.value = detail::callNative(f, args);
  result.error = host.takeScriptError();
  if (earlier) host.reportScriptError(*earlier);
  return result;
}

}  // namespace quellix::standalone
