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

#include "standalone/NativeCall.hpp"

#if !defined(_WIN32) || !defined(__i386__)
#error "this caller knows the 32-bit Windows cdecl convention only"
#endif

namespace quellix::standalone::detail {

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

// The stack slots of the arguments, in order.
Words stackWords(const RegisteredFunction &f, const std::vector<ScriptArg> &args) {
  Words words{};
  std::size_t n = 0;
  auto push = [&](std::uint32_t word) {
    if (n == kWords)
      throw ArgumentError(f.signature.name + " needs more than " + std::to_string(kWords) +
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

}  // namespace

NativeResult callNative(const RegisteredFunction &f, const std::vector<ScriptArg> &args) {
  const Words words = stackWords(f, args);
  const ValueType type = f.signature.returnType;
  if (type == ValueType::Double) return call<double>(f.address, words);
  return integerResult(type, call<std::uint32_t>(f.address, words));
}

}  // namespace quellix::standalone::detail
