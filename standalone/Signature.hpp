// Script-function signatures: "<return type> <name>(<type>, <type>, ...)",
// with an optional leading "threadsafe" and "(void)" or "()" for no
// arguments. The types are parsed once into ValueType, which the parser,
// the argument check and both native callers share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/DMHostInterface.h"

namespace quellix::standalone {

// The script language's types that cross the table, in the order of
// ScriptArg's alternatives (Void has none).
enum class ValueType {
  Void,           // "void": return type only, or "(void)"
  String,         // "dm_string": a host string
  Image,          // "ImageRef": an image
  ImageVariable,  // "ImageRef *": a script's image variable, argument only
  Bool,           // "bool": one byte
  Long,           // "long": 32-bit signed
  ULong,          // "ulong": 32-bit unsigned
  Double,         // "double"
};

// The type's name in signature texts.
const char *valueTypeName(ValueType type);
// The type a normalised name stands for, or nothing.
std::optional<ValueType> valueTypeNamed(const std::string &name);

struct Signature {
  ValueType returnType = ValueType::Void;
  std::string name;
  std::vector<ValueType> argumentTypes;
  bool threadSafe = false;  // the text began with "threadsafe"
};

// Throws ArgumentError naming what is wrong with the text.
Signature parseSignature(const std::string &text);

struct RegisteredFunction {
  std::string signatureText;
  Signature signature;
  DMHostFunctionAddress address = nullptr;
};

}  // namespace quellix::standalone
