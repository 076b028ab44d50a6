// The one part of a script call that depends on the machine: calling a
// registered address with native arguments. FfiCall.cpp builds the call
// with libffi from the signature; CdeclCall.cpp, for 32-bit Windows where
// the cross build has no libffi, through typed cdecl pointers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "standalone/Host.hpp"
#include "standalone/ScriptCall.hpp"

namespace quellix::standalone::detail {

// Calls f's address with `args`, already checked against its signature;
// throws std::invalid_argument for a return type without a native form.
decltype(ScriptResult::value) callNative(const RegisteredFunction &f,
                                         const std::vector<ScriptArg> &args);

// Result of a registered function from the bits the machine returned.
template <typename Integer>
decltype(ScriptResult::value) integerResult(const std::string &type, Integer bits) {
  if (type == "dm_string")
    return reinterpret_cast<DMHostString *>(static_cast<std::uintptr_t>(bits));
  if (type == "ImageRef") return reinterpret_cast<DMHostImage *>(static_cast<std::uintptr_t>(bits));
  if (type == "bool") return static_cast<std::uint8_t>(bits) != 0 ? 1.0 : 0.0;
  if (type == "long") return static_cast<double>(static_cast<std::int32_t>(bits));
  if (type == "ulong") return static_cast<double>(static_cast<std::uint32_t>(bits));
  return std::monostate{};
}

}  // namespace quellix::standalone::detail
