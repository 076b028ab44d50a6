// Work shared among threads by the readers: independent tasks by index.
// The tasks call no host operation; the caller's thread is one of those
// that run them, so a single thread runs them all in order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace quellix::emsa {

// Runs task(i) for every i in [0, count), on the calling thread and up to
// threads - 1 more, and returns when every task has ended. A thread that
// cannot be started leaves its share to the others. When tasks throw, the
// exception of the first of them in index order is rethrown here.
// `first` runs on the calling thread while the others start on the tasks;
// its exception comes before theirs.
template <typename Task, typename First>
void runTasks(std::size_t count, int threads, const Task &task, const First &first) {
  std::vector<std::exception_ptr> failures(count);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        task(i);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  const std::size_t helpersWanted =
      count == 0 ? 0
                 : std::min<std::size_t>(count, static_cast<std::size_t>(std::max(threads, 1))) - 1;
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(helpersWanted);
    for (std::size_t i = 0; i < helpersWanted; ++i) helpers.emplace_back(work);
  } catch (...) {
    // Fewer helpers: the tasks all run all the same.
  }
  std::exception_ptr firstFailure;
  try {
    first();
  } catch (...) {
    firstFailure = std::current_exception();
    // The tasks need what `first` did: the helpers stop at their next task.
    next.store(count);
  }
  if (!firstFailure) work();
  for (std::thread &helper : helpers) helper.join();
  if (firstFailure) std::rethrow_exception(firstFailure);
  for (const std::exception_ptr &failure : failures)
    if (failure) std::rethrow_exception(failure);
}

template <typename Task>
void runTasks(std::size_t count, int threads, const Task &task) {
  runTasks(count, threads, task, [] {});
}

}  // namespace quellix::emsa
