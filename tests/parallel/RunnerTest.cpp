// The runner on one thread and on several: takes and settles in order, the
// window kept, the calling thread at work, the first failure in order
// raised and nothing after it settled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel/Runner.hpp"

namespace quellix::parallel {
namespace {

// Every item's steps recorded, with what each saw of the others.
struct Record {
  std::mutex guard;
  std::vector<std::size_t> taken;
  std::vector<std::size_t> settled;
  std::vector<bool> worked;
  std::atomic<int> taking{0};
  std::atomic<std::size_t> settledCount{0};
  std::vector<std::string> faults;

  explicit Record(std::size_t count) : worked(count, false) {}
  void fault(const std::string &what) {
    const std::lock_guard<std::mutex> lock(guard);
    faults.push_back(what);
  }
};

Steps recording(Record &r, std::size_t window, std::thread::id caller) {
  return Steps{[&r](std::size_t i) {
                 if (r.taking.fetch_add(1) != 0) r.fault("two takes at once");
                 {
                   const std::lock_guard<std::mutex> lock(r.guard);
                   r.taken.push_back(i);
                 }
                 r.taking.fetch_sub(1);
               },
               [&r, window](std::size_t i) {
                 if (window > 0 && i >= r.settledCount.load() + window)
                   r.fault("item " + std::to_string(i) + " handed out beyond the window");
                 // Uneven work, so that items end out of order.
                 if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                 const std::lock_guard<std::mutex> lock(r.guard);
                 r.worked[i] = true;
               },
               [&r, caller](std::size_t i) {
                 if (std::this_thread::get_id() != caller)
                   r.fault("settled off the calling thread");
                 {
                   const std::lock_guard<std::mutex> lock(r.guard);
                   if (!r.worked[i]) r.fault("settled before its work ended");
                   r.settled.push_back(i);
                 }
                 r.settledCount.fetch_add(1);
               }};
}

std::vector<std::size_t> upTo(std::size_t count) {
  std::vector<std::size_t> items(count);
  for (std::size_t i = 0; i < count; ++i) items[i] = i;
  return items;
}

TEST(Runner, TakesAndSettlesInOrderWithinTheWindow) {
  for (const int threads : {1, 2, 8}) {
    for (const std::size_t window : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{100}}) {
        const std::string what = std::to_string(threads) + " threads, window " +
                                 std::to_string(window) + ", " + std::to_string(count) + " items";
        Record r(count);
        runInOrder(count, threads, window, recording(r, window, std::this_thread::get_id()));
        EXPECT_EQ(r.taken, upTo(count)) << what;
        EXPECT_EQ(r.settled, upTo(count)) << what;
        EXPECT_EQ(r.faults, std::vector<std::string>()) << what;
      }
    }
  }
  Record none(0);
  runInOrder(0, 4, 0, recording(none, 0, std::this_thread::get_id()));
  EXPECT_TRUE(none.taken.empty() && none.settled.empty());
}

// Two items that can only end together: on two threads, the calling
// thread must work one of them. Bounded, so that a fault fails rather
// than hangs.
TEST(Runner, TheCallingThreadWorks) {
  std::mutex guard;
  std::condition_variable met;
  int arrived = 0;
  std::atomic<bool> callerWorked{false};
  const std::thread::id caller = std::this_thread::get_id();
  bool together = true;
  runEach(2, 2, [&](std::size_t) {
    if (std::this_thread::get_id() == caller) callerWorked = true;
    std::unique_lock<std::mutex> lock(guard);
    ++arrived;
    met.notify_all();
    if (!met.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 2; }))
      together = false;
  });
  EXPECT_TRUE(together);
  EXPECT_TRUE(callerWorked);
}

struct Failure : std::runtime_error {
  explicit Failure(std::size_t i) : std::runtime_error(std::to_string(i)), item(i) {}
  std::size_t item;
};

// Where items fail, which step fails, and the threads: the first failing
// item in index order is raised, every item before it settled, none after.
TEST(Runner, RaisesTheFirstFailureInOrder) {
  enum class In { Take, Work, Settle };
  const struct {
    In step;
    std::vector<std::size_t> failing;
  } cases[] = {
      {In::Work, {0}}, {In::Work, {5, 9}}, {In::Work, {49}},  {In::Take, {0}},
      {In::Take, {7}}, {In::Settle, {0}},  {In::Settle, {6}}, {In::Settle, {3, 4}},
  };
  for (const auto &c : cases) {
    for (const int threads : {1, 3, 8}) {
      for (const std::size_t window : {std::size_t{0}, std::size_t{4}}) {
        const std::size_t first = c.failing.front();
        const std::string what = "step " + std::to_string(static_cast<int>(c.step)) +
                                 ", first failing " + std::to_string(first) + ", " +
                                 std::to_string(threads) + " threads, window " +
                                 std::to_string(window);
        auto fails = [&](In step, std::size_t i) {
          if (step != c.step) return;
          for (const std::size_t f : c.failing)
            if (f == i) {
              // The first in order fails last in time when others are at
              // work.
              if (i == first && threads > 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
              throw Failure(i);
            }
        };
        std::mutex guard;
        std::vector<std::size_t> settled;
        std::atomic<int> working{0};
        std::atomic<bool> workAfterReturn{false};
        std::size_t raised = 0;
        try {
          runInOrder(50, threads, window,
                     Steps{[&](std::size_t i) { fails(In::Take, i); },
                           [&](std::size_t i) {
                             ++working;
                             fails(In::Work, i);
                             std::this_thread::sleep_for(std::chrono::microseconds(100));
                             --working;
                           },
                           [&](std::size_t i) {
                             fails(In::Settle, i);
                             const std::lock_guard<std::mutex> lock(guard);
                             settled.push_back(i);
                           }});
        } catch (const Failure &e) {
          raised = e.item;
          workAfterReturn = working.load() != 0 && c.step != In::Work;
        }
        EXPECT_EQ(raised, first) << what;
        EXPECT_EQ(settled, upTo(first)) << what;
        EXPECT_FALSE(workAfterReturn) << what << ": work still running after the run";
      }
    }
  }
}

TEST(Runner, RunEachRunsEveryItemOnce) {
  for (const int threads : {0, 1, 4, 64}) {
    std::vector<std::atomic<int>> runs(1000);
    runEach(runs.size(), threads, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < runs.size(); ++i)
      ASSERT_EQ(runs[i].load(), 1) << i << ", " << threads << " threads";
  }
}

}  // namespace
}  // namespace quellix::parallel
