// The module record: process-wide state that every method reads. Written only
// by the import steps (under the import lock), never released: the module, its
// types and its constants live until the process ends.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tarvik {

// Interned names and fixed objects, created once by the execution step with
// their hashes computed, so that calls never build or hash a string.
struct Constants {
  PyObject* empty_tuple = nullptr;
  PyObject* empty_bytes = nullptr;
  PyObject* empty_str = nullptr;
  PyObject* seq = nullptr;
  PyObject* state = nullptr;
  PyObject* partial_fit = nullptr;
  PyObject* finalize = nullptr;
  PyObject* labels = nullptr;
  PyObject* classes = nullptr;
  PyObject* items = nullptr;
  PyObject* np = nullptr;
  PyObject* asarray = nullptr;
  PyObject* array = nullptr;
  PyObject* dunder_name = nullptr;
  PyObject* int_zero = nullptr;
};

struct ModuleRecord {
  int64_t first_interpreter = -1;
  PyObject* module = nullptr;    // owned; null until the execution step runs
  PyObject* dict = nullptr;      // owned; the module's namespace
  PyObject* builtins = nullptr;  // owned
  Constants names;
  bool constants_ready = false;
};

extern ModuleRecord module_record;

inline const Constants& names() noexcept { return module_record.names; }

// Looks a module global up at call time: the module dict, then builtins;
// NameError when neither has it. Returns a new reference or null.
PyObject* module_global(PyObject* name) noexcept;

// The statically allocated types, prepared by the execution step.
extern PyTypeObject BytesLabelEncoder_Type;
extern PyTypeObject StringLabelEncoder_Type;
extern PyTypeObject ResultArray_Type;

}  // namespace tarvik
