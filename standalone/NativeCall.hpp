// The one part of a script call that depends on the machine: calling a
// registered address with native arguments. FfiCall.cpp builds the call
// with libffi from the signature; CdeclCall.cpp, for 32-bit Windows where
// the cross build has no libffi, through typed cdecl pointers.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "standalone/ScriptCall.hpp"
#include "standalone/Signature.hpp"

namespace quellix::standalone::detail {

// A result as the machine returned it: a string or image is a new
// reference for the caller.
using NativeResult = std::variant<std::monostate, DMHostString *, DMHostImage *, double>;

// Calls f's address with `args`, already checked against its signature.
NativeResult callNative(const RegisteredFunction &f, const std::vector<ScriptArg> &args);

// Result of a registered function from the bits the machine returned.
template <typename Integer>
NativeResult integerResult(ValueType type, Integer bits) {
  switch (type) {
    case ValueType::String:
      return reinterpret_cast<DMHostString *>(static_cast<std::uintptr_t>(bits));
    case ValueType::Image:
      return reinterpret_cast<DMHostImage *>(static_cast<std::uintptr_t>(bits));
    case ValueType::Bool:
      return static_cast<std::uint8_t>(bits) != 0 ? 1.0 : 0.0;
    case ValueType::Long:
      return static_cast<double>(static_cast<std::int32_t>(bits));
    case ValueType::ULong:
      return static_cast<double>(static_cast<std::uint32_t>(bits));
    default:
      return std::monostate{};
  }
}

}  // namespace quellix::standalone::detail
