// What BytesLabelEncoder's twin logic needs to know of its labels.
#pragma once

#include <Python.h>

#include "bytes_labels.hpp"
#include "encoder.hpp"
#include "text.hpp"

namespace tarvik {

struct BytesTraits {
  using Labels = BytesLabels;
  using Key = std::string_view;
  using Self = Encoder<BytesTraits>;

  static constexpr const char* name = "BytesLabelEncoder";
  // The IndexError text for a label never learnt: the documented behaviour,
  // kept exact (once the text of the standard container's at()).
  static constexpr const char* unknown_label_error = "map::at";
  static constexpr const char* state_key_type = "bytes";

  static PyTypeObject& type() { return BytesLabelEncoder_Type; }

  // bytes, bytearray and their subclasses.
  static bool key_of(PyObject* item, Key& key, TextScratch&) {
    if (PyBytes_Check(item)) {
      key = Key(PyBytes_AS_STRING(item), static_cast<size_t>(PyBytes_GET_SIZE(item)));
      return true;
    }
    if (PyByteArray_Check(item)) {
      key = Key(PyByteArray_AS_STRING(item), static_cast<size_t>(PyByteArray_GET_SIZE(item)));
      return true;
    }
    return false;
  }
  // The interpreter's TypeError ("expected bytes, NoneType found").
  static void raise_not_label(PyObject* item) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(item, &data, &size);
  }

  // A new bytes object with the label's bytes.
  static PyObject* decode(Labels& labels, Code code) {
    const Key label = labels.store.key(code);
    return PyBytes_FromStringAndSize(label.data(), static_cast<Py_ssize_t>(label.size()));
  }

  static PyObject* labels_view(Self* self);
  static PyObject* classes_view(Self* self);
  static bool state_views(Self* self, OwnedRef& labels, OwnedRef& classes);

  static bool state_key_ok(PyObject* key) { return key == Py_None || PyBytes_CheckExact(key); }
  static bool state_key_of(PyObject* key_object, Key& key, TextScratch& scratch) {
    if (key_of(key_object, key, scratch)) return true;
    raise_not_label(key_object);
    return false;
  }
};

}  // namespace tarvik
