// StringLabelEncoder: labels are the str objects themselves, one owned
// reference each, keyed by their characters (string_labels.hpp).
#include "string_traits.hpp"

#include "methods.hpp"
#include "kernels.hpp"

#include <algorithm>
#include <cstdint>

namespace tarvik {

// "expected str, <type __name__> found"
void StringTraits::raise_not_label(PyObject* item) {
  if (PyUnicode_Check(item)) {
    PyErr_NoMemory();  // no room for its form
    return;
  }
  OwnedRef type_name(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(item)), names().dunder_name));
  if (!type_name) return;
  OwnedRef text(PyObject_Format(type_name.get(), names().empty_str));
  if (!text) return;
  OwnedRef message(PyUnicode_FromFormat("expected str, %U found", text.get()));
  if (message) PyErr_SetObject(PyExc_TypeError, message.get());
}

namespace {

// Gives each of the first `limit` labels (or fewer, all there are) its
// object, made from its form where it has none yet: afterwards the views
// read no form, outside the gate. Returns how many labels that was, or -1
// with an exception set.
Py_ssize_t with_objects(StringTraits::Self* self, size_t limit) {
  Gate::Shared reading(self->gate, Gate::Lock::held);
  const size_t count = std::min(limit, self->_labels.size());
  for (size_t code = 0; code < count; ++code) {
    if (self->_labels.store.object(static_cast<Code>(code)) == nullptr) return -1;
  }
  return static_cast<Py_ssize_t>(count);
}

// A new dict {label: int} in code order, labels as stored or as exact str
// copies. Inserting a str-subclass key can run its __hash__ or __eq__, which
// may learn into this encoder: labels are read by code, and only those there
// when the view began.
PyObject* labels_dict(StringTraits::Self* self, bool exact) {
  const Py_ssize_t made = with_objects(self, SIZE_MAX);
  if (made < 0) return nullptr;
  const auto count = static_cast<size_t>(made);
  OwnedRef dict(new_dict(count));
  if (!dict) return nullptr;
  for (size_t code = 0; code < count; ++code) {
    PyObject* label = self->_labels.store.object(static_cast<Code>(code));
    if (label == nullptr) return nullptr;
    OwnedRef key(exact && !PyUnicode_CheckExact(label) ? PyUnicode_FromObject(label) : Py_NewRef(label));
    OwnedRef value(PyLong_FromSize_t(code));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// The labels in code order as a NumPy object array, or np.array([]).
PyObject* classes_array(StringTraits::Self* self, bool exact) {
  const size_t count = self->_classes;
  if (count == 0) return empty_numpy_array();
  if (with_objects(self, count) < 0) return nullptr;
  PyObject** items = nullptr;
  OwnedRef array(new_object_array(static_cast<Py_ssize_t>(count), &items));
  if (!array) return nullptr;
  for (size_t code = 0; code < count; ++code) {
    PyObject* label = self->_labels.store.object(static_cast<Code>(code));
    if (label == nullptr) return nullptr;
    PyObject* item = exact && !PyUnicode_CheckExact(label) ? PyUnicode_FromObject(label) : Py_NewRef(label);
    if (item == nullptr) return nullptr;
    Py_SETREF(items[code], item);
  }
  return hand_over(array.get());
}

}  // namespace

PyObject* StringTraits::labels_view(Self* self) { return labels_dict(self, false); }

PyObject* StringTraits::classes_view(Self* self) { return classes_array(self, false); }

// Pickles hold exact str copies of str-subclass labels (numpy.str_ among
// them), so that every pickle written here can be loaded again.
bool StringTraits::state_views(Self* self, OwnedRef& labels, OwnedRef& classes) {
  labels.reset(labels_dict(self, true));
  if (!labels) return false;
  classes.reset(classes_array(self, true));
  return static_cast<bool>(classes);
}

bool StringTraits::state_key_of(PyObject* key_object, Key& key, TextScratch& scratch) {
  if (key_object == Py_None) {
    // None passes the type test of the state format, but is no label.
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", state_key_type, Py_TYPE(key_object)->tp_name);
    return false;
  }
  if (key_of(key_object, key, scratch)) return true;
  raise_not_label(key_object);  // an exact str here: its form found no memory
  return false;
}

constinit const KernelTable string_kernels = Kernels<StringTraits>::table;

PyTypeObject StringLabelEncoder_Type = Methods<StringTraits>::make_type("brantel.tarvik.StringLabelEncoder");

}  // namespace tarvik
