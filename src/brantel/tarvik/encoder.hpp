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
//   View, label_kind                     a label read from a column's buffer
//                                        (columns.hpp) and which kind it is
//   learn/find on a View                 learn_text/find_text for text; learn
//                                        and find on the Key for bytes
//   unlocked_reads                       native lookups need no interpreter lock
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "callframe.hpp"
#include "columns.hpp"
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
  // Runs `section` (-> bool, native memory only) without the interpreter
  // lock, the gate closed meanwhile. Lock held on entry and on return.
  template <class Section>
  bool run_unlocked(Section&& section) noexcept {
    wait_idle();
    close();
    PyThreadState* thread = PyEval_SaveThread();
    const bool ok = section();
    open();
    PyEval_RestoreThread(thread);
    return ok;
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
  if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
    // Size and item are re-read at each step: a visit may resize the list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
      OwnedRef item = OwnedRef::borrow(PySequence_Fast_GET_ITEM(seq, i));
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

// IndexError for a code that inverse_transform cannot decode.
void raise_undecodable_code(size_t code, size_t label_count, size_t class_count) noexcept;

// Takes the items of a column (columns.hpp) into an encoder: learns them, or
// with `codes` encodes them there, in order. Without the lock (gil ==
// released) it is given native labels only.
template <class T, Gil gil>
struct ColumnSink {
  using View = typename T::View;
  static constexpr bool text = std::is_same_v<View, TextView>;

  Encoder<T>* self;
  size_t* codes;  // the next code's place; null when learning
  Failure& failure;

  bool label(const View& label, size_t& code) noexcept {
    if (codes == nullptr) {
      code = 0;
      bool ok = false;
      if constexpr (text) {
        ok = T::learn_text(self->_labels, label);
      } else {
        ok = T::template learn<gil>(self->_labels, label);
      }
      if (!ok) failure.pending();
      return ok;
    }
    const size_t* found = nullptr;
    if constexpr (text) {
      found = T::find_text(self->_labels, label);
      if (found == nullptr && PyErr_Occurred()) {
        failure.pending();
        return false;
      }
    } else {
      found = T::find(self->_labels, label);
    }
    return known(found, code);
  }

  // The object path's steps for one item.
  bool object(PyObject* item, size_t& code) noexcept {
    typename T::Key key;
    if (!T::key_of(item, key)) {
      failure.pending();
      return false;
    }
    if (codes == nullptr) {
      code = 0;
      if (T::learn(self->_labels, key)) return true;
      failure.pending();
      return false;
    }
    return known(T::find(self->_labels, key), code);
  }

  bool null(size_t&) noexcept {
    failure.null();
    return false;
  }

  void put(size_t code) noexcept {
    if (codes != nullptr) *codes++ = code;  // a pointer: a code store cannot alias it
  }

  bool keeps_codes() const noexcept { return codes != nullptr; }

  bool known(const size_t* found, size_t& code) noexcept {
    if (found == nullptr) {
      failure.message(PyExc_IndexError, "%s", T::missing_label);
      return false;
    }
    code = *found;
    return true;
  }
};

enum class Columnar { objects, done, failed };

// When `seq` offers its labels as buffers, reads them natively: learns them
// (result null) or encodes them into a new code array in *result. objects
// when `seq` is to be walked as objects; failed with an exception set.
template <class T>
Columnar read_columnar(Encoder<T>* self, PyObject* seq, OwnedRef* result) noexcept {
  Column column;
  const Opened opened = open_column(seq, T::label_kind, column);
  if (opened != Opened::column) return opened == Opened::objects ? Columnar::objects : Columnar::failed;
  size_t* codes = nullptr;
  if (result != nullptr) {
    result->reset(new_code_array(column.length(), &codes));
    if (!*result) return Columnar::failed;
  }
  Failure failure;
  bool ok = false;
  if constexpr (T::unlocked_reads) {
    if (column.native()) {
      ColumnSink<T, Gil::released> sink{self, codes, failure};
      ok = self->gate.run_unlocked([&] { return read_column(column, sink, failure); });
    }
  }
  if (!T::unlocked_reads || !column.native()) {
    // Nothing below runs Python code: one wait covers the whole read.
    self->gate.wait_idle();
    ColumnSink<T, Gil::held> sink{self, codes, failure};
    ok = read_column(column, sink, failure);
  }
  if (ok) return Columnar::done;
  if (failure.kind() == Failure::Kind::null) {
    // The object path's error for the input's own missing value.
    typename T::Key key;
    if (T::key_of(column.null_value(), key)) PyErr_SetString(PyExc_TypeError, "a missing value is not a label");
  } else {
    failure.raise();
  }
  return Columnar::failed;
}

template <class T>
struct EncoderType {
  using Self = Encoder<T>;
  using Key = typename T::Key;

  static Self* self_of(PyObject* object) noexcept { return reinterpret_cast<Self*>(object); }
  static PyObject* object_of(Self* self) noexcept { return reinterpret_cast<PyObject*>(self); }

  // Traceback entry names, one per method and property.
  static constexpr Site partial_fit_site{T::name, "partial_fit"};
  static constexpr Site fit_site{T::name, "fit"};
  static constexpr Site transform_site{T::name, "transform"};
  static constexpr Site finalize_site{T::name, "finalize"};
  static constexpr Site inverse_transform_site{T::name, "inverse_transform"};
  static constexpr Site getstate_site{T::name, "__getstate__"};
  static constexpr Site setstate_site{T::name, "__setstate__"};
  static constexpr Site reduce_stub_site{T::name, "_reduce_stub"};
  static constexpr Site setstate_stub_site{T::name, "_setstate_stub"};
  static constexpr Site labels_site{T::name, "labels.__get__"};
  static constexpr Site classes_site{T::name, "classes.__get__"};

  // -- fast-call entries: bind the arguments, then do the method's work ----

  // A method of one parameter, named by `site` and keyed by the interned
  // name `param`; a binding failure gets the method's traceback entry.
  template <const Site& site, PyObject* Constants::*param, PyObject* (*work)(Self*, PyObject*)>
  static PyObject* one_parameter(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) noexcept {
    PyObject* argument = bind_one(site.member, names().*param, args, nargs, kwnames);  // borrowed
    if (argument == nullptr) return TARVIK_FAIL(site);
    return work(self_of(object), argument);
  }

  // A method without parameters; argument errors get no traceback entry.
  template <const Site& site, PyObject* (*work)(Self*)>
  static PyObject* no_parameter(PyObject* object, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!check_no_args(site.member, nargs, kwnames)) return nullptr;
    return work(self_of(object));
  }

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

  // Borrows `seq`.
  static PyObject* partial_fit(Self* self, PyObject* seq) noexcept {
    static constexpr const Site& site = partial_fit_site;
    switch (read_columnar(self, seq, nullptr)) {
      case Columnar::done: Py_RETURN_NONE;
      case Columnar::failed: return TARVIK_FAIL(site);
      case Columnar::objects: break;
    }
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

  // Through attribute lookup, so that a subclass's partial_fit is what runs.
  static PyObject* fit(Self* self, PyObject* seq) noexcept {
    static constexpr const Site& site = fit_site;
    OwnedRef result(PyObject_CallMethodOneArg(object_of(self), names().partial_fit, seq));
    if (!result) return TARVIK_FAIL(site);
    Py_RETURN_NONE;
  }

  static PyObject* finalize(Self* self) noexcept {
    static constexpr const Site& site = finalize_site;
    if (!T::rebuild(self)) return TARVIK_FAIL(site);
    Py_RETURN_NONE;
  }

  // -- encoding and decoding ------------------------------------------------

  // Borrows `seq`; returns the codes as a new NumPy array.
  static PyObject* transform(Self* self, PyObject* seq) noexcept {
    static constexpr const Site& site = transform_site;
    OwnedRef column_codes;
    switch (read_columnar(self, seq, &column_codes)) {
      case Columnar::done: {
        PyObject* result = hand_over(column_codes.get());
        if (result == nullptr) return TARVIK_FAIL(site);
        return result;
      }
      case Columnar::failed: return TARVIK_FAIL(site);
      case Columnar::objects: break;
    }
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
  static bool call_finalize(Self* self) noexcept {
    OwnedRef result(PyObject_CallMethodNoArgs(object_of(self), names().finalize));
    return static_cast<bool>(result);
  }

  // Borrows `seq` (a buffer of codes, or None); returns the labels as a new
  // NumPy object array.
  static PyObject* inverse_transform(Self* self, PyObject* seq) noexcept {
    static constexpr const Site& site = inverse_transform_site;
    HeldBuffer buffer;
    const size_t* codes = nullptr;
    Py_ssize_t count = 0;
    if (!bind_codes(seq, buffer, codes, count)) return TARVIK_FAIL(site);
    self->gate.wait_idle();
    if (self->_classes.empty() && !self->_labels.empty()) {
      if (!call_finalize(self)) return TARVIK_FAIL(site);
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
        if (!call_finalize(self)) return TARVIK_FAIL(site);
        self->gate.wait_idle();
        rebuilt = true;
      }
      PyObject* label = code < self->_classes.size() ? T::decode(self->_classes, code) : nullptr;
      if (label == nullptr) {
        if (!PyErr_Occurred()) raise_undecodable_code(code, self->_labels.size(), self->_classes.size());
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
    PyObject* result = T::labels_view(self_of(object), false);
    if (result == nullptr) return TARVIK_FAIL(labels_site);
    return result;
  }

  static PyObject* get_classes(PyObject* object, void*) noexcept {
    PyObject* result = T::classes_view(self_of(object), false);
    if (result == nullptr) return TARVIK_FAIL(classes_site);
    return result;
  }

  // -- persisted state -------------------------------------------------------

  // The state reads the views through attribute lookup, so that a subclass's
  // override shapes it; an encoder with its own views gets exact copies of
  // its labels where the traits ask for them.
  template <class View>
  static PyObject* state_view(Self* self, PyObject* name, View view) noexcept {
    PyObject* object = object_of(self);
    if constexpr (T::exact_state_copies) {
      PyTypeObject* type = Py_TYPE(object);
      if (type->tp_getattro == PyObject_GenericGetAttr &&
          _PyType_Lookup(type, name) == _PyType_Lookup(&T::type(), name)) {
        return view(self, true);
      }
    }
    return PyObject_GetAttr(object, name);
  }

  // The state tuple (labels, classes).
  static PyObject* getstate(Self* self) noexcept {
    static constexpr const Site& site = getstate_site;
    OwnedRef labels(state_view(self, names().labels, T::labels_view));
    if (!labels) return TARVIK_FAIL(site);
    OwnedRef classes(state_view(self, names().classes, T::classes_view));
    if (!classes) return TARVIK_FAIL(site);
    PyObject* state = PyTuple_Pack(2, labels.get(), classes.get());
    if (state == nullptr) return TARVIK_FAIL(site);
    return state;
  }

  // Item 0 of the state: element 0 of an exact list or tuple, else state[0].
  static PyObject* first_item(PyObject* state) noexcept {
    if (PyList_CheckExact(state) || PyTuple_CheckExact(state)) {
      if (PySequence_Fast_GET_SIZE(state) == 0) {
        PyErr_SetString(PyExc_IndexError,
                        PyList_CheckExact(state) ? "list index out of range" : "tuple index out of range");
        return nullptr;
      }
      return Py_NewRef(PySequence_Fast_GET_ITEM(state, 0));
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

  // Reads one entry, in the order: key type, code, key conversion, into
  // `staged`. A key met again keeps the code it was first given.
  static bool stage_entry(typename T::Labels& staged, PyObject* key_object, PyObject* code_object) noexcept {
    if (!T::state_key_ok(key_object)) {
      PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", T::state_key_type, Py_TYPE(key_object)->tp_name);
      return false;
    }
    int value = 0;
    if (!read_state_code(code_object, value)) return false;
    const size_t code = static_cast<size_t>(static_cast<Py_ssize_t>(value));  // negative codes wrap
    Key key;
    if (!T::state_key_of(key_object, key)) return false;
    return T::find(staged, key) != nullptr || T::insert_new(staged, key, code);
  }

  // Moves the staged labels that are new into _labels, if the codes stay
  // exactly 0 .. n-1 with them; otherwise moves none and sets ValueError.
  // Known labels keep their codes. Runs no Python code.
  static bool merge_state(Self* self, typename T::Labels& staged) noexcept {
    typename T::Labels& labels = self->_labels;
    const size_t known = labels.size();
    size_t added = 0;
    for (const auto& entry : staged) {
      added += labels.find(entry.first) == labels.end();
    }
    std::vector<bool> taken;
    if (!guarded([&] { taken.assign(added, false); })) return false;
    for (const auto& [key, code] : staged) {
      if (labels.find(key) != labels.end()) continue;
      if (code >= known && code - known >= added) {
        PyErr_Format(PyExc_ValueError, "invalid state: code %zd is out of range for %zu labels",
                     static_cast<Py_ssize_t>(code), known + added);
        return false;
      }
      if (code < known || taken[code - known]) {
        PyErr_Format(PyExc_ValueError, "invalid state: code %zu belongs to more than one label", code);
        return false;
      }
      taken[code - known] = true;
    }
    // Room first, so that the splice itself cannot fail half way.
    return guarded([&] {
      if constexpr (requires { labels.reserve(size_t{}); }) labels.reserve(known + added);
      labels.merge(staged);
    });
  }

  // Loads the label -> code entries of state[0] into _labels. Borrows `state`.
  //
  // Every entry is read first, which is where Python code can run (items(),
  // __int__); the labels are then merged in one step that runs none. A state
  // whose codes would not stay dense is refused whole. When an entry fails,
  // the entries read before it are still merged, and the entry's error is
  // what the caller sees.
  static PyObject* setstate(Self* self, PyObject* state) noexcept {
    static constexpr const Site& site = setstate_site;
    OwnedRef mapping(first_item(state));
    if (!mapping) return TARVIK_FAIL(site);
    if (mapping.get() == Py_None) {
      PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
      return TARVIK_FAIL(site);
    }
    typename T::Labels staged;
    const bool read = for_each_entry(mapping.get(), [&staged](PyObject* key, PyObject* code) {
      return stage_entry(staged, key, code);
    });
    PyObject* entry_error = read ? nullptr : PyErr_GetRaisedException();
    self->gate.wait_idle();
    const bool merged = merge_state(self, staged);
    if (entry_error != nullptr) {
      PyErr_Clear();
      PyErr_SetRaisedException(entry_error);
    }
    if (entry_error != nullptr || !merged) return TARVIK_FAIL(site);
    Py_RETURN_NONE;
  }

  // Kept for compatibility of the type's method table; pickling never uses them.
  static PyObject* reduce_stub(Self*) noexcept {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return TARVIK_FAIL(reduce_stub_site);
  }

  static PyObject* setstate_stub(Self*, PyObject*) noexcept {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return TARVIK_FAIL(setstate_stub_site);
  }

  // -- the type object -----------------------------------------------------

  static constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;
  static constexpr auto seq = &Constants::seq;
  static constexpr auto state = &Constants::state;

  static inline PyMethodDef methods[] = {
      {"partial_fit", as_method(one_parameter<partial_fit_site, seq, partial_fit>), fastcall, nullptr},
      {"fit", as_method(one_parameter<fit_site, seq, fit>), fastcall, nullptr},
      {"transform", as_method(one_parameter<transform_site, seq, transform>), fastcall, nullptr},
      {"finalize", as_method(no_parameter<finalize_site, finalize>), fastcall, nullptr},
      {"inverse_transform", as_method(one_parameter<inverse_transform_site, seq, inverse_transform>), fastcall,
       nullptr},
      {"__getstate__", as_method(no_parameter<getstate_site, getstate>), fastcall, nullptr},
      {"__setstate__", as_method(one_parameter<setstate_site, state, setstate>), fastcall, nullptr},
      {"_reduce_stub", as_method(no_parameter<reduce_stub_site, reduce_stub>), fastcall, nullptr},
      {"_setstate_stub", as_method(one_parameter<setstate_stub_site, state, setstate_stub>), fastcall, nullptr},
      {nullptr, nullptr, 0, nullptr},
  };

  static inline PyGetSetDef properties[] = {
      {"labels", get_labels, nullptr, nullptr, nullptr},
      {"classes", get_classes, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };

  static PyTypeObject make(const char* qualified_name) noexcept {
    return static_type({
        .name = qualified_name,
        .basic_size = sizeof(Self),
        .dealloc = tp_dealloc,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VERSION_TAG | Py_TPFLAGS_BASETYPE,
        .methods = methods,
        .properties = properties,
        .init = tp_init,
        .create = tp_new,
    });
  }
};

}  // namespace tarvik
