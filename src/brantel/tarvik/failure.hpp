// Why a read stopped: recorded where no exception may be set (without the
// interpreter lock, or inside a gate's section), raised once one may be.
#pragma once

#include <Python.h>

#include <cstddef>
#include <exception>
#include <utility>

#include "native_errors.hpp"

namespace tarvik {

class Failure {
 public:
  enum class Kind { none, memory, message, utf8, not_label, unknown, native };

  void memory() noexcept { kind_ = Kind::memory; }
  // The native exception being handled: call from inside a catch block.
  void native() noexcept {
    kind_ = Kind::native;
    native_ = std::current_exception();
  }
  // An item that is no label (an object, or a column's missing value): the
  // encoder's TypeError for it. Borrowed: the column holds it.
  void not_label(PyObject* item) noexcept {
    kind_ = Kind::not_label;
    item_ = item;
  }
  // A label the encoder has not learnt.
  void unknown() noexcept { kind_ = Kind::unknown; }
  // `data` (size bytes) is not valid UTF-8: raised as decoding it raises.
  void utf8(const char* data, size_t size) noexcept {
    kind_ = Kind::utf8;
    data_ = data;
    size_ = size;
  }
  // An exception of `type` (a static exception type) with a formatted text.
  void message(PyObject* type, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));

  void clear() noexcept { kind_ = Kind::none; }
  Kind kind() const noexcept { return kind_; }
  PyObject* item() const noexcept { return item_; }
  // Lock held: sets the Python exception of a memory, message, utf8 or
  // native failure.
  void raise() const;

 private:
  Kind kind_ = Kind::none;
  PyObject* type_ = nullptr;
  PyObject* item_ = nullptr;
  const char* data_ = nullptr;
  size_t size_ = 0;
  char text_[200];  // written by message() before it is read
  std::exception_ptr native_;
};

// Lock held: sets the Python exception of `failure`, an encoder's own for an
// item that is no label or a label never learnt.
template <class T>
void raise(const Failure& failure) {
  switch (failure.kind()) {
    case Failure::Kind::not_label: T::raise_not_label(failure.item()); break;
    case Failure::Kind::unknown: PyErr_SetString(PyExc_IndexError, T::unknown_label_error); break;
    default: failure.raise(); break;
  }
}

// Runs `statement`, recording a native exception it throws in `failure`;
// no interpreter lock needed. False then. The handler of `catching` for work
// without the lock, where `guarded` (native_errors.hpp) cannot set an exception.
template <class Statement>
bool attempt(Statement&& statement, Failure& failure) {
  return catching(std::forward<Statement>(statement), [&]() noexcept { failure.native(); });
}

}  // namespace tarvik
