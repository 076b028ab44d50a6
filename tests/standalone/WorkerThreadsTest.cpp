// The host's thread setting: by default the CPUs the process may run on,
// not the machine's, so that a process pinned to few cores (taskset, a
// container's CPU set) does not start more threads than can run.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#endif

#include <cstdlib>

#include "standalone/StandaloneHost.hpp"

namespace qs = quellix::standalone;

namespace {

#ifndef _WIN32
// Pins the calling thread, which the Host is made on, to the first `count`
// CPUs it may use now, and gives the mask back afterwards.
class Pinned {
 public:
  explicit Pinned(int count) {
    CPU_ZERO(&before_);
    ok_ = sched_getaffinity(0, sizeof before_, &before_) == 0;
    if (!ok_ || CPU_COUNT(&before_) < count) {
      ok_ = false;
      return;
    }
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < count; ++cpu) {
      if (!CPU_ISSET(cpu, &before_)) continue;
      CPU_SET(cpu, &pinned);
      ++kept;
    }
    ok_ = sched_setaffinity(0, sizeof pinned, &pinned) == 0;
  }
  ~Pinned() {
    if (ok_) sched_setaffinity(0, sizeof before_, &before_);
  }
  Pinned(const Pinned &) = delete;
  Pinned &operator=(const Pinned &) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t before_;
  bool ok_ = false;
};
#endif

TEST(WorkerThreads, DefaultIsTheCpusTheProcessMayRunOn) {
#ifdef _WIN32
  GTEST_SKIP() << "pinning is tested on Linux";
#else
  for (const int count : {1, 2, 3}) {
    Pinned pinned(count);
    if (!pinned.ok()) continue;  // fewer CPUs than that to run on
    qs::Host host;
    EXPECT_EQ(host.workerThreads(), count) << "pinned to " << count << " CPU(s)";
    // What the module is told is the same setting.
    EXPECT_EQ(host.table()->GetWorkerThreadCount(), count);
  }
#endif
}

// Run by CTest under `taskset -c 0` with QUELLIX_EXPECTED_WORKER_THREADS=1:
// the mask the process was started with, not one set from inside.
TEST(WorkerThreads, DefaultUnderTheMaskTheProcessStartedWith) {
  const char *expected = std::getenv("QUELLIX_EXPECTED_WORKER_THREADS");
  if (!expected) GTEST_SKIP() << "run under taskset by the worker_threads_under_taskset test";
  qs::Host host;
  EXPECT_EQ(host.workerThreads(), std::atoi(expected));
}

TEST(WorkerThreads, TheSettingIsTheHostsAndStartsAfreshWithEachHost) {
  {
    qs::Host host;
    host.setWorkerThreads(7);
    EXPECT_EQ(host.table()->GetWorkerThreadCount(), 7);
    host.setWorkerThreads(0);
    EXPECT_EQ(host.workerThreads(), 1) << "below one counts as one";
    host.setWorkerThreads(7);
  }
  qs::Host next;
  EXPECT_EQ(next.workerThreads(), qs::Host::defaultWorkerThreads());
}

}  // namespace
