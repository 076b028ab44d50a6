// The one way work is shared among threads: items by index, handed out in
// order, settled in order. Blocking waits only, so a thread that has
// nothing to do gives its core away.
#pragma once

#include <cstddef>
#include <functional>

namespace quellix::parallel {

using Step = std::function<void(std::size_t item)>;

// What is done with each item i of [0, count):
// - take(i): in index order, one item at a time, on the thread it is handed
//   to, before its work: for what must follow the items' order (reading a
//   stream, placing an item after the one before it);
// - work(i): on any thread, alongside the others' work;
// - settle(i): on the calling thread, in index order, after work(i) has
//   ended, before item i + window is handed out.
// An empty step is skipped.
struct Steps {
  Step take;
  Step work;
  Step settle;
};

// Runs the steps of every item on the calling thread and up to threads - 1
// more, and returns when every item has been settled. At most `window`
// items (0: any number) are handed out beyond the first not yet settled,
// which bounds what waits to be settled. A thread that cannot be started
// leaves its items to the others; one thread runs every step in order.
//
// When a step throws, no item is handed out after the first item that
// failed; the work handed out ends, the items before that first failure in
// index order are settled, and its exception is rethrown here.
void runInOrder(std::size_t count, int threads, std::size_t window, const Steps &steps);

// work(i) for every i in [0, count), in no particular order; the exception
// of the first item in index order that threw is rethrown here.
void runEach(std::size_t count, int threads, const Step &work);

}  // namespace quellix::parallel
