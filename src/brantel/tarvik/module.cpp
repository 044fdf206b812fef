// The module frame: the entry point, the import steps and the types they prepare.
#include <Python.h>

#include <cstdio>
#include <cstring>

#include "gate.hpp"
#include "hash.hpp"
#include "module_objects.hpp"
#include "ownership.hpp"
#include "traceback.hpp"

namespace tarvik {

namespace {

const Site init_site{nullptr, "init brantel.tarvik"};

PyObject* module_create(PyObject* spec, PyModuleDef* definition);
int module_exec(PyObject* module);

PyMethodDef module_functions[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tarvik",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = module_functions,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// Copies spec.<from> into the module dict as <to>; a missing attribute is
// skipped, and so is None when `none_allowed` is false.
bool copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to, bool none_allowed) {
  OwnedRef value(PyObject_GetAttrString(spec, from));
  if (!value) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return true;
    }
    return false;
  }
  if (!none_allowed && value.get() == Py_None) {
    return true;
  }
  return PyDict_SetItemString(dict, to, value.get()) == 0;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
  // All state is process-wide, so only the first interpreter may load us.
  const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (module_objects.first_interpreter == -1) {
    module_objects.first_interpreter = current;
    if (current == -1) {
      return nullptr;
    }
  } else if (module_objects.first_interpreter != current) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per "
                    "process.");
    return nullptr;
  }
  if (module_objects.module != nullptr) {
    return Py_NewRef(module_objects.module);
  }
  OwnedRef name(PyObject_GetAttrString(spec, "name"));
  if (!name) {
    return nullptr;
  }
  OwnedRef module(PyModule_NewObject(name.get()));
  if (!module) {
    return nullptr;
  }
  PyObject* dict = PyModule_GetDict(module.get());  // borrowed
  if (dict == nullptr || !copy_spec_attribute(spec, dict, "loader", "__loader__", true) ||
      !copy_spec_attribute(spec, dict, "origin", "__file__", true) ||
      !copy_spec_attribute(spec, dict, "parent", "__package__", true) ||
      !copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false)) {
    return nullptr;
  }
  return module.release();
}

// Once per process, before the first encoder exists.
// False with an exception set.
bool prepare_engine() {
  static const bool drawn = (draw_hash_key(), true);
  (void)drawn;
  static bool watching = false;
  watching = watching || watch_forks();
  return watching;
}

// A static, immutable, ready type. Marking it a heap type for the duration of
// PyType_Ready is what lets the interpreter accept the immutability flag on a
// static type; the mark is removed again at once.
bool prepare_type(PyTypeObject* type) {
  if (type->tp_flags & Py_TPFLAGS_READY) {
    return true;
  }
  type->tp_flags |= Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IMMUTABLETYPE;
  const int status = PyType_Ready(type);
  type->tp_flags &= ~Py_TPFLAGS_HEAPTYPE;
  return status == 0;
}

// Pickling rests on object's reduction as long as the type has a __getstate__
// of its own, which both encoders have; nothing is changed then.
bool check_pickling(PyTypeObject* type) {
  OwnedRef own(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__getstate__"));
  OwnedRef base(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__getstate__"));
  if (!own || !base) {
    return false;
  }
  if (own.get() == base.get()) {
    PyErr_Format(PyExc_TypeError, "%s defines no __getstate__", type->tp_name);
    return false;
  }
  return true;
}

bool add_encoder_type(PyObject* module, PyTypeObject* type, const char* name) {
  return prepare_type(type) && PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0 &&
         check_pickling(type);
}

bool import_namespace(PyObject* dict) {
  OwnedRef fromlist(Py_BuildValue("(s)", "Iterable"));
  if (!fromlist) {
    return false;
  }
  OwnedRef typing(PyImport_ImportModuleLevel("typing", dict, nullptr, fromlist.get(), 0));
  if (!typing) {
    return false;
  }
  OwnedRef iterable_name(PyUnicode_InternFromString("Iterable"));
  if (!iterable_name) {
    return false;
  }
  OwnedRef iterable(PyObject_GetAttr(typing.get(), iterable_name.get()));
  if (!iterable) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Format(PyExc_ImportError, "cannot import name %S", iterable_name.get());
    }
    return false;
  }
  if (PyDict_SetItem(dict, iterable_name.get(), iterable.get()) < 0) {
    return false;
  }
  OwnedRef numpy(PyImport_ImportModule("numpy"));
  if (!numpy || PyDict_SetItem(dict, names().np, numpy.get()) < 0) {
    return false;
  }
  OwnedRef test_dict(PyDict_New());
  return test_dict && PyDict_SetItemString(dict, "__test__", test_dict.get()) == 0;
}

bool check_version() {
  const char* runtime = Py_GetVersion();
  char compiled[16];
  PyOS_snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  // The runtime version starts "major.minor." or "major.minor" then a space.
  const size_t n = std::strlen(compiled);
  if (std::strncmp(runtime, compiled, n) == 0 && (runtime[n] == '.' || runtime[n] == ' ' || runtime[n] == '\0')) {
    return true;
  }
  int major = 0, minor = 0;
  std::sscanf(runtime, "%d.%d", &major, &minor);
  char message[200];
  PyOS_snprintf(message, sizeof message, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, "brantel.tarvik", "does not match", major, minor);
  return PyErr_WarnEx(nullptr, message, 1) == 0;
}

int module_exec(PyObject* module) {
  if (module_objects.module != nullptr) {
    if (module_objects.module == module) {
      return 0;
    }
    // The module objects keep the module they have: the loaded module stays itself.
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'tarvik' has already been imported. Re-initialisation is not supported.");
    TARVIK_FAIL(init_site);
    return -1;
  }
  module_objects.module = Py_NewRef(module);
  bool ok = false;
  do {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (dict == nullptr) break;
    Py_XSETREF(module_objects.dict, Py_NewRef(dict));
    if (module_objects.builtins == nullptr) {
      module_objects.builtins = PyImport_ImportModule("builtins");
      if (module_objects.builtins == nullptr) break;
    }
    if (PyDict_SetItemString(dict, "__builtins__", module_objects.builtins) < 0) break;
    if (!check_version()) break;
    if (!create_constants()) break;
    if (!prepare_engine()) break;
    if (!add_encoder_type(module, &BytesLabelEncoder_Type, "BytesLabelEncoder")) break;
    if (!add_encoder_type(module, &StringLabelEncoder_Type, "StringLabelEncoder")) break;
    if (!prepare_type(&ResultArray_Type)) break;
    if (!import_namespace(dict)) break;
    ok = true;
  } while (false);
  if (ok) {
    return 0;
  }
  if (module_objects.constants_ready) {
    TARVIK_FAIL(init_site);
  }
  Py_CLEAR(module_objects.module);
  return -1;
}

}  // namespace

}  // namespace tarvik

PyMODINIT_FUNC PyInit_tarvik(void) { return PyModuleDef_Init(&tarvik::module_definition); }
