// The error convention of every entry point and script operation: any
// failure becomes a host script error and the call returns normally.
#pragma once

#include <exception>
#include <string>

#include "host/Host.hpp"

namespace quellix::host {

// Longest message taken from a standard exception.
inline constexpr std::size_t kMaxExceptionMessage = 255;
inline constexpr const char *kUnspecifiedError = "An unspecified error has occurred.";

// Reports the exception in flight; call only from a catch block.
void reportCurrentException() noexcept;

// Runs `work`; a host error is reported unchanged, another standard
// exception with its text cut to 255 characters, anything else with the
// fixed text. Returns false when `work` failed.
template <typename Work>
bool errorGuard(Work &&work) noexcept {
  try {
    work();
    return true;
  } catch (...) {
    reportCurrentException();
    return false;
  }
}

}  // namespace quellix::host
