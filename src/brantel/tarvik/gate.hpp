// The gate of a vocabulary: the native sections that read it without the
// interpreter lock, counted so that a call that changes the vocabulary waits
// for them first; and the fork generation that lets a forked child forget
// sections counted in its parent.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvik {

// Bumped in a forked child: a section counted in the parent has no thread
// left in the child, so a count from an earlier generation means none.
uint32_t fork_generation();
// Registers the fork handler that bumps it; called once at import.
void watch_forks();

class Gate {
 public:
  // Interpreter lock held. Before the vocabulary changes.
  void wait_for_readers() {
    if (readers_.load(std::memory_order_acquire) != 0) wait_slow();
  }
  // Interpreter lock held, before it is released for a reading section.
  void enter_reader() {
    if (generation_ != fork_generation()) {
      generation_ = fork_generation();
      readers_.store(0, std::memory_order_relaxed);
    }
    readers_.fetch_add(1, std::memory_order_acquire);
  }
  // With or without the interpreter lock, when the section is done.
  void leave_reader() {
    if (readers_.fetch_sub(1, std::memory_order_release) == 1) readers_.notify_all();
  }

 private:
  void wait_slow();
  std::atomic<uint32_t> readers_{0};
  uint32_t generation_ = 0;  // written with the interpreter lock held
};

}  // namespace tarvik
