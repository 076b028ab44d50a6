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
// With a take step, a thread that can take the next item does so before it
// works one already taken: the takes, in order, then run one after another
// on one thread while it can, rather than waiting for a thread to wake for
// each.
class Run {
 public:
  Run(std::size_t count, std::size_t window, const Steps &steps)
      : count_(count),
        window_(window == 0 ? count : std::min(window, count)),
        steps_(steps),
        ended_(window_),
        failures_(window_) {}

  // A helper thread: items while there are any to take or work.
  void help() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (canTake()) {
        takeNext(lock);
      } else if (nextWork_ < taken_) {
        workNext(lock);
      } else if (handedOutAll()) {
        return;
      } else {
        helpersWake_.wait(lock);
      }
    }
  }

  // The calling thread: settles what it can, takes and works when it
  // cannot, and returns the first failure in index order once every item
  // handed out has ended.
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
            return endAfterFailure(lock, std::current_exception());
          }
          lock.lock();
        }
        ended_[slot(item)] = false;
        ++settled_;
        // The window moved on by one item: one helper may take it.
        helpersWake_.notify_one();
      } else if (settled_ == count_) {
        return nullptr;
      } else if (canTake()) {
        takeNext(lock);
      } else if (nextWork_ < taken_) {
        workNext(lock);
      } else {
        leadWakes_.wait(lock);
      }
    }
  }

 private:
  std::size_t slot(std::size_t item) const { return item % window_; }

  bool handedOutAll() const { return stopped_ || next_ == count_; }

  bool canTake() const { return !handedOutAll() && !taking_ && next_ < settled_ + window_; }

  // Hands out the next item: its take, after which any thread may work it;
  // without a take step, its work on this thread.
  void takeNext(std::unique_lock<std::mutex> &lock) {
    const std::size_t item = next_++;
    // The helpers waiting for an item to take have none left.
    if (next_ == count_) helpersWake_.notify_all();
    if (!steps_.take) {
      nextWork_ = taken_ = next_;
      runWork(lock, item);
      return;
    }
    taking_ = true;
    lock.unlock();
    std::exception_ptr failure;
    try {
      steps_.take(item);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    taking_ = false;
    taken_ = next_;
    if (failure) {
      // Never worked: it ends here.
      stopped_ = true;
      failures_[slot(item)] = failure;
      ended_[slot(item)] = true;
      helpersWake_.notify_all();
    } else {
      // The item may be worked, or the next one taken.
      helpersWake_.notify_one();
    }
    leadWakes_.notify_one();
  }

  // Works the first item taken and not worked yet, after a failure too:
  // the items before it are settled.
  void workNext(std::unique_lock<std::mutex> &lock) {
    const std::size_t item = nextWork_++;
    // An item whose take failed has ended.
    if (!failures_[slot(item)]) runWork(lock, item);
  }

  void runWork(std::unique_lock<std::mutex> &lock, std::size_t item) {
    std::exception_ptr failure;
    if (steps_.work) {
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
      helpersWake_.notify_all();
    }
    ended_[slot(item)] = true;
    // The caller waits for the first item not settled, or after a failure
    // for every item handed out.
    if (settled_ == item || stopped_) leadWakes_.notify_one();
  }

  // No more items are handed out; those handed out end before the run
  // does, the ones taken and not worked yet worked here if need be.
  std::exception_ptr endAfterFailure(std::unique_lock<std::mutex> &lock,
                                     std::exception_ptr failure) {
    stopped_ = true;
    helpersWake_.notify_all();
    while (!allEnded()) {
      if (nextWork_ < taken_) {
        workNext(lock);
      } else {
        leadWakes_.wait(lock);
      }
    }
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
  // The calling thread waits on one, the helpers on the other, so that
  // what only one of them can act on wakes no more.
  std::condition_variable leadWakes_;
  std::condition_variable helpersWake_;
  std::size_t next_ = 0;      // the next item to hand out
  std::size_t taken_ = 0;     // items below have been taken
  std::size_t nextWork_ = 0;  // the next item taken whose work has not begun
  std::size_t settled_ = 0;   // items below are settled, their slots free
  bool taking_ = false;       // an item's take is running
  bool stopped_ = false;      // a step failed: nothing more is handed out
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
