// Result arrays: one-dimensional, C-contiguous typed buffers, allocated once at
// their final length, filled in index order and handed to numpy.asarray. The
// NumPy array returned to the caller does not own its memory: its base chain
// ends at the result array, which owns the data block and, for the object
// kind, one reference per element.
#pragma once

#include <Python.h>

#include <cstddef>

namespace tarvik {

// A new code array of n size_t elements (left unset; the caller writes every
// one). Returns a new reference and points *codes at the elements, or null with
// ValueError (n == 0) or MemoryError set.
PyObject* new_code_array(Py_ssize_t n, size_t** codes);

// A new object array of n elements, each a new reference to None. Returns a
// new reference and points *items at the elements, or null with an exception.
// Store into an element with Py_SETREF: the array owns what it holds.
PyObject* new_object_array(Py_ssize_t n, PyObject*** items);

// np.asarray(array), with `np` looked up in the module globals now. Borrows
// `array`; returns a new reference or null.
PyObject* hand_over(PyObject* array);

}  // namespace tarvik
