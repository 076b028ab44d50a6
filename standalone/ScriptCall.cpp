/*
 * Calls a registered script function by name and returns its result together with the script
 * errors it raised. The arguments are matched against the parsed signature, detail::callNative
 * makes the call, and a string or image that comes back is wrapped so that the ScriptResult owns
 * it. Errors travel through the Host's one pending list, so those already there are set aside
 * before the call and put back after it returns.
 */
#include "standalone/ScriptCall.hpp"

#include <type_traits>
#include <utility>

#include "standalone/NativeCall.hpp"

namespace quellix::standalone {

namespace {

// ScriptArg's alternatives follow ValueType, after Void.
static_assert(std::is_same_v<std::variant_alternative_t<0, ScriptArg>, DMHostString *> &&
              std::is_same_v<std::variant_alternative_t<2, ScriptArg>, DMHostImage **> &&
              std::is_same_v<std::variant_alternative_t<6, ScriptArg>, double> &&
              static_cast<int>(ValueType::String) == 1 && static_cast<int>(ValueType::Double) == 7);

void checkArguments(const RegisteredFunction &f, const std::vector<ScriptArg> &args) {
  const auto &types = f.signature.argumentTypes;
  // The count is settled first because the loop below indexes the signature's types by argument
  // position.
  if (args.size() != types.size())
    throw ArgumentError(f.signature.name + " takes " + std::to_string(types.size()) + " argument" +
                        (types.size() == 1 ? "" : "s") + ", not " + std::to_string(args.size()));
  for (std::size_t i = 0; i < args.size(); ++i)
    if (scriptArgType(args[i]) != types[i])
      throw ArgumentError(f.signature.name + ": argument " + std::to_string(i + 1) +
                          " is of type " + valueTypeName(scriptArgType(args[i])) +
                          ", the signature wants " + valueTypeName(types[i]));
}

}  // namespace

// The offset skips Void, which has no alternative: a DMHostString * at index 0 gives String (1), a
// double at index 6 gives Double (7).
ValueType scriptArgType(const ScriptArg &arg) { return static_cast<ValueType>(arg.index() + 1); }

DMHostString *ScriptResult::string() const {
  const auto *owned = std::get_if<OwnedString>(&value);
  return owned ? owned->get() : nullptr;
}

DMHostImage *ScriptResult::image() const {
  const auto *owned = std::get_if<OwnedImage>(&value);
  return owned ? owned->get() : nullptr;
}

OwnedImage ScriptResult::takeImage() {
  auto *owned = std::get_if<OwnedImage>(&value);
  // The variant still holds its OwnedImage alternative after the move; only the handle's ownership
  // passes to the caller.
  return owned ? std::move(*owned) : OwnedImage();
}

ScriptResult callScriptFunction(Host &host, const std::string &name,
                                const std::vector<ScriptArg> &args) {
  const RegisteredFunction *found = host.findFunction(name);
  if (!found) throw ArgumentError("no script function named " + name + " is registered");
  const RegisteredFunction f = *found;  // the call may unregister it
  checkArguments(f, args);

  // Errors raised by this call are its own; earlier ones stay pending.
  const std::optional<std::string> earlier = host.takeScriptError();
  ScriptResult result;
  result.value = std::visit(
      [](auto native) -> decltype(ScriptResult::value) {
        using T = decltype(native);
        // Only strings and images come back as pointers; Void's empty value and numbers pass
        // through unchanged.
        if constexpr (std::is_pointer_v<T>)
          return Owned<std::remove_pointer_t<T>>(native);
        else
          return native;
      },
      detail::callNative(f, args));
  result.error = host.takeScriptError();
  // Several earlier errors return to the list as one message, since taking them joined them with
  // newlines.
  if (earlier) host.reportScriptError(*earlier);
  return result;
}

}  // namespace quellix::standalone
