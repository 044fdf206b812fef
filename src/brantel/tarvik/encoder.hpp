// What both label encoders share, written once over a traits struct.
//
// An encoder record is the object header and two containers:
//   _labels  label -> code. Codes are dense: with n labels they are exactly
//            0 .. n-1, each once, in order of first sight. Nothing renumbers.
//   _classes code -> label, rebuilt only by finalize(); it may lag behind
//            _labels (labels learnt since), never disagree with it.
// plus a gate that BytesLabelEncoder.finalize closes while it works without
// the interpreter lock.
//
// A traits struct T supplies what differs between the twins:
//   name, Labels, Classes, Gate, Key     the record's types; Key is a label as
//                                        looked up (borrowed from the item)
//   key_of(item, key)                    an item as a label, or TypeError
//   learn(labels, key)                   insert with code n unless present
//   find(labels, key)                    the code, or null
//   insert_new(labels, key, code)        insert a label known to be absent
//   rebuild(self)                        finalize's work
//   decode(classes, code)                a new reference to the label, or
//                                        null (error set, or no label there)
//   labels_view(self, exact), classes_view(self, exact)
//   missing_label                        the IndexError text for transform
//   state_key_type, state_key_ok(key), state_key_of(key, key_out)
//   exact_state_copies                   state holds exact copies of labels
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "callframe.hpp"
#include "module.hpp"
#include "result_array.hpp"

namespace tarvik {

// While BytesLabelEncoder.finalize rebuilds _classes without the interpreter
// lock, every other call on that encoder waits here before it touches either
// container. The wait releases the interpreter lock, so the rebuild (which
// needs the lock back to finish) can never be blocked by a waiter.
class FinalizeGate {
 public:
  // Interpreter lock held on entry and on return.
  void wait_idle() noexcept {
    if (busy_.load(std::memory_order_acquire)) wait_slow();
  }
  // Interpreter lock held: no other thread can be between its check and here.
  void close() noexcept {
    busy_.store(true, std::memory_order_relaxed);
    mutex_.lock();
  }
  // Called without the interpreter lock, when the rebuild is done.
  void open() noexcept {
    busy_.store(false, std::memory_order_release);
    mutex_.unlock();
  }

 private:
  void wait_slow() noexcept {
    while (busy_.load(std::memory_order_acquire)) {
      Py_BEGIN_ALLOW_THREADS
      mutex_.lock();
      mutex_.unlock();
      Py_END_ALLOW_THREADS
    }
  }
  std::atomic<bool> busy_{false};
  std::mutex mutex_;
};

// StringLabelEncoder keeps the interpreter lock throughout: nothing to wait for.
struct NoGate {
  void wait_idle() noexcept {}
};

template <class T>
struct Encoder {
  PyObject ob_base;
  typename T::Labels _labels;
  typename T::Classes _classes;
  [[no_unique_address]] typename T::Gate gate;
};

// Visits every item of `seq`: an exact list or tuple by index, re-reading its
// length at each step; anything else through its iterator. Each item is held
// by a new reference while `visit` (item -> bool) runs. False with an
// exception set when iteration or a visit fails.
template <class Visit>
bool walk(PyObject* seq, Visit&& visit) {
  if (PyList_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
      OwnedRef item = OwnedRef::borrow(PyList_GET_ITEM(seq, i));
      if (!visit(item.get())) return false;
    }
    return true;
  }
  if (PyTuple_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i) {
      OwnedRef item = OwnedRef::borrow(PyTuple_GET_ITEM(seq, i));
      if (!visit(item.get())) return false;
    }
    return true;
  }
  OwnedRef iterator(PyObject_GetIter(seq));
  if (!iterator) return false;
  const iternextfunc next = Py_TYPE(iterator.get())->tp_iternext;
  for (;;) {
    OwnedRef item(next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
        PyErr_Clear();
      }
      return true;
    }
    if (!visit(item.get())) return false;
  }
}

// Binds `seq` as a writable, one-dimensional, C-contiguous buffer of size_t
// codes; None binds as no codes. False with an exception set otherwise.
bool bind_codes(PyObject* seq, HeldBuffer& buffer, const size_t*& codes, Py_ssize_t& count) noexcept;

// np.array([]): the classes of an encoder whose table is empty.
PyObject* empty_numpy_array() noexcept;

// A state code: an int taken by value, anything else through __int__, kept
// to the signed 32-bit range. False with an exception set.
bool read_state_code(PyObject* object, int& value) noexcept;

void raise_unknown_code(size_t code, size_t label_count) noexcept;

template <class T>
struct EncoderType {
  using Self = Encoder<T>;
  using Key = typename T::Key;

  static Self* self_of(PyObject* object) noexcept { return reinterpret_cast<Self*>(object); }

  // -- creation and destruction --------------------------------------------

  static PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    if (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) {
      return PyBaseObject_Type.tp_new(type, names().empty_tuple, nullptr);
    }
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return nullptr;
    Self* self = self_of(object);
    static_assert(noexcept(typename T::Labels()) && noexcept(typename T::Classes()));
    new (&self->_labels) typename T::Labels();
    new (&self->_classes) typename T::Classes();
    new (&self->gate) typename T::Gate();
    return object;
  }

  static int tp_init(PyObject*, PyObject* args, PyObject* kwds) noexcept {
    return check_init_args(args, kwds) ? 0 : -1;
  }

  static void tp_dealloc(PyObject* object) noexcept {
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_finalize != nullptr && type->tp_dealloc == tp_dealloc) {
      if (PyObject_CallFinalizerFromDealloc(object) < 0) return;  // resurrected
    }
    Self* self = self_of(object);
    std::destroy_at(&self->_labels);
    std::destroy_at(&self->_classes);
    std::destroy_at(&self->gate);
    type->tp_free(object);
  }

  // -- learning --------------------------------------------------------------

  static PyObject* partial_fit(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
    static constexpr Site site{T::name, "partial_fit"};
    PyObject* seq = bind_one("partial_fit", names().seq, args, nargs, kwnames);
    if (seq == nullptr) return TARVIK_FAIL(site);
    Self* self = self_of(object);
    const bool ok = walk(seq, [self](PyObject* item) {
      // The walk may have run Python code: wait for a rebuild in progress
      // before the item is read, so nothing can change it until it is learnt.
      self->gate.wait_idle();
      Key key;
      return T::key_of(item, key) && T::learn(self->_labels, key);
    });
    if (!ok) return TARVIK_FAIL(site);
    Py_RETURN_NONE;
  }

  static PyObject* fit(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr Site site{T::name, "fit"};
    PyObject* seq = bind_one("fit", names().seq, args, nargs, kwnames);
    if (seq == nullptr) return TARVIK_FAIL(site);
    OwnedRef result(PyObject_CallMethodOneArg(object, names().partial_fit, seq));
    if (!result) return TARVIK_FAIL(site);
    Py_RETURN_NONE;
  }

  static PyObject* finalize(PyObject* object, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr Site site{T::name, "finalize"};
    if (!check_no_args("finalize", nargs, kwnames)) return nullptr;
    if (!T::rebuild(self_of(object))) return TARVIK_FAIL(site);
    Py_RETURN_NONE;
  }

  // -- encoding and decoding ------------------------------------------------

  static PyObject* transform(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
    static constexpr Site site{T::name, "transform"};
    PyObject* seq = bind_one("transform", names().seq, args, nargs, kwnames);
    if (seq == nullptr) return TARVIK_FAIL(site);
    Self* self = self_of(object);
    const Py_ssize_t length = PyObject_Length(seq);
    if (length < 0) return TARVIK_FAIL(site);
    size_t* codes = nullptr;
    OwnedRef array(new_code_array(length, &codes));
    if (!array) return TARVIK_FAIL(site);
    Py_ssize_t count = 0;
    const bool ok = walk(seq, [&](PyObject* item) {
      if (count == length) {
        PyErr_Format(PyExc_RuntimeError, "seq yielded more items than its length (%zd)", length);
        return false;
      }
      self->gate.wait_idle();
      Key key;
      if (!T::key_of(item, key)) return false;
      const size_t* code = T::find(self->_labels, key);
      if (code == nullptr) {
        PyErr_SetString(PyExc_IndexError, T::missing_label);
        return false;
      }
      codes[count++] = *code;
      return true;
    });
    if (!ok) return TARVIK_FAIL(site);
    if (count != length) {
      PyErr_Format(PyExc_RuntimeError, "seq yielded %zd items, fewer than its length (%zd)", count, length);
      return TARVIK_FAIL(site);
    }
    PyObject* result = hand_over(array.get());
    if (result == nullptr) return TARVIK_FAIL(site);
    return result;
  }

  // Runs finalize through attribute lookup, so that a subclass's override runs.
  static bool call_finalize(PyObject* object) noexcept {
    OwnedRef result(PyObject_CallMethodNoArgs(object, names().finalize));
    return static_cast<bool>(result);
  }

  static PyObject* inverse_transform(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) noexcept {
    static constexpr Site site{T::name, "inverse_transform"};
    PyObject* seq = bind_one("inverse_transform", names().seq, args, nargs, kwnames);
    if (seq == nullptr) return TARVIK_FAIL(site);
    Self* self = self_of(object);
    HeldBuffer buffer;
    const size_t* codes = nullptr;
    Py_ssize_t count = 0;
    if (!bind_codes(seq, buffer, codes, count)) return TARVIK_FAIL(site);
    self->gate.wait_idle();
    if (self->_classes.empty() && !self->_labels.empty()) {
      if (!call_finalize(object)) return TARVIK_FAIL(site);
      self->gate.wait_idle();
    }
    PyObject** items = nullptr;
    OwnedRef array(new_object_array(count, &items));
    if (!array) return TARVIK_FAIL(site);
    bool rebuilt = false;
    for (Py_ssize_t i = 0; i < count; ++i) {
      const size_t code = codes[i];
      // A code learnt since the last finalize: rebuild once, then decode, so
      // that whatever transform returned can always be decoded.
      if (code >= self->_classes.size() && code < self->_labels.size() && !rebuilt) {
        if (!call_finalize(object)) return TARVIK_FAIL(site);
        self->gate.wait_idle();
        rebuilt = true;
      }
      PyObject* label = code < self->_classes.size() ? T::decode(self->_classes, code) : nullptr;
      if (label == nullptr) {
        if (!PyErr_Occurred()) raise_unknown_code(code, self->_labels.size());
        return TARVIK_FAIL(site);
      }
      Py_SETREF(items[i], label);
    }
    PyObject* result = hand_over(array.get());
    if (result == nullptr) return TARVIK_FAIL(site);
    return result;
  }

  // -- views ----------------------------------------------------------------

  static PyObject* get_labels(PyObject* object, void*) noexcept {
    static constexpr Site site{T::name, "labels.__get__"};
    PyObject* result = T::labels_view(self_of(object), false);
    if (result == nullptr) return TARVIK_FAIL(site);
    return result;
  }

  static PyObject* get_classes(PyObject* object, void*) noexcept {
    static constexpr Site site{T::name, "classes.__get__"};
    PyObject* result = T::classes_view(self_of(object), false);
    if (result == nullptr) return TARVIK_FAIL(site);
    return result;
  }

  // -- persisted state -------------------------------------------------------

  // The state reads the views through attribute lookup, so that a subclass's
  // override shapes it; an encoder with its own views gets exact copies of
  // its labels where the traits ask for them.
  template <class View>
  static PyObject* state_view(PyObject* object, PyObject* name, View view) noexcept {
    if constexpr (T::exact_state_copies) {
      PyTypeObject* type = Py_TYPE(object);
      if (type->tp_getattro == PyObject_GenericGetAttr &&
          _PyType_Lookup(type, name) == _PyType_Lookup(&T::type(), name)) {
        return view(self_of(object), true);
      }
    }
    return PyObject_GetAttr(object, name);
  }

  static PyObject* getstate(PyObject* object, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr Site site{T::name, "__getstate__"};
    if (!check_no_args("__getstate__", nargs, kwnames)) return nullptr;
    OwnedRef labels(state_view(object, names().labels, T::labels_view));
    if (!labels) return TARVIK_FAIL(site);
    OwnedRef classes(state_view(object, names().classes, T::classes_view));
    if (!classes) return TARVIK_FAIL(site);
    PyObject* state = PyTuple_Pack(2, labels.get(), classes.get());
    if (state == nullptr) return TARVIK_FAIL(site);
    return state;
  }

  // Item 0 of the state: element 0 of an exact list or tuple, else state[0].
  static PyObject* first_item(PyObject* state) noexcept {
    if (PyList_CheckExact(state) || PyTuple_CheckExact(state)) {
      PyObject* sequence = state;
      const bool is_list = PyList_CheckExact(sequence);
      if ((is_list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence)) == 0) {
        PyErr_SetString(PyExc_IndexError, is_list ? "list index out of range" : "tuple index out of range");
        return nullptr;
      }
      return Py_NewRef(is_list ? PyList_GET_ITEM(sequence, 0) : PyTuple_GET_ITEM(sequence, 0));
    }
    return PyObject_GetItem(state, names().int_zero);
  }

  // Splits one element of items() into key and code (new references).
  static bool unpack_pair(PyObject* element, OwnedRef& key, OwnedRef& code) noexcept {
    if (PyTuple_CheckExact(element) && PyTuple_GET_SIZE(element) == 2) {
      key = OwnedRef::borrow(PyTuple_GET_ITEM(element, 0));
      code = OwnedRef::borrow(PyTuple_GET_ITEM(element, 1));
      return true;
    }
    if (PyTuple_CheckExact(element)) {
      const Py_ssize_t size = PyTuple_GET_SIZE(element);
      if (size > 2) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
      } else {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", size, size == 1 ? "" : "s");
      }
      return false;
    }
    OwnedRef iterator(PyObject_GetIter(element));
    if (!iterator) return false;
    OwnedRef* slots[] = {&key, &code};
    for (Py_ssize_t found = 0; found < 2; ++found) {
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
    return !PyErr_Occurred();
  }

  // Calls visit(key, code) for every entry of the state's label mapping.
  template <class Visit>
  static bool for_each_entry(PyObject* mapping, Visit&& visit) noexcept {
    if (PyDict_CheckExact(mapping)) {
      const Py_ssize_t size = PyDict_GET_SIZE(mapping);
      Py_ssize_t position = 0;
      PyObject* key = nullptr;
      PyObject* code = nullptr;
      for (;;) {
        if (PyDict_GET_SIZE(mapping) != size) {
          PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
          return false;
        }
        if (!PyDict_Next(mapping, &position, &key, &code)) return true;
        // Held: converting the code may run Python code that edits the dict.
        OwnedRef held_key = OwnedRef::borrow(key);
        OwnedRef held_code = OwnedRef::borrow(code);
        if (!visit(key, code)) return false;
      }
    }
    OwnedRef items(PyObject_CallMethodNoArgs(mapping, names().items));
    if (!items) return false;
    return walk(items.get(), [&](PyObject* element) {
      OwnedRef key, code;
      return unpack_pair(element, key, code) && visit(key.get(), code.get());
    });
  }

  // One entry, in the order: key type, code, key conversion, insertion. A
  // label already known keeps its code; a new one may not take a code that a
  // label known before this state already has.
  static bool load_entry(Self* self, PyObject* key_object, PyObject* code_object, size_t known_before) noexcept {
    if (!T::state_key_ok(key_object)) {
      PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", T::state_key_type, Py_TYPE(key_object)->tp_name);
      return false;
    }
    int value = 0;
    if (!read_state_code(code_object, value)) return false;
    const size_t code = static_cast<size_t>(static_cast<Py_ssize_t>(value));  // negative codes wrap
    self->gate.wait_idle();  // __int__ may have run Python code
    Key key;
    if (!T::state_key_of(key_object, key)) return false;
    if (T::find(self->_labels, key) != nullptr) return true;
    if (code < known_before) {
      PyErr_Format(PyExc_ValueError, "invalid state: code %zu belongs to more than one label", code);
      return false;
    }
    return T::insert_new(self->_labels, key, code);
  }

  // The codes of _labels are exactly 0 .. n-1? Otherwise sets ValueError.
  static bool codes_are_dense(const Self* self) noexcept {
    const size_t count = self->_labels.size();
    std::vector<bool> seen;
    if (!guarded([&] { seen.assign(count, false); })) return false;
    for (const auto& entry : self->_labels) {
      const size_t code = entry.second;
      if (code >= count) {
        PyErr_Format(PyExc_ValueError, "invalid state: code %zd is out of range for %zu labels",
                     static_cast<Py_ssize_t>(code), count);
        return false;
      }
      if (seen[code]) {
        PyErr_Format(PyExc_ValueError, "invalid state: code %zu belongs to more than one label", code);
        return false;
      }
      seen[code] = true;
    }
    return true;
  }

  // Drops every label whose code is `first` or more. The dropped keys are
  // released only after the table is done with, so no release can run
  // Python code in the middle of an erase.
  static void drop_labels_from(Self* self, size_t first) noexcept {
    std::vector<typename T::Labels::key_type> dropped;
    guarded([&] {
      for (const auto& entry : self->_labels) {
        if (entry.second >= first) dropped.push_back(entry.first);
      }
      for (const auto& key : dropped) self->_labels.erase(key);
    });
  }

  static PyObject* setstate(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr Site site{T::name, "__setstate__"};
    PyObject* state = bind_one("__setstate__", names().state, args, nargs, kwnames);
    if (state == nullptr) return TARVIK_FAIL(site);
    Self* self = self_of(object);
    OwnedRef mapping(first_item(state));
    if (!mapping) return TARVIK_FAIL(site);
    if (mapping.get() == Py_None) {
      PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
      return TARVIK_FAIL(site);
    }
    self->gate.wait_idle();
    const size_t known_before = self->_labels.size();
    bool ok = for_each_entry(mapping.get(), [&](PyObject* key, PyObject* code) {
      return load_entry(self, key, code, known_before);
    });
    // Entries loaded before a failure stay, as long as the codes stay dense.
    // Otherwise the labels this state added are dropped again: codes at or
    // above known_before are exactly those (the encoder was dense before).
    self->gate.wait_idle();
    PyObject* pending = PyErr_GetRaisedException();
    if (!codes_are_dense(self)) {
      drop_labels_from(self, known_before);
      ok = false;
      if (pending != nullptr) PyErr_Clear();
    }
    if (pending != nullptr) PyErr_SetRaisedException(pending);
    if (!ok) return TARVIK_FAIL(site);
    Py_RETURN_NONE;
  }

  // Kept for compatibility of the type's method table; pickling never uses them.
  static PyObject* reduce_stub(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr Site site{T::name, "_reduce_stub"};
    if (!check_no_args("_reduce_stub", nargs, kwnames)) return nullptr;
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return TARVIK_FAIL(site);
  }

  static PyObject* setstate_stub(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static constexpr Site site{T::name, "_setstate_stub"};
    if (bind_one("_setstate_stub", names().state, args, nargs, kwnames) == nullptr) return TARVIK_FAIL(site);
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return TARVIK_FAIL(site);
  }

  // -- the type object -----------------------------------------------------

  static inline PyMethodDef methods[] = {
      {"partial_fit", as_method(partial_fit), METH_FASTCALL | METH_KEYWORDS, nullptr},
      {"fit", as_method(fit), METH_FASTCALL | METH_KEYWORDS, nullptr},
      {"transform", as_method(transform), METH_FASTCALL | METH_KEYWORDS, nullptr},
      {"finalize", as_method(finalize), METH_FASTCALL | METH_KEYWORDS, nullptr},
      {"inverse_transform", as_method(inverse_transform), METH_FASTCALL | METH_KEYWORDS, nullptr},
      {"__getstate__", as_method(getstate), METH_FASTCALL | METH_KEYWORDS, nullptr},
      {"__setstate__", as_method(setstate), METH_FASTCALL | METH_KEYWORDS, nullptr},
      {"_reduce_stub", as_method(reduce_stub), METH_FASTCALL | METH_KEYWORDS, nullptr},
      {"_setstate_stub", as_method(setstate_stub), METH_FASTCALL | METH_KEYWORDS, nullptr},
      {nullptr, nullptr, 0, nullptr},
  };

  static inline PyGetSetDef properties[] = {
      {"labels", get_labels, nullptr, nullptr, nullptr},
      {"classes", get_classes, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };

  static PyTypeObject make(const char* qualified_name) noexcept {
    return PyTypeObject{
        .ob_base = {PyObject_HEAD_INIT(nullptr) 0},
        .tp_name = qualified_name,
        .tp_basicsize = sizeof(Self),
        .tp_itemsize = 0,
        .tp_dealloc = tp_dealloc,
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
        .tp_as_buffer = nullptr,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VERSION_TAG | Py_TPFLAGS_BASETYPE,
        .tp_doc = nullptr,
        .tp_traverse = nullptr,
        .tp_clear = nullptr,
        .tp_richcompare = nullptr,
        .tp_weaklistoffset = 0,
        .tp_iter = nullptr,
        .tp_iternext = nullptr,
        .tp_methods = methods,
        .tp_members = nullptr,
        .tp_getset = properties,
        .tp_base = nullptr,
        .tp_dict = nullptr,
        .tp_descr_get = nullptr,
        .tp_descr_set = nullptr,
        .tp_dictoffset = 0,
        .tp_init = tp_init,
        .tp_alloc = nullptr,
        .tp_new = tp_new,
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
    };
  }
};

}  // namespace tarvik
