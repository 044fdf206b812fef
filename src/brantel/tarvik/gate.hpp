// The gate of a vocabulary: who may read it and who may change it, with or
// without the interpreter lock.
//
// A gate admits many readers at once, or one writer. Every section that
// touches a vocabulary's labels or index passes it: lookups as readers,
// learning and loading as writers, with the interpreter lock held (the
// object path, views, decoding) or not (the column readers, threads). A
// writer that waits keeps new readers out, so a stream of readers cannot
// starve it. A thread that holds the interpreter lock gives it up while it
// waits at the gate, so a section running without the lock can always end.
//
// Inside a section: no Python code, and nothing that could run some (a call
// into Python or on an object of the caller's, a check for signals,
// releasing a reference that may be the last). Python code could call this
// encoder again and wait at the gate behind its own caller. Making str and
// bytes objects is fine, and so is setting a built-in exception (the cyclic
// collector runs between bytecodes, never inside an allocation), but the
// readers without the lock record what fails and raise it afterwards.
//
// The fork generation lets a forked child forget the sections counted in
// its parent: no thread of theirs is left in the child. A writer's section is
// not one to forget: the child would inherit a vocabulary learnt in part. So
// os.fork first waits, without the interpreter lock, for every writer inside
// a gate to leave, and keeps new writers out until it has forked (they wait
// without the lock too). Writers run no Python code and enter no other gate,
// so they always leave; readers are not waited for.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvik {

// Bumped in a forked child.
uint32_t fork_generation();
// Registers the fork handlers: the one that bumps it, and os.fork's hooks
// that wait for the writers; called once at import. False with an exception set.
bool watch_forks();

class Gate {
 public:
  // Whether the thread that enters holds the interpreter lock (which it
  // then gives up while it waits).
  enum class Lock { held, released };

  // A section at the gate, entered for its scope: as one of the readers, or
  // as the writer.
  template <bool exclusive>
  class Section {
   public:
    Section(Gate& gate, Lock lock) : gate_(gate) { gate.enter(exclusive, lock); }
    ~Section() { gate_.leave(exclusive); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

   private:
    Gate& gate_;
  };
  using Shared = Section<false>;
  using Exclusive = Section<true>;

 private:
  // The state word: the fork generation it counts for (high half), then a
  // writer inside (bit 31), writers waiting (bits 24..30), readers inside.
  static constexpr uint64_t writer = uint64_t{1} << 31;
  static constexpr uint64_t one_waiting = uint64_t{1} << 24;
  static constexpr uint64_t waiting = uint64_t{0x7F} << 24;
  static constexpr uint64_t readers = one_waiting - 1;

  void enter(bool exclusive, Lock lock);
  // Counts a writer about to enter among those a fork waits for; false (not
  // counted) after waiting for a fork that was about to happen.
  static bool admit_writer(Lock lock);
  static void release_writer() noexcept;
  void leave(bool exclusive) noexcept;
  // The state, forgotten first when it was counted in a parent of a fork.
  uint64_t current() noexcept;
  void wait(uint32_t seen, Lock lock);

  std::atomic<uint64_t> state_{0};
  std::atomic<uint32_t> wakes_{0};  // bumped at every leave: what waiters wait on
};

}  // namespace tarvik
