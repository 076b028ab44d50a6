// Script calls through libffi: the call interface is built from the
// signature text alone, so no code knows the module's six functions.
#include <ffi.h>

#include <stdexcept>

#include "standalone/NativeCall.hpp"

namespace quellix::standalone::detail {

namespace {

ffi_type *ffiType(ValueType type) {
  switch (type) {
    case ValueType::Void:
      return &ffi_type_void;
    case ValueType::Bool:
      return &ffi_type_uint8;  // one byte, as C++ bool is
    case ValueType::Long:
      return &ffi_type_sint32;
    case ValueType::ULong:
      return &ffi_type_uint32;
    case ValueType::Double:
      return &ffi_type_double;
    default:
      return &ffi_type_pointer;  // dm_string, ImageRef, ImageRef *
  }
}

// One argument's native value, addressed by libffi.
union Cell {
  void *pointer;
  std::uint8_t truth;
  std::int32_t s32;
  std::uint32_t u32;
  double real;
};

// Returns the address of the member just written, not a copy, so the cell must stay in place until
// the call is done.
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
          // Double lands here as the remaining case; another arithmetic type added to ScriptArg
          // would be converted to double without notice.
          cell.real = value;
          return &cell.real;
        }
      },
      arg);
}

// libffi widens integral results to a full ffi_arg.
union ReturnCell {
  ffi_arg integer;
  double real;
  void *pointer;
};

}  // namespace

// The signature's types are indexed by argument position, so args must not outnumber them, and
// each held value must already have the type declared there.
NativeResult callNative(const RegisteredFunction &f, const std::vector<ScriptArg> &args) {
  std::vector<ffi_type *> types;
  // Sized up front because values keeps addresses into it; growing it in the loop could move the
  // cells and leave those addresses dangling.
  std::vector<Cell> cells(args.size());
  std::vector<void *> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    types.push_back(ffiType(f.signature.argumentTypes[i]));
    values.push_back(store(cells[i], args[i]));
  }
  // The prepared interface keeps the pointer to the types array, so types must live unchanged
  // until ffi_call returns.
  ffi_cif cif;
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(types.size()),
                   ffiType(f.signature.returnType), types.data()) != FFI_OK)
    throw Error("libffi cannot prepare a call of \"" + f.signatureText + "\"");
  // Zeroed first, since a void function writes nothing here and the integer read below then yields
  // 0.
  ReturnCell returned{};
  ffi_call(&cif, FFI_FN(f.address), &returned, values.data());
  const ValueType type = f.signature.returnType;
  if (type == ValueType::Double) return returned.real;
  if (type == ValueType::String || type == ValueType::Image)
    return integerResult(type, reinterpret_cast<std::uintptr_t>(returned.pointer));
  // Bool, long and unsigned results are read as the full widened word; reading just a narrow
  // member would depend on byte order.
  return integerResult(type, returned.integer);
}

}  // namespace quellix::standalone::detail
