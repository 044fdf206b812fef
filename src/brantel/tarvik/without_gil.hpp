// Native work run with the interpreter lock released.
#pragma once

#include <Python.h>

namespace tarvik {

// Runs `work`, which touches no Python object and cannot throw, without the
// interpreter lock. When the interpreter is exiting, a daemon thread that
// asks for the lock back (here, or in any call into the interpreter) is ended
// by unwinding it: so no function that calls into the interpreter is
// noexcept, and the guards release nothing on such a thread.
template <class Work>
void without_gil(Work&& work) {
  static_assert(noexcept(work()), "work without the interpreter lock must not throw");
  PyThreadState* thread = PyEval_SaveThread();
  work();
  PyEval_RestoreThread(thread);
}

}  // namespace tarvik
