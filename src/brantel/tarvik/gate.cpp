// The gate's entries, exits and waits, and the fork generation.
#include "gate.hpp"

#include <pthread.h>

#include <cassert>

#include "without_gil.hpp"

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

uint64_t Gate::current() noexcept {
  const uint64_t counted_for = uint64_t{fork_generation()} << 32;
  uint64_t state = state_.load(std::memory_order_acquire);
  while ((state & ~uint64_t{0xFFFFFFFF}) != counted_for) {
    if (state_.compare_exchange_weak(state, counted_for, std::memory_order_acq_rel)) return counted_for;
  }
  return state;
}

void Gate::enter(bool exclusive, Lock lock) {
  bool counted = false;  // this writer is among the waiting ones
  for (;;) {
    // Read before the state: a leave after this read wakes the wait below.
    const uint32_t seen = wakes_.load(std::memory_order_acquire);
    uint64_t state = current();
    if (!exclusive) {
      if ((state & (writer | waiting)) == 0) {
        if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) return;
        continue;
      }
    } else if ((state & (writer | readers)) == 0) {
      const uint64_t entered = (state | writer) - (counted ? one_waiting : 0);
      if (state_.compare_exchange_weak(state, entered, std::memory_order_acquire)) return;
      continue;
    } else if (!counted && (state & waiting) != waiting) {
      counted = state_.compare_exchange_weak(state, state + one_waiting, std::memory_order_relaxed);
      continue;
    }
    wait(seen, lock);
  }
}

void Gate::leave(bool exclusive) noexcept {
  const uint64_t counted_for = uint64_t{fork_generation()} << 32;
  uint64_t state = state_.load(std::memory_order_relaxed);
  do {
    if ((state & ~uint64_t{0xFFFFFFFF}) != counted_for) return;  // entered in a parent of this fork
    assert(exclusive ? (state & writer) != 0 : (state & readers) != 0);  // leaving what was entered
  } while (!state_.compare_exchange_weak(state, exclusive ? state & ~writer : state - 1, std::memory_order_release));
  wakes_.fetch_add(1, std::memory_order_release);
  wakes_.notify_all();
}

void Gate::wait(uint32_t seen, Lock lock) {
  if (lock == Lock::released) {
    wakes_.wait(seen, std::memory_order_acquire);
  } else {
    without_gil([&]() noexcept { wakes_.wait(seen, std::memory_order_acquire); });
  }
}

}  // namespace tarvik
