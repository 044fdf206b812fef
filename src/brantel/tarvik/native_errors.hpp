// Native exceptions turned into Python ones. `catching` is the one try/catch
// of the module; it has two handlers because a failure is reported in two
// ways: `guarded` (here) sets the Python exception, so the interpreter lock
// must be held; `attempt` (failure.hpp) only records the exception in a
// Failure, for work that runs without the lock and raises it later.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <utility>

namespace tarvik {

// Sets the Python exception for the native exception being handled; must be
// called from inside a catch block. A Python exception already pending wins.
void translate_native_failure();

// Runs `statement`; a native exception it throws is handed to on_error(),
// called inside the catch block, and the result is false. A thread that the
// exiting interpreter unwinds is let go: nothing may stop that unwinding.
template <class Statement, class OnError>
bool catching(Statement&& statement, OnError&& on_error) {
  try {
    std::forward<Statement>(statement)();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    on_error();
    return false;
  }
}

// Runs one guarded statement: any native exception becomes a Python
// exception and the result is false.
template <class Statement>
bool guarded(Statement&& statement) {
  return catching(std::forward<Statement>(statement), translate_native_failure);
}

}  // namespace tarvik
