// PyUnicodeSmartPtr: a PyObjectSmartPtr to a str that compares by characters,
// and the std::hash that lets it key a std::unordered_map.
//
// Equality and hash both look only at the string's characters, never at its
// type: a str subclass may override __eq__ or __hash__, but no Python code runs
// inside a table probe, hash and equality always agree, and a probe can neither
// fail nor leave an exception pending. Callers guarantee that a handle used as
// a key holds a str (exact or subclass).
#pragma once

#include <Python.h>

#include <cstring>
#include <functional>

#include "smartptr.hpp"

class PyUnicodeSmartPtr : public PyObjectSmartPtr {
 public:
  PyUnicodeSmartPtr() noexcept = default;
  explicit PyUnicodeSmartPtr(PyObject* object) : PyObjectSmartPtr(object) {}

  bool operator==(const PyUnicodeSmartPtr& other) const noexcept {
    PyObject* a = ptr;
    PyObject* b = other.ptr;
    if (a == b) {
      return true;  // same object, same characters: skips reading the text
    }
    // Canonical strings use the narrowest kind that holds their characters,
    // so equal strings always share kind and length.
    if (PyUnicode_KIND(a) != PyUnicode_KIND(b)) {
      return false;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b)) {
      return false;
    }
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(length) * PyUnicode_KIND(a)) == 0;
  }
  bool operator!=(const PyUnicodeSmartPtr& other) const noexcept { return !(*this == other); }
};

static_assert(sizeof(PyUnicodeSmartPtr) == sizeof(PyObject*), "a handle is one pointer wide");

template <>
struct std::hash<PyUnicodeSmartPtr> {
  // str's own hash of the characters, whatever a subclass's __hash__ says. The
  // string caches it, so the table's rehashes and bucket scans read a field.
  size_t operator()(const PyUnicodeSmartPtr& s) const noexcept {
    PyObject* object = s.get();
    Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(object)->hash;
    if (hash == -1) {
      hash = PyUnicode_Type.tp_hash(object);  // cannot fail for a str
    }
    return static_cast<size_t>(hash);
  }
};
