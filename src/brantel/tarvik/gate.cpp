// The gate's entries, exits and waits, and the fork generation.
#include "gate.hpp"

#include <pthread.h>

#include <cassert>

#include "ownership.hpp"
#include "without_gil.hpp"

namespace tarvik {

namespace {

std::atomic<uint32_t> generation{1};
// Forks waiting for the writers to leave, or forking: new writers wait.
std::atomic<uint32_t> forks_pending{0};
// Writers inside a gate (or about to enter one), in every encoder.
std::atomic<uint32_t> writers_inside{0};

void after_fork_in_child() {
  generation.fetch_add(1, std::memory_order_relaxed);
  // Only the forking thread is left, and it was inside no section.
  forks_pending.store(0, std::memory_order_relaxed);
  writers_inside.store(0, std::memory_order_relaxed);
}

// os.fork's before hook: once no writer is inside a gate, none enters until
// the fork is done. Waits without the interpreter lock, so that a writer
// waiting at its gate for readers (themselves maybe waiting for the lock to
// come back) gets in and out.
PyObject* before_fork(PyObject*, PyObject*) {
  forks_pending.fetch_add(1, std::memory_order_seq_cst);
  if (writers_inside.load(std::memory_order_seq_cst) != 0) {
    without_gil([]() noexcept {
      for (uint32_t inside; (inside = writers_inside.load(std::memory_order_seq_cst)) != 0;) {
        writers_inside.wait(inside, std::memory_order_seq_cst);
      }
    });
  }
  Py_RETURN_NONE;
}

// os.fork's hook in the parent, forked or not: writers may enter again.
PyObject* after_fork_in_parent(PyObject*, PyObject*) {
  forks_pending.fetch_sub(1, std::memory_order_seq_cst);
  forks_pending.notify_all();
  Py_RETURN_NONE;
}

PyMethodDef before_fork_def{"before_fork", before_fork, METH_NOARGS, nullptr};
PyMethodDef after_fork_def{"after_fork_in_parent", after_fork_in_parent, METH_NOARGS, nullptr};

}  // namespace

uint32_t fork_generation() { return generation.load(std::memory_order_relaxed); }

bool watch_forks() {
  if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) {
    PyErr_SetString(PyExc_RuntimeError, "cannot register a fork handler");
    return false;
  }
  OwnedRef os(PyImport_ImportModule("os"));
  OwnedRef register_at_fork(os ? PyObject_GetAttrString(os.get(), "register_at_fork") : nullptr);
  OwnedRef kwargs(PyDict_New());
  OwnedRef before(PyCFunction_New(&before_fork_def, nullptr));
  OwnedRef after(PyCFunction_New(&after_fork_def, nullptr));
  OwnedRef args(PyTuple_New(0));
  if (!register_at_fork || !kwargs || !before || !after || !args ||
      PyDict_SetItemString(kwargs.get(), "before", before.get()) < 0 ||
      PyDict_SetItemString(kwargs.get(), "after_in_parent", after.get()) < 0) {
    return false;
  }
  OwnedRef registered(PyObject_Call(register_at_fork.get(), args.get(), kwargs.get()));
  return static_cast<bool>(registered);
}

bool Gate::admit_writer(Lock lock) {
  writers_inside.fetch_add(1, std::memory_order_seq_cst);
  if (forks_pending.load(std::memory_order_seq_cst) == 0) return true;
  release_writer();
  const auto wait_for_fork = []() noexcept {
    for (uint32_t pending; (pending = forks_pending.load(std::memory_order_acquire)) != 0;) {
      forks_pending.wait(pending, std::memory_order_acquire);
    }
  };
  if (lock == Lock::held) {
    without_gil(wait_for_fork);
  } else {
    wait_for_fork();
  }
  return false;
}

void Gate::release_writer() noexcept {
  // Seen by a fork that counted this writer inside (seq_cst on both sides:
  // a fork that did not see the count is seen here).
  writers_inside.fetch_sub(1, std::memory_order_seq_cst);
  if (forks_pending.load(std::memory_order_seq_cst) != 0) writers_inside.notify_all();
}

uint64_t Gate::current() noexcept {
  const uint64_t counted_for = uint64_t{fork_generation()} << 32;
  uint64_t state = state_.load(std::memory_order_acquire);
  while ((state & ~uint64_t{0xFFFFFFFF}) != counted_for) {
    // A failed exchange reloads `state`; if another thread has stamped the word, the loop ends
    // with that thread's counts kept.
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
      if (!admit_writer(lock)) continue;
      const uint64_t entered = (state | writer) - (counted ? one_waiting : 0);
      if (state_.compare_exchange_weak(state, entered, std::memory_order_acquire)) return;
      release_writer();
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
  if (exclusive) release_writer();
  wakes_.fetch_add(1, std::memory_order_release);
  wakes_.notify_all();
}

// Returns at once if `wakes_` has moved past `seen`.
void Gate::wait(uint32_t seen, Lock lock) {
  if (lock == Lock::released) {
    wakes_.wait(seen, std::memory_order_acquire);
  } else {
    without_gil([&]() noexcept { wakes_.wait(seen, std::memory_order_acquire); });
  }
}

}  // namespace tarvik
