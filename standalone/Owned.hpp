// An owned reference to a host image or string, for callers outside the
// module: move-only, given back exactly once, when it goes.
#pragma once

#include <utility>

#include "host/DMHostInterface.h"

namespace quellix::standalone {

namespace detail {
// Give a reference back to the Host of the process; what cannot be given
// back (the Host is gone, the handle unknown) is the Host's misuse.
void giveBack(DMHostImage *handle) noexcept;
void giveBack(DMHostString *handle) noexcept;
}  // namespace detail

template <typename Raw>
class Owned {
 public:
  Owned() = default;
  // Takes over one reference the caller holds (null: none).
  explicit Owned(Raw *handle) : handle_(handle) {}
  ~Owned() { reset(); }
  Owned(Owned &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Owned &operator=(Owned &&other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;

  // Borrowed: valid while this holds it.
  Raw *get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // The held handle as a script's variable (an `ImageRef *` argument): a
  // call may give back what it holds and leave a new reference there,
  // which this then owns.
  Raw **variable() { return &handle_; }

  // Gives the reference back now.
  void reset() {
    if (handle_) detail::giveBack(std::exchange(handle_, nullptr));
  }
  // Hands the reference over to a caller who gives it back itself.
  [[nodiscard]] Raw *detach() { return std::exchange(handle_, nullptr); }

 private:
  Raw *handle_ = nullptr;
};

using OwnedImage = Owned<DMHostImage>;
using OwnedString = Owned<DMHostString>;

}  // namespace quellix::standalone
