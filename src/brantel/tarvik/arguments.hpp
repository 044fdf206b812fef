// Binding a method's arguments (the fast-call convention and the classic
// initialiser) with the interpreter's own TypeError texts, and the cast that
// puts a fast-call function in a method table.
#pragma once

#include <Python.h>

#include <cstddef>

namespace tarvik {

// Binds the one parameter `param` (an interned str) of the method `name`.
// Returns the argument (borrowed) or null with TypeError set; adds no
// traceback entry.
PyObject* bind_one(const char* name, PyObject* param, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames);

// A method without parameters: false with TypeError set on any argument.
bool check_no_args(const char* name, Py_ssize_t nargs, PyObject* kwnames);

// The classic initialiser taking nothing: false with TypeError set otherwise.
bool check_init_args(PyObject* args, PyObject* kwds);

// The parameter names of a function taking keywords, as
// PyArg_ParseTupleAndKeywords wants them (null-terminated).
template <size_t N>
struct Keywords {
  char* names[N + 1];
  explicit Keywords(const char* const (&given)[N]) {
    for (size_t i = 0; i < N; ++i) names[i] = const_cast<char*>(given[i]);
    names[N] = nullptr;
  }
};

// Casts a fast-call function to the PyCFunction stored in a method table.
template <class Function>
PyCFunction as_method(Function* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace tarvik
