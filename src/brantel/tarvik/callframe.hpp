// The call frame shared by every method of both encoders: the guard for owned
// references and acquired buffers, argument binding, the one guarded-statement
// helper that turns native exceptions into Python ones, and traceback entries.
#pragma once

#include <Python.h>

#include <utility>

namespace tarvik {

// Owns one strong reference until the end of its scope. Built from a new
// reference (adopted, may be null), or by new_reference() from a borrowed one.
class OwnedRef {
 public:
  OwnedRef() noexcept = default;
  explicit OwnedRef(PyObject* adopted) noexcept : object_(adopted) {}
  static OwnedRef new_reference(PyObject* borrowed) noexcept {
    Py_XINCREF(borrowed);
    return OwnedRef(borrowed);
  }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef(OwnedRef&& other) noexcept : object_(other.release()) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~OwnedRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset(PyObject* adopted = nullptr) noexcept {
    PyObject* old = std::exchange(object_, adopted);
    Py_XDECREF(old);
  }
  explicit operator bool() const noexcept { return object_ != nullptr; }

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
    if (held_) PyBuffer_Release(&view_);
  }
  bool acquire(PyObject* exporter, int flags) noexcept {
    held_ = PyObject_GetBuffer(exporter, &view_, flags) == 0;
    return held_;
  }
  const Py_buffer& view() const noexcept { return view_; }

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
void add_traceback(const Site& site, const char* file, int line) noexcept;

inline PyObject* fail_at(const Site& site, const char* file, int line) noexcept {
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
void translate_native_failure() noexcept;

// Runs one guarded statement: any native exception becomes a Python
// exception and the result is false.
template <class Statement>
bool guarded(Statement&& statement) noexcept {
  try {
    std::forward<Statement>(statement)();
    return true;
  } catch (...) {
    translate_native_failure();
    return false;
  }
}

// Takes the interpreter lock back after PyEval_SaveThread. When the
// interpreter is exiting, a thread that asks for the lock is ended by
// unwinding it; native frames cannot be unwound safely, so such a thread
// sleeps instead until the process ends.
void take_gil_back(PyThreadState* thread) noexcept;

// Runs `work`, which touches no Python object and cannot throw, without the
// interpreter lock.
template <class Work>
void without_gil(Work&& work) noexcept {
  static_assert(noexcept(work()), "work without the interpreter lock must not throw");
  PyThreadState* thread = PyEval_SaveThread();
  work();
  take_gil_back(thread);
}

// Binds the one parameter `param` (an interned str) of the method `name`.
// Returns the argument (borrowed) or null with TypeError set; adds no
// traceback entry.
PyObject* bind_one(const char* name, PyObject* param, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept;

// A method without parameters: false with TypeError set on any argument.
bool check_no_args(const char* name, Py_ssize_t nargs, PyObject* kwnames) noexcept;

// The classic initialiser taking nothing: false with TypeError set otherwise.
bool check_init_args(PyObject* args, PyObject* kwds) noexcept;

// Casts a fast-call function to the PyCFunction stored in a method table.
template <class Function>
PyCFunction as_method(Function* function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace tarvik
