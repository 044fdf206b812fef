// The gate's wait and the fork generation.
#include "gate.hpp"

#include <pthread.h>

#include "callframe.hpp"

namespace tarvik {

namespace {

std::atomic<uint32_t> generation{1};

void after_fork_in_child() { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

uint32_t fork_generation() { return generation.load(std::memory_order_relaxed); }

void watch_forks() {
  static const bool watching = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  (void)watching;
}

void Gate::wait_slow() {
  for (;;) {
    const uint32_t readers = readers_.load(std::memory_order_acquire);
    if (readers == 0) return;
    if (generation_ != fork_generation()) {
      // Counted in the parent of a fork: no such section runs here.
      generation_ = fork_generation();
      readers_.store(0, std::memory_order_relaxed);
      return;
    }
    without_gil([&]() noexcept { readers_.wait(readers, std::memory_order_acquire); });
  }
}

}  // namespace tarvik
