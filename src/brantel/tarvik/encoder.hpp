// The encoder record both encoders share, written once over a traits struct:
// what it holds, how it is created and destroyed, and the helpers its
// methods share (methods.hpp).
//
// An encoder record is the object header, the vocabulary and a gate:
//   _labels   the vocabulary (flat_table.hpp): the labels in code order and
//             the index from label to code. Codes are dense: with n labels
//             they are exactly 0 .. n-1, each once, in order of first sight.
//             Nothing renumbers, nothing is removed.
//   _classes  how many labels the code -> label table shows: finalize() makes
//             it all of them; it may lag behind labels learnt since.
//   gate      counts the native sections reading the vocabulary without the
//             interpreter lock; a call that changes the vocabulary waits for
//             them first (gate.hpp).
//
// A traits struct T supplies what differs between the twins:
//   name, unknown_label_error, state_key_type
//                                         texts: the class name, the
//                                         IndexError for a label never
//                                         learnt, the state key type
//   Labels, Key                           the vocabulary and a looked-up label
//   key_of(item, key, scratch)            an item as a label (its form made
//                                         in scratch if need be); false (no
//                                         Python code, no error set) when
//                                         it is none
//   raise_not_label(item)                 the TypeError for such an item
//   decode(labels, code)                  a new reference to the label (null
//                                         with an exception set)
//   labels_view(self), classes_view(self) the properties' values
//   state_key_ok(key), state_key_of(key, key_out, scratch), state_views(self, ...)
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "arguments.hpp"
#include "flat_table.hpp"
#include "gate.hpp"
#include "module_objects.hpp"
#include "ownership.hpp"
#include "result_array.hpp"
#include "text.hpp"

namespace tarvik {

template <class T>
struct Encoder {
  PyObject ob_base;
  typename T::Labels _labels;
  size_t _classes;
  Gate gate;
};

// Codes are size_t of 8 bytes, formatted "Q": the module builds for 64-bit
// targets only, as its hash multiplies in unsigned __int128 (hash.hpp).
static_assert(sizeof(size_t) == 8, "brantel.tarvik builds for 64-bit targets only");

// Binds `seq` as a writable, one-dimensional, C-contiguous buffer of size_t
// codes; None binds as no codes. The codes may be unaligned: read them with
// load_code(). False with an exception set otherwise.
bool bind_codes(PyObject* seq, HeldBuffer& buffer, const char*& codes, Py_ssize_t& count);

inline size_t load_code(const char* codes, Py_ssize_t i) {
  size_t code;
  std::memcpy(&code, codes + static_cast<size_t>(i) * sizeof(size_t), sizeof code);
  return code;
}

// np.array([]): the classes of an encoder whose table is empty.
PyObject* empty_numpy_array();

// IndexError for a code that inverse_transform cannot decode.
void raise_undecodable_code(size_t code, size_t label_count, size_t class_count);

// A new dict with room for n entries.
PyObject* new_dict(size_t n);

// The Python object of an encoder: its creation, destruction and casts.
template <class T>
struct EncoderObject {
  using Self = Encoder<T>;
  using Labels = typename T::Labels;

  static Self* self_of(PyObject* object) { return reinterpret_cast<Self*>(object); }
  static PyObject* object_of(Self* self) { return reinterpret_cast<PyObject*>(self); }

  // tp_alloc zero-fills but constructs nothing: the members are built here.
  static PyObject* create(PyTypeObject* type, PyObject*, PyObject*) {
    if (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) {
      return PyBaseObject_Type.tp_new(type, names().empty_tuple, nullptr);
    }
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return nullptr;
    Self* self = self_of(object);
    static_assert(noexcept(Labels()));
    new (&self->_labels) Labels();
    self->_classes = 0;
    new (&self->gate) Gate();
    return object;
  }

  static int init(PyObject*, PyObject* args, PyObject* kwds) { return check_init_args(args, kwds) ? 0 : -1; }

  static void destroy(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_finalize != nullptr && type->tp_dealloc == destroy) {
      if (PyObject_CallFinalizerFromDealloc(object) < 0) return;  // resurrected
    }
    Self* self = self_of(object);
    std::destroy_at(&self->_labels);
    std::destroy_at(&self->gate);
    type->tp_free(object);
  }
};

}  // namespace tarvik
