#include "host/ErrorGuard.hpp"

#include <algorithm>
#include <cstring>

namespace quellix::host {

namespace {

void report(const char *message, std::size_t length) noexcept {
  try {
    if (bound()) ReportScriptError(std::string(message, length));
  } catch (...) {
    // Nothing may leave the module; with no host there is no one to tell.
  }
}

}  // namespace

void reportCurrentException() noexcept {
  try {
    throw;
  } catch (const HostError &e) {
    report(e.message().data(), e.message().size());
  } catch (const std::exception &e) {
    const char *text = e.what();
    report(text, std::min(std::strlen(text), kMaxExceptionMessage));
  } catch (...) {
    report(kUnspecifiedError, std::strlen(kUnspecifiedError));
  }
}

}  // namespace quellix::host
