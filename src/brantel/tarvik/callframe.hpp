// The call frame shared by every method of both encoders: the guard for owned
// references and acquired buffers, argument binding, the one guarded-statement
// helper that turns native exceptions into Python ones, and traceback entries.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <cassert>

#include <utility>

namespace tarvik {

// False on a thread the exiting interpreter is ending by unwinding it: it no
// longer holds the interpreter lock, so it must not touch reference counts.
inline bool thread_holds_interpreter() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#else
  return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

// Owns one strong reference until the end of its scope. Built from a new
// reference (adopted, may be null), or by new_reference() from a borrowed one.
class OwnedRef {
 public:
  OwnedRef() noexcept = default;
  explicit OwnedRef(PyObject* adopted) noexcept : object_(adopted) {}
  static OwnedRef new_reference(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return OwnedRef(borrowed);
  }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef(OwnedRef&& other) noexcept : object_(other.release()) {}
  OwnedRef& operator=(OwnedRef&& other) {
    reset(other.release());
    return *this;
  }
  ~OwnedRef() {
    if (object_ != nullptr && thread_holds_interpreter()) Py_DECREF(object_);
  }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }
  void reset(PyObject* adopted = nullptr) {
    PyObject* old = std::exchange(object_, adopted);
    Py_XDECREF(old);
  }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// An acquired Py_buffer, released with the scope.
class HeldBuffer {
 public:
  HeldBuffer() noexcept = default;
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() {
    if (held_ && thread_holds_interpreter()) PyBuffer_Release(&view_);
  }
  bool acquire(PyObject* exporter, int flags) {
    held_ = PyObject_GetBuffer(exporter, &view_, flags) == 0;
    return held_;
  }
  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Names the function of a traceback entry: "brantel.tarvik.<owner>.<member>",
// or the bare member when owner is null.
struct Site {
  const char* owner;
  const char* member;
};

// Adds the traceback entry of `site` at file:line to the pending exception.
void add_traceback(const Site& site, const char* file, int line);

inline PyObject* fail_at(const Site& site, const char* file, int line) {
  assert(PyErr_Occurred() != nullptr);  // a null result means an error is set
  add_traceback(site, file, line);
  return nullptr;
}

}  // namespace tarvik

// Leaves a method through its error exit: adds the traceback entry for this
// line and yields the null error result.
#define TARVIK_FAIL(site) ::tarvik::fail_at((site), __FILE__, __LINE__)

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

// Binds the one parameter `param` (an interned str) of the method `name`.
// Returns the argument (borrowed) or null with TypeError set; adds no
// traceback entry.
PyObject* bind_one(const char* name, PyObject* param, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames);

// A method without parameters: false with TypeError set on any argument.
bool check_no_args(const char* name, Py_ssize_t nargs, PyObject* kwnames);

// The classic initialiser taking nothing: false with TypeError set otherwise.
bool check_init_args(PyObject* args, PyObject* kwds);

// Casts a fast-call function to the PyCFunction stored in a method table.
template <class Function>
PyCFunction as_method(Function* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace tarvik
