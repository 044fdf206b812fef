// The module objects: process-wide state that every method reads (the module,
// its dict, builtins, interned names and fixed objects), and the static type
// objects. Written only by the import steps (under the import lock), never
// released: the module, its types and its constants live until the process
// ends. The entry point and the import steps are module.cpp's.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tarvik {

// Interned names and fixed objects, created once by the execution step with
// their hashes computed, so that calls never build or hash a string.
struct Names {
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
  // Columnar inputs: the Arrow PyCapsule interface and pandas.
  PyObject* arrow_c_stream = nullptr;
  PyObject* arrow_c_array = nullptr;
  PyObject* arrow_array = nullptr;
  PyObject* dtype = nullptr;
  PyObject* codes = nullptr;
  PyObject* categories = nullptr;
  PyObject* na_value = nullptr;
  PyObject* storage = nullptr;
  PyObject* to_numpy = nullptr;
};

struct ModuleObjects {
  int64_t first_interpreter = -1;
  PyObject* module = nullptr;    // owned; null until the execution step runs
  PyObject* dict = nullptr;      // owned; the module's namespace
  PyObject* builtins = nullptr;  // owned
  Names names;
  bool constants_ready = false;
};

extern ModuleObjects module_objects;

inline const Names& names() { return module_objects.names; }

// Creates the names and fixed objects once (a failed import leaves those made
// for the next attempt). False with an exception set.
bool create_constants();

// Looks a module global up at call time: the module dict, then builtins;
// NameError when neither has it. Returns a new reference or null.
PyObject* module_global(PyObject* name);

// The slots a static type of this module sets; every other slot stays empty
// and is inherited from object when the type is prepared.
struct TypeSlots {
  const char* name;
  Py_ssize_t basic_size;
  destructor dealloc;
  unsigned long flags = Py_TPFLAGS_DEFAULT;
  PyBufferProcs* buffer = nullptr;
  PyMethodDef* methods = nullptr;
  PyGetSetDef* properties = nullptr;
  initproc init = nullptr;
  newfunc create = nullptr;
};

// A statically allocated type object, every slot named in declaration order.
inline PyTypeObject static_type(const TypeSlots& slots) {
  return PyTypeObject{
      .ob_base = {PyObject_HEAD_INIT(nullptr) 0},
      .tp_name = slots.name,
      .tp_basicsize = slots.basic_size,
      .tp_itemsize = 0,
      .tp_dealloc = slots.dealloc,
      .tp_vectorcall_offset = 0,
      .tp_getattr = nullptr,
      .tp_setattr = nullptr,
      .tp_as_async = nullptr,
      .tp_repr = nullptr,
      .tp_as_number = nullptr,
      .tp_as_sequence = nullptr,
      .tp_as_mapping = nullptr,
      .tp_hash = nullptr,
      .tp_call = nullptr,
      .tp_str = nullptr,
      .tp_getattro = nullptr,
      .tp_setattro = nullptr,
      .tp_as_buffer = slots.buffer,
      .tp_flags = slots.flags,
      .tp_doc = nullptr,
      .tp_traverse = nullptr,
      .tp_clear = nullptr,
      .tp_richcompare = nullptr,
      .tp_weaklistoffset = 0,
      .tp_iter = nullptr,
      .tp_iternext = nullptr,
      .tp_methods = slots.methods,
      .tp_members = nullptr,
      .tp_getset = slots.properties,
      .tp_base = nullptr,
      .tp_dict = nullptr,
      .tp_descr_get = nullptr,
      .tp_descr_set = nullptr,
      .tp_dictoffset = 0,
      .tp_init = slots.init,
      .tp_alloc = nullptr,
      .tp_new = slots.create,
      .tp_free = nullptr,
      .tp_is_gc = nullptr,
      .tp_bases = nullptr,
      .tp_mro = nullptr,
      .tp_cache = nullptr,
      .tp_subclasses = nullptr,
      .tp_weaklist = nullptr,
      .tp_del = nullptr,
      .tp_version_tag = 0,
      .tp_finalize = nullptr,
      .tp_vectorcall = nullptr,
      .tp_watched = 0,
#if PY_VERSION_HEX >= 0x030D0000
      .tp_versions_used = 0,  // a slot new in 3.13
#endif
  };
}

// The statically allocated types, prepared by the execution step.
extern PyTypeObject BytesLabelEncoder_Type;
extern PyTypeObject StringLabelEncoder_Type;
extern PyTypeObject ResultArray_Type;

}  // namespace tarvik
