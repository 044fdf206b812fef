// The module objects: their single instance, the interned names and fixed
// objects, and the lookup of module globals.
#include "module_objects.hpp"

namespace tarvik {

// Holds the process-wide state that the import step fills and later calls read. create_constants()
// builds the shared Python objects once, and module_global() searches the dict and builtins stored
// here, so both must be set before it is called.
ModuleObjects module_objects;

bool create_constants() {
  if (module_objects.constants_ready) {
    return true;
  }
  Names& k = module_objects.names;
  struct Name {
    PyObject** slot;
    const char* text;
  };
  const Name identifiers[] = {
      {&k.seq, "seq"},         {&k.state, "state"},     {&k.partial_fit, "partial_fit"},
      {&k.finalize, "finalize"}, {&k.labels, "labels"}, {&k.classes, "classes"},
      {&k.items, "items"},     {&k.np, "np"},           {&k.asarray, "asarray"},
      {&k.array, "array"},     {&k.dunder_name, "__name__"},
      {&k.arrow_c_stream, "__arrow_c_stream__"}, {&k.arrow_c_array, "__arrow_c_array__"},
      {&k.arrow_array, "__arrow_array__"},       {&k.dtype, "dtype"},
      {&k.codes, "codes"},                       {&k.categories, "categories"},
      {&k.na_value, "na_value"},                 {&k.storage, "storage"},
      {&k.to_numpy, "to_numpy"},
  };
  for (const Name& name : identifiers) {
    // Filled slots are kept, so a call after a partial failure resumes with the null ones instead
    // of leaking references.
    if (*name.slot == nullptr) {
      *name.slot = PyUnicode_InternFromString(name.text);
      // Hashing now stores the hash in the string, so later dict lookups needn't compute it.
      if (*name.slot == nullptr || PyObject_Hash(*name.slot) == -1) {
        return false;
      }
    }
  }
  if ((k.empty_tuple == nullptr && (k.empty_tuple = PyTuple_New(0)) == nullptr) ||
      (k.empty_bytes == nullptr && (k.empty_bytes = PyBytes_FromStringAndSize("", 0)) == nullptr) ||
      (k.empty_str == nullptr && (k.empty_str = PyUnicode_FromStringAndSize("", 0)) == nullptr) ||
      (k.int_zero == nullptr && (k.int_zero = PyLong_FromLong(0)) == nullptr)) {
    return false;
  }
  // Set last, so true means every slot above is filled.
  module_objects.constants_ready = true;
  return true;
}

PyObject* module_global(PyObject* name) {
  PyObject* value = PyDict_GetItemWithError(module_objects.dict, name);  // borrowed
  if (value != nullptr) {
    return Py_NewRef(value);
  }
  // Null without an exception means the key is absent; only then may builtins be tried.
  if (PyErr_Occurred()) {
    return nullptr;
  }
  value = PyObject_GetAttr(module_objects.builtins, name);
  // Only a missing attribute becomes NameError; other exceptions propagate unchanged.
  if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return value;
}

}  // namespace tarvik
