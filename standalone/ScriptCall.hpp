// Calling a registered script function the way the host's script language
// does: native arguments built from the signature text alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/DMHostInterface.h"
#include "standalone/Signature.hpp"
#include "standalone/StandaloneHost.hpp"

namespace quellix::standalone {

// One argument, by signature type: the alternatives in ValueType's order
// (dm_string, ImageRef, ImageRef *, bool, long, ulong, double).
using ScriptArg = std::variant<DMHostString *, DMHostImage *, DMHostImage **, bool, std::int32_t,
                               std::uint32_t, double>;

struct ScriptResult {
  // Nothing for void; a string or image the caller owns; bool, long, ulong
  // and double results as double.
  std::variant<std::monostate, OwnedString, OwnedImage, double> value;
  std::optional<std::string> error;  // script error(s) raised by the call

  // The string or image result, borrowed; null for a result of another
  // kind or none.
  DMHostString *string() const;
  DMHostImage *image() const;
  // The image result for the caller to keep; none when it is not one.
  OwnedImage takeImage();
};

// The signature type that a ScriptArg alternative stands for.
ValueType scriptArgType(const ScriptArg &arg);

// Finds the registered function by name, checks the arguments against its
// signature (ArgumentError naming the function and the argument otherwise)
// and calls its address natively.
ScriptResult callScriptFunction(Host &host, const std::string &name,
                                const std::vector<ScriptArg> &args);

}  // namespace quellix::standalone
