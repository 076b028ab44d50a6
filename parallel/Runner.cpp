#include "parallel/Runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace quellix::parallel {

namespace {

// The state all threads of one run share, under one mutex. Items handed
// out but not settled yet have a slot each, item i in slot i % slots.
class Run {
 public:
  Run(std::size_t count, std::size_t window, const Steps &steps)
      : count_(count),
        window_(window == 0 ? count : std::min(window, count)),
        steps_(steps),
        ended_(window_),
        failures_(window_) {}

  // A helper thread: items while there are any to hand out.
  void help() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (handedOutAll()) return;
      if (canHandOut()) {
        runItem(lock);
      } else {
        changed_.wait(lock);
      }
    }
  }

  // The calling thread: settles what it can, works when it cannot, and
  // returns the first failure in index order once every helper's item has
  // ended.
  std::exception_ptr lead() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (settled_ < next_ && ended_[slot(settled_)]) {
        const std::size_t item = settled_;
        if (failures_[slot(item)]) return endAfterFailure(lock, failures_[slot(item)]);
        if (steps_.settle) {
          lock.unlock();
          try {
            steps_.settle(item);
          } catch (...) {
            lock.lock();
            stopped_ = true;
            return endAfterFailure(lock, std::current_exception());
          }
          lock.lock();
        }
        ended_[slot(item)] = false;
        ++settled_;
        // The window moved on.
        changed_.notify_all();
      } else if (settled_ == count_) {
        return nullptr;
      } else if (canHandOut()) {
        runItem(lock);
      } else {
        changed_.wait(lock);
      }
    }
  }

 private:
  std::size_t slot(std::size_t item) const { return item % window_; }

  bool handedOutAll() const { return stopped_ || next_ == count_; }

  bool canHandOut() const { return !handedOutAll() && !taking_ && next_ < settled_ + window_; }

  // Hands out the next item and runs its take and work, the lock held only
  // between them.
  void runItem(std::unique_lock<std::mutex> &lock) {
    const std::size_t item = next_++;
    std::exception_ptr failure;
    if (steps_.take) {
      taking_ = true;
      lock.unlock();
      try {
        steps_.take(item);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      taking_ = false;
      if (failure) stopped_ = true;
      // The next item may be handed out.
      changed_.notify_all();
    }
    if (!failure && steps_.work) {
      lock.unlock();
      try {
        steps_.work(item);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
    }
    if (failure) {
      stopped_ = true;
      failures_[slot(item)] = failure;
    }
    ended_[slot(item)] = true;
    // The caller waits for the first item not settled, or after a failure
    // for every item handed out.
    if (settled_ == item || stopped_) changed_.notify_all();
  }

  // No more items are handed out; those handed out end before the run does.
  std::exception_ptr endAfterFailure(std::unique_lock<std::mutex> &lock,
                                     std::exception_ptr failure) {
    stopped_ = true;
    changed_.notify_all();
    while (!allEnded()) changed_.wait(lock);
    return failure;
  }

  bool allEnded() const {
    for (std::size_t item = settled_; item < next_; ++item)
      if (!ended_[slot(item)]) return false;
    return true;
  }

  const std::size_t count_;
  const std::size_t window_;
  const Steps &steps_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;     // the next item to hand out
  std::size_t settled_ = 0;  // items below are settled, their slots free
  bool taking_ = false;      // an item's take is running
  bool stopped_ = false;     // a step failed: nothing more is handed out
  std::vector<bool> ended_;
  std::vector<std::exception_ptr> failures_;
};

}  // namespace

void runInOrder(std::size_t count, int threads, std::size_t window, const Steps &steps) {
  if (count == 0) return;
  Run run(count, window, steps);
  const std::size_t helpersWanted =
      std::min<std::size_t>(count, static_cast<std::size_t>(std::max(threads, 1))) - 1;
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(helpersWanted);
    for (std::size_t i = 0; i < helpersWanted; ++i) helpers.emplace_back([&run] { run.help(); });
  } catch (const std::system_error &) {
    // Fewer helpers: the calling thread runs what they leave.
  } catch (const std::bad_alloc &) {
  }
  const std::exception_ptr failure = run.lead();
  for (std::thread &helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

void runEach(std::size_t count, int threads, const Step &work) {
  runInOrder(count, threads, 0, Steps{{}, work, {}});
}

}  // namespace quellix::parallel
