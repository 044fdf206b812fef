// The guards that own what a call acquires from the interpreter: a strong
// reference (OwnedRef) or a buffer (HeldBuffer), let go with their scope.
#pragma once

#include <Python.h>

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
  ~OwnedRef() { let_go(object_); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }
  void reset(PyObject* adopted = nullptr) { let_go(std::exchange(object_, adopted)); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  // Releases a reference that this guard owned, unless the interpreter is
  // unwinding this thread (see thread_holds_interpreter): then it is left.
  static void let_go(PyObject* owned) {
    if (owned != nullptr && thread_holds_interpreter()) Py_DECREF(owned);
  }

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

}  // namespace tarvik
