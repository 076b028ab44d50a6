#include "standalone/StandaloneHost.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include <algorithm>
#include <bitset>
#include <thread>
#include <utility>

#include "standalone/HostTable.hpp"

namespace quellix::standalone {

namespace {

Host *gHost = nullptr;

constexpr unsigned kMostWorkerThreads = 1024;

// 0 when the system does not say.
unsigned allowedCpus() {
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  return static_cast<unsigned>(std::bitset<sizeof process * 8>(process).count());
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
#endif
}

// The store's refusal of a handle is the API caller's mistake.
template <typename Body>
auto checked(Body &&body) -> decltype(body()) {
  try {
    return body();
  } catch (const HostFailure &e) {
    throw ArgumentError(e.what());
  }
}

}  // namespace

namespace detail {
void giveBack(DMHostImage *handle) noexcept { hostTable().ImageRelease(handle); }
void giveBack(DMHostString *handle) noexcept { hostTable().StringRelease(handle); }
}  // namespace detail

Host::Host() {
  if (gHost) throw HostInUse("a stand-alone Host already exists; only one may at a time");
  gHost = this;
}

Host::~Host() {
  if (gHost == this) gHost = nullptr;
}

Host *Host::current() { return gHost; }

const DMHostInterface *Host::table() const { return &hostTable(); }

void Host::setHostVersion(std::uint32_t version) { hostVersion_ = version; }

void Host::setWorkerThreads(std::int32_t count) { workerThreads_ = count < 1 ? 1 : count; }

std::int32_t Host::defaultWorkerThreads() {
  unsigned cpus = allowedCpus();
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 1 : static_cast<std::int32_t>(std::min(cpus, kMostWorkerThreads));
}

void Host::setResultSink(std::function<void(const std::string &)> sink) {
  resultSink_ = std::move(sink);
}

void Host::setDiagnosticSink(std::function<void(const std::string &)> sink) {
  diagnosticSink_ = std::move(sink);
}

std::optional<std::string> Host::takeScriptError() {
  if (scriptErrors_.empty()) return std::nullopt;
  std::string joined;
  for (const auto &message : scriptErrors_) {
    if (!joined.empty()) joined += '\n';
    joined += message;
  }
  scriptErrors_.clear();
  return joined;
}

void Host::reportScriptError(const std::string &message) { scriptErrors_.push_back(message); }

void Host::failOperation(std::uint64_t k) {
  failCountdown_ = k;
  failNumber_ = k;
}

OwnedImage Host::addImage(std::unique_ptr<Image> image) {
  if (!image) throw ArgumentError("addImage: the image is null");
  image->lockCount = 0;
  return OwnedImage(store_.newImage(std::move(image)));
}

OwnedImage Host::share(DMHostImage *handle) {
  addRef(handle);
  return OwnedImage(handle);
}

Image &Host::image(DMHostImage *handle) {
  return checked([&]() -> Image & { return store_.image(handle); });
}

OwnedString Host::newString(const std::string &text) { return OwnedString(store_.newString(text)); }

std::string Host::stringText(DMHostString *handle) {
  return checked([&] { return store_.text(handle); });
}

TagGroup &Host::tagGroup(DMHostTagGroup *handle) {
  return checked([&]() -> TagGroup & { return *store_.group(handle); });
}

void Host::addRef(DMHostImage *handle) {
  checked([&] { store_.addReference(handle); });
}

void Host::release(DMHostImage *handle) {
  checked([&] { store_.release(handle); });
}
void Host::release(DMHostString *handle) {
  checked([&] { store_.release(handle); });
}
void Host::release(DMHostTagGroup *handle) {
  checked([&] { store_.release(handle); });
}
void Host::release(DMHostWindow *handle) {
  checked([&] { store_.release(handle); });
}
void Host::release(DMHostFunction *handle) {
  checked([&] { store_.release(handle); });
}

}  // namespace quellix::standalone
