#include "standalone/ScriptCall.hpp"

#include <ffi.h>

#include <stdexcept>

namespace quellix::standalone {

namespace {

// How each signature type crosses to native code: its libffi type and the
// ScriptArg alternative that carries it (none for void).
struct NativeType {
  const char *name;
  ffi_type *ffi;
  std::size_t argIndex;
};

template <typename T>
constexpr std::size_t argIndexOf() {
  return ScriptArg(T{}).index();
}
constexpr std::size_t kNoArg = static_cast<std::size_t>(-1);

const NativeType &nativeType(const std::string &name) {
  static const NativeType kTypes[] = {
      {"void", &ffi_type_void, kNoArg},
      {"dm_string", &ffi_type_pointer, argIndexOf<DMHostString *>()},
      {"ImageRef", &ffi_type_pointer, argIndexOf<DMHostImage *>()},
      {"ImageRef *", &ffi_type_pointer, argIndexOf<DMHostImage **>()},
      {"bool", &ffi_type_uint8, argIndexOf<bool>()},  // one byte, as C++ bool is
      {"long", &ffi_type_sint32, argIndexOf<std::int32_t>()},
      {"ulong", &ffi_type_uint32, argIndexOf<std::uint32_t>()},
      {"double", &ffi_type_double, argIndexOf<double>()},
  };
  for (const auto &type : kTypes)
    if (name == type.name) return type;
  throw std::invalid_argument("no native form for the signature type \"" + name + "\"");
}

// One argument's native value, addressed by libffi.
union Cell {
  void *pointer;
  std::uint8_t truth;
  std::int32_t s32;
  std::uint32_t u32;
  double real;
};

void *store(Cell &cell, const ScriptArg &arg) {
  return std::visit(
      [&](auto value) -> void * {
        using T = decltype(value);
        if constexpr (std::is_pointer_v<T>) {
          cell.pointer = static_cast<void *>(value);
          return &cell.pointer;
        } else if constexpr (std::is_same_v<T, bool>) {
          cell.truth = value ? 1 : 0;
          return &cell.truth;
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          cell.s32 = value;
          return &cell.s32;
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          cell.u32 = value;
          return &cell.u32;
        } else {
          cell.real = value;
          return &cell.real;
        }
      },
      arg);
}

// libffi widens integral results to a full ffi_arg.
union ReturnCell {
  ffi_arg integer;
  ffi_sarg signedInteger;
  double real;
  void *pointer;
};

decltype(ScriptResult::value) resultValue(const std::string &type, const ReturnCell &r) {
  if (type == "dm_string") return static_cast<DMHostString *>(r.pointer);
  if (type == "ImageRef") return static_cast<DMHostImage *>(r.pointer);
  if (type == "double") return r.real;
  if (type == "bool") return static_cast<std::uint8_t>(r.integer) != 0 ? 1.0 : 0.0;
  if (type == "long") return static_cast<double>(static_cast<std::int32_t>(r.signedInteger));
  if (type == "ulong") return static_cast<double>(static_cast<std::uint32_t>(r.integer));
  return std::monostate{};
}

void checkArguments(const RegisteredFunction &f, const std::vector<ScriptArg> &args) {
  const auto &types = f.signature.argumentTypes;
  if (args.size() != types.size())
    throw std::invalid_argument(f.signature.name + " takes " + std::to_string(types.size()) +
                                " argument" + (types.size() == 1 ? "" : "s") + ", not " +
                                std::to_string(args.size()));
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i].index() != nativeType(types[i]).argIndex)
      throw std::invalid_argument(f.signature.name + ": argument " + std::to_string(i + 1) +
                                  " is of type " + scriptArgType(args[i]) +
                                  ", the signature wants " + types[i]);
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

  std::vector<ffi_type *> types;
  std::vector<Cell> cells(args.size());
  std::vector<void *> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    types.push_back(nativeType(f.signature.argumentTypes[i]).ffi);
    values.push_back(store(cells[i], args[i]));
  }
  ffi_cif cif;
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(types.size()),
                   nativeType(f.signature.returnType).ffi, types.data()) != FFI_OK)
    throw std::runtime_error("libffi cannot prepare a call of \"" + f.signatureText + "\"");

  // Errors raised by this call are its own; earlier ones stay pending.
  const std::optional<std::string> earlier = host.takeScriptError();
  ReturnCell returned{};
  ffi_call(&cif, FFI_FN(f.address), &returned, values.data());
  ScriptResult result;
  result.value = resultValue(f.signature.returnType, returned);
  result.error = host.takeScriptError();
  if (earlier) host.reportScriptError(*earlier);
  return result;
}

}  // namespace quellix::standalone
