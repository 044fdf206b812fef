// The non-template helpers of the persisted state.
#include "state.hpp"

#include <climits>

namespace tarvik {

// Turns the Python objects of a state being loaded into C++ values, leaving an exception set on
// each failure. State::setstate takes the label mapping from first_state_item; a mapping that is
// not an exact dict has its items() elements split by unpack_state_pair, and read_state_code then
// converts each code. Built-in types are read directly, while other objects go through Python
// protocols that can run arbitrary code, so results are held as owned references.
bool read_state_code(PyObject* object, int& value) {
  // Declared out here because `object` may later borrow from it until the conversion ends.
  OwnedRef converted;
  if (!PyLong_Check(object)) {
    PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    if (number == nullptr || number->nb_int == nullptr) {
      PyErr_SetString(PyExc_TypeError, "an integer is required");
      return false;
    }
    converted.reset(number->nb_int(object));
    if (!converted) return false;
    if (!PyLong_CheckExact(converted.get())) {
      if (!PyLong_Check(converted.get())) {
        PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                     Py_TYPE(converted.get())->tp_name);
        return false;
      }
      // A negative result means the warning filters turned the warning into an exception.
      if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                           "__int__ returned non-int (type %.200s).  The ability to return an instance of a "
                           "strict subclass of int is deprecated, and may be removed in a future version of "
                           "Python.",
                           Py_TYPE(converted.get())->tp_name) < 0) {
        return false;
      }
    }
    object = converted.get();
  }
  int overflow = 0;
  const long long wide = PyLong_AsLongLongAndOverflow(object, &overflow);
  // -1 is also a legitimate value, so only a pending exception marks failure. An int such as 2**70
  // gives -1 with `overflow` set and no exception, and is refused below.
  if (wide == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || wide < INT_MIN || wide > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return false;
  }
  value = static_cast<int>(wide);
  return true;
}

PyObject* first_state_item(PyObject* state) {
  if (PyList_CheckExact(state) || PyTuple_CheckExact(state)) {
    if (PySequence_Fast_GET_SIZE(state) == 0) {
      PyErr_SetString(PyExc_IndexError,
                      PyList_CheckExact(state) ? "list index out of range" : "tuple index out of range");
      return nullptr;
    }
    // The item is borrowed from the container; the new reference matches what PyObject_GetItem
    // returns.
    return Py_NewRef(PySequence_Fast_GET_ITEM(state, 0));
  }
  return PyObject_GetItem(state, names().int_zero);
}

bool unpack_state_pair(PyObject* element, OwnedRef& key, OwnedRef& code) {
  if (PyTuple_CheckExact(element) && PyTuple_GET_SIZE(element) == 2) {
    key = OwnedRef::new_reference(PyTuple_GET_ITEM(element, 0));
    code = OwnedRef::new_reference(PyTuple_GET_ITEM(element, 1));
    return true;
  }
  if (PyTuple_CheckExact(element)) {
    const Py_ssize_t size = PyTuple_GET_SIZE(element);
    if (size > 2) {
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    } else {
      // An empty tuple gives "0 values", a one-element tuple "1 value".
      PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", size, size == 1 ? "" : "s");
    }
    return false;
  }
  OwnedRef iterator(PyObject_GetIter(element));
  if (!iterator) return false;
  OwnedRef* slots[] = {&key, &code};
  for (Py_ssize_t found = 0; found < 2; ++found) {
    // Null means either exhaustion or an error raised by the iterator, whose exception is kept. On
    // failure `key` may already be filled.
    slots[found]->reset(PyIter_Next(iterator.get()));
    if (!*slots[found]) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found, found == 1 ? "" : "s");
      }
      return false;
    }
  }
  OwnedRef extra(PyIter_Next(iterator.get()));
  if (extra) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    return false;
  }
  // No third item: success only if the iterator ended without raising.
  return !PyErr_Occurred();
}


}  // namespace tarvik
