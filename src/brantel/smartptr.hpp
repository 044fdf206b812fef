// PyObjectSmartPtr: a one-pointer handle that owns one strong reference.
//
// The handle never adopts the caller's reference: constructing it from a raw
// pointer takes a reference of its own. It is copy-only on purpose: there are
// no move operations, so "moving" a handle copies it (one increment) and the
// source releases its reference when it is destroyed. Every operation that
// touches the count needs the interpreter lock.
#pragma once

#include <Python.h>

#include <stdexcept>

class PyObjectSmartPtr {
 public:
  PyObjectSmartPtr() noexcept = default;

  explicit PyObjectSmartPtr(PyObject* object) : ptr(object) {
    if (object == nullptr) {
      throw std::invalid_argument("nullptr");
    }
    Py_INCREF(object);
  }

  PyObjectSmartPtr(const PyObjectSmartPtr& other) noexcept : ptr(other.ptr) { Py_XINCREF(ptr); }

  PyObjectSmartPtr& operator=(const PyObjectSmartPtr& other) noexcept {
    // Take the new reference before dropping the old one: self-assignment and
    // an old object that owns the new one both stay sound.
    PyObject* old = ptr;
    ptr = other.ptr;
    Py_XINCREF(ptr);
    Py_XDECREF(old);
    return *this;
  }

  ~PyObjectSmartPtr() { Py_XDECREF(ptr); }

  // Borrowed: valid while this handle lives.
  PyObject* get() const noexcept { return ptr; }

  PyObject& operator*() const noexcept { return *ptr; }
  PyObject* operator->() const noexcept { return ptr; }

  // Identity comparisons: these say nothing about the objects' values.
  bool operator<(const PyObjectSmartPtr& other) const noexcept { return ptr < other.ptr; }
  bool operator==(const PyObjectSmartPtr& other) const noexcept { return ptr == other.ptr; }
  bool operator!=(const PyObjectSmartPtr& other) const noexcept { return ptr != other.ptr; }

  Py_ssize_t refcount() const noexcept { return ptr == nullptr ? 0 : Py_REFCNT(ptr); }

 protected:
  PyObject* ptr = nullptr;
};

static_assert(sizeof(PyObjectSmartPtr) == sizeof(PyObject*), "a handle is one pointer wide");
