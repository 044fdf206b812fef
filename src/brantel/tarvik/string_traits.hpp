// What StringLabelEncoder's twin logic needs to know of its labels.
#pragma once

#include <Python.h>

#include "encoder.hpp"
#include "string_labels.hpp"

namespace tarvik {

struct StringTraits {
  using Labels = StringLabels;
  using Key = Text;
  using Self = Encoder<StringTraits>;

  static constexpr const char* name = "StringLabelEncoder";
  // The IndexError text for a label never learnt: the documented behaviour,
  // kept exact (once the text of the standard container's at()).
  static constexpr const char* unknown_label_error = "_Map_base::at";
  static constexpr const char* state_key_type = "unicode";

  static PyTypeObject& type() { return StringLabelEncoder_Type; }

  // A str, exact or subclass: its UTF-8 form, in `scratch` unless it is
  // ASCII. False (and no error set) for anything else, and for a str whose
  // form finds no memory.
  static bool key_of(PyObject* item, Key& key, TextScratch& scratch) noexcept {
    return PyUnicode_Check(item) && text_of_str(item, scratch, key);
  }
  // The error for an item key_of refused: TypeError, or MemoryError for a str.
  static void raise_not_label(PyObject* item);

  // A new reference to the encoder's own label, made now if need be.
  static PyObject* decode(Labels& labels, Code code) {
    return Py_XNewRef(labels.store.object(code));
  }

  static PyObject* labels_view(Self* self);
  static PyObject* classes_view(Self* self);
  static bool state_views(Self* self, OwnedRef& labels, OwnedRef& classes);

  static bool state_key_ok(PyObject* key) { return key == Py_None || PyUnicode_CheckExact(key); }
  static bool state_key_of(PyObject* key_object, Key& key, TextScratch& scratch);
};

}  // namespace tarvik
