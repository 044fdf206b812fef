// The persisted state of both encoders: __getstate__ gives the tuple
// (labels, classes); __setstate__ loads the label -> code entries of its first
// item. Pickling and copying are object's default reduction built on them.
#pragma once

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

#include "encoder.hpp"
#include "failure.hpp"
#include "gate.hpp"
#include "objects.hpp"
#include "traceback.hpp"

namespace tarvik {

// A state code: an int taken by value, anything else through __int__, kept
// to the signed 32-bit range. False with an exception set.
bool read_state_code(PyObject* object, int& value);

// Item 0 of the state: element 0 of an exact list or tuple, else state[0].
// Returns a new reference or null.
PyObject* first_state_item(PyObject* state);

// Splits one element of items() into key and code (new references).
bool unpack_state_pair(PyObject* element, OwnedRef& key, OwnedRef& code);

// Calls visit(key, code) (borrowed, held meanwhile) for every entry of the
// state's label mapping: an exact dict in its order, anything else through
// its items(). An exact dict's entry is first offered to plain(key, code),
// which runs no Python code and so needs no hold: 1 when it took the entry,
// 0 to leave it to visit, -1 with an exception set.
template <class Plain, class Visit>
bool for_each_state_entry(PyObject* mapping, Plain&& plain, Visit&& visit) {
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
      const int taken = plain(key, code);
      if (taken < 0) return false;
      if (taken > 0) continue;
      // Held: converting the code may run Python code that edits the dict.
      OwnedRef held_key = OwnedRef::new_reference(key);
      OwnedRef held_code = OwnedRef::new_reference(code);
      if (!visit(key, code)) return false;
    }
  }
  OwnedRef items(PyObject_CallMethodNoArgs(mapping, names().items));
  if (!items) return false;
  return walk_items(items.get(), [&](PyObject* element) {
    OwnedRef key, code;
    return unpack_state_pair(element, key, code) && visit(key.get(), code.get());
  });
}

// At most how many bytes the labels of an exact dict's keys take in an
// arena, so that it is sized once rather than grown (and its pages touched
// again) as they are staged: a bytes key its size, a str its UTF-8 form, at
// most 2, 3 or 4 bytes for a character of 1, 2 or 4 (a lone surrogate's form
// too). Other keys are refused as they are read. Runs no Python code.
inline size_t label_bytes_at_most(PyObject* dict) noexcept {
  size_t bytes = 0;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* code = nullptr;
  while (PyDict_Next(dict, &position, &key, &code)) {
    if (PyBytes_CheckExact(key)) {
      bytes += static_cast<size_t>(PyBytes_GET_SIZE(key));
    } else if (PyUnicode_CheckExact(key)) {
      const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(key));
      const auto kind = PyUnicode_KIND(key);
      const size_t most =
          PyUnicode_IS_ASCII(key) ? 1 : kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4;
      bytes += length * most;
    }
  }
  return bytes;
}

// The most labels a state may hold: its codes are read back as signed 32-bit
// ints, so codes stop at 2**31 - 1. An encoder with more is refused by
// __getstate__ rather than written as a state that cannot be loaded. Lowered
// by tests (_kernels.state_label_limit) to see the refusal without 2**31 labels.
inline std::atomic<size_t> state_label_limit{size_t{1} << 31};

template <class T>
struct State {
  using Self = Encoder<T>;
  using Labels = typename T::Labels;
  using Key = typename T::Key;
  using Store = decltype(Labels::store);

  static constexpr Site getstate_site{T::name, "__getstate__"};
  static constexpr Site setstate_site{T::name, "__setstate__"};
  static constexpr Site reduce_stub_site{T::name, "_reduce_stub"};
  static constexpr Site setstate_stub_site{T::name, "_setstate_stub"};

  // -- saving ------------------------------------------------------------------

  // Does the instance read the property `name` as this type defines it?
  static bool own_view(PyObject* object, PyObject* name) {
    PyTypeObject* type = Py_TYPE(object);
    return type->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(type, name) == _PyType_Lookup(&T::type(), name);
  }

  // The state tuple (labels, classes). The views are read through attribute
  // lookup, so that a subclass's override shapes the state; when neither is
  // overridden, both are built at once.
  static PyObject* getstate(Self* self) {
    static constexpr const Site& site = getstate_site;
    const size_t count = [self] {
      Gate::Shared reading(self->gate, Gate::Lock::held);
      return self->_labels.size();
    }();
    const size_t limit = state_label_limit.load(std::memory_order_relaxed);
    if (count > limit) {
      PyErr_Format(PyExc_OverflowError,
                   "cannot pickle %s of %zu labels: a state's codes are signed 32-bit ints, so it holds at most "
                   "%zu labels",
                   T::name, count, limit);
      return TARVIK_FAIL(site);
    }
    PyObject* object = EncoderObject<T>::object_of(self);
    OwnedRef labels, classes;
    if (own_view(object, names().labels) && own_view(object, names().classes)) {
      if (!T::state_views(self, labels, classes)) return TARVIK_FAIL(site);
    } else {
      labels.reset(PyObject_GetAttr(object, names().labels));
      if (!labels) return TARVIK_FAIL(site);
      classes.reset(PyObject_GetAttr(object, names().classes));
      if (!classes) return TARVIK_FAIL(site);
    }
    PyObject* state = PyTuple_Pack(2, labels.get(), classes.get());
    if (state == nullptr) return TARVIK_FAIL(site);
    return state;
  }

  // -- loading ---------------------------------------------------------------

  // The entries read from a state: each label once, in the order read, with
  // its hash and the code the state gives it (a key met again keeps the
  // code it was first given).
  //
  // An exact dict's keys are distinct, and stay so while no Python code runs
  // (nothing else changes the dict): they are appended as read, without a
  // lookup. Once Python code may have run (a code's __int__, which may edit
  // the dict), or for a state read through items(), a key may repeat one
  // read before: each is looked up first, in an index of the staged labels.
  struct Staged {
    Labels labels;                 // its index is built once keys may repeat
    std::vector<Hash> hashes;  // hashes[i], codes[i]: those of label i
    std::vector<size_t> codes;
    bool may_repeat = true;
    TextScratch scratch;           // a key's form, while it is staged
  };

  // Reads one entry, in the order: key type, code, key conversion.
  static bool stage_entry(Staged& staged, PyObject* key_object, PyObject* code_object) {
    if (!T::state_key_ok(key_object)) {
      PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", T::state_key_type, Py_TYPE(key_object)->tp_name);
      return false;
    }
    const bool runs_code = !PyLong_Check(code_object);  // an int is read by value, anything else by __int__
    int value = 0;
    if (!read_state_code(code_object, value)) return false;
    const size_t code = static_cast<size_t>(static_cast<Py_ssize_t>(value));  // negative codes wrap
    Key key;
    if (!T::state_key_of(key_object, key, staged.scratch)) return false;
    if (!guarded([&] { add(staged, key, code); })) return false;
    // This key was read before the code's Python code ran; the next may repeat one.
    return !runs_code || staged.may_repeat || guarded([&] { index_staged(staged); });
  }

  // stage_entry for an entry that runs no Python code as it is read, and
  // cannot fail but for memory: an exact int code in the signed 32-bit
  // range, and a key of the state's type that is a label. Returns 1 when it
  // staged the entry, 0 when the entry is another (stage_entry reads it, and
  // says what is wrong with it), -1 with an exception set.
  static int stage_plain_entry(Staged& staged, PyObject* key_object, PyObject* code_object) {
    if (!PyLong_CheckExact(code_object) || key_object == Py_None || !T::state_key_ok(key_object)) return 0;
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(code_object, &overflow);
    if (overflow != 0 || value < INT_MIN || value > INT_MAX) return 0;
    Key key;
    if (!T::key_of(key_object, key, staged.scratch)) return 0;
    const size_t code = static_cast<size_t>(static_cast<Py_ssize_t>(value));  // negative codes wrap
    return guarded([&] { add(staged, key, code); }) ? 1 : -1;
  }

  // Stages a label with its code, unless it was staged before. Room first,
  // so that a label is never staged without its hash and code. Throws
  // std::bad_alloc or std::overflow_error (nothing staged).
  static void add(Staged& staged, const Key& key, size_t code) {
    Labels& labels = staged.labels;
    const size_t before = labels.size();
    if (before == std::min(staged.codes.capacity(), staged.hashes.capacity())) {
      const size_t room = std::max<size_t>(16, 2 * before);  // reserve() alone would grow by one each time
      staged.codes.reserve(room);
      staged.hashes.reserve(room);
    }
    const Hash hash = Store::hash(key);  // a state's keys are immutable: that of the stored copy too
    if (staged.may_repeat) {
      if (labels.learn(key, hash) != before) return;  // staged before
    } else {
      CodeIndex::check_room(before);
      labels.store.append(key);
    }
    staged.hashes.push_back(hash);
    staged.codes.push_back(code);
  }

  // From now on keys may repeat: the labels staged so far get their index.
  static void index_staged(Staged& staged) {
    staged.labels.index.insert_distinct(staged.hashes.data(), staged.hashes.size(),
                                        [](size_t i) { return static_cast<Code>(i); });
    staged.may_repeat = true;
  }

  // What an empty encoder takes the staged labels with when their codes are
  // exactly 0 .. n-1, each once (the encoders' own pickles): their index,
  // built before the gate is entered by placing every hash with its code,
  // no label compared; and `order`, the staged labels in code order, unless
  // that is the order they were staged in (the text encoder's pickles; the
  // byte strings' list their labels in byte order).
  // For byte strings staged in byte order (their own pickles, which list
  // them so), `byte_order` keeps that order, so that no view sorts them again.
  struct Ready {
    CodeIndex index;
    std::vector<Code> order;
    std::vector<Code> byte_order;
    bool ok = false;
  };

  // Makes `ready` when the staged codes qualify. Throws std::bad_alloc.
  static void prepare(const Staged& staged, Ready& ready) {
    const std::vector<size_t>& codes = staged.codes;
    const size_t n = codes.size();
    size_t i = 0;
    while (i < n && codes[i] == i) ++i;
    if (i < n) {
      ready.order.assign(n, CodeIndex::none);
      for (i = 0; i < n; ++i) {
        if (codes[i] >= n || ready.order[codes[i]] != CodeIndex::none) return;  // not dense: merge() says why
        ready.order[codes[i]] = static_cast<Code>(i);
      }
    }
    ready.index.insert_distinct(staged.hashes.data(), n, [&](size_t k) { return static_cast<Code>(codes[k]); });
    if constexpr (requires { staged.labels.store.ascending(); }) {
      if (staged.labels.store.ascending()) {
        ready.byte_order.resize(n);
        for (i = 0; i < n; ++i) ready.byte_order[i] = static_cast<Code>(codes[i]);
      }
    }
    ready.ok = true;
  }

  // Moves the staged labels that are new into _labels, if the codes stay
  // exactly 0 .. n-1 with them; otherwise moves none and records the
  // ValueError. Known labels keep their codes. An empty encoder takes a
  // `ready` vocabulary as it is. Inside the gate: runs no Python code, and
  // records what fails.
  static bool merge(Self* self, Staged& staged, Ready& ready, Failure& failure) {
    Labels& labels = self->_labels;
    if (ready.ok && labels.empty()) {
      return attempt([&] {
        labels.adopt(std::move(staged.labels.store), std::move(ready.index), ready.order);
        if constexpr (requires { labels.store.ascending(); }) labels.store.keep_byte_order(std::move(ready.byte_order));
      }, failure);
    }
    const size_t known = labels.size();
    const size_t total = staged.labels.size();
    std::vector<bool> fresh;
    std::vector<Code> order;  // order[code - known]: the staged label given that code
    if (!attempt([&] { fresh.assign(total, false); }, failure)) return false;
    size_t added = 0;
    for (size_t i = 0; i < total; ++i) {
      fresh[i] = labels.find(staged.labels.store.key(static_cast<Code>(i)), staged.hashes[i]) == CodeIndex::none;
      added += fresh[i];
    }
    if (!attempt([&] { order.assign(added, CodeIndex::none); }, failure)) return false;
    for (size_t i = 0; i < total; ++i) {
      if (!fresh[i]) continue;
      const size_t code = staged.codes[i];
      if (code < known || code - known >= added || order[code - known] != CodeIndex::none) {
        invalid_codes(staged, fresh, known, added, failure);
        return false;
      }
      order[code - known] = static_cast<Code>(i);
    }
    return attempt([&] { labels.append_all(staged.labels, order); }, failure);
  }

  // Records the ValueError for the first bad code among the new staged
  // labels, in the order the state's labels view has (byte order for byte
  // strings).
  static void invalid_codes(Staged& staged, const std::vector<bool>& fresh, size_t known, size_t added,
                            Failure& failure) {
    std::vector<bool> taken;
    std::vector<Code> visit;
    const bool ok = attempt([&] {
      taken.assign(added, false);
      if constexpr (requires { staged.labels.store.byte_order(); }) {
        visit = staged.labels.store.byte_order();
      } else {
        visit.resize(staged.codes.size());
        for (size_t i = 0; i < visit.size(); ++i) visit[i] = static_cast<Code>(i);
      }
    }, failure);
    if (!ok) return;
    for (const Code i : visit) {
      if (!fresh[i]) continue;
      const size_t code = staged.codes[i];
      if (code >= known && code - known >= added) {
        failure.message(PyExc_ValueError, "invalid state: code %zd is out of range for %zu labels",
                        static_cast<Py_ssize_t>(code), known + added);
        return;
      }
      if (code < known || taken[code - known]) {
        failure.message(PyExc_ValueError, "invalid state: code %zu belongs to more than one label", code);
        return;
      }
      taken[code - known] = true;
    }
  }

  // Does the encoder hold no label yet? Read at the gate; a label learnt
  // meanwhile is seen again inside it.
  static bool holds_none(Self* self) {
    Gate::Shared reading(self->gate, Gate::Lock::held);
    return self->_labels.empty();
  }

  // Loads the label -> code entries of state[0] into _labels. Borrows `state`.
  //
  // Every entry is read first, which is where Python code can run (items(),
  // __int__), and for an empty encoder the index is built; the labels are
  // then merged in one step that runs none. A state whose codes would not
  // stay dense is refused whole. When an entry fails, the entries read
  // before it are still merged, and the entry's error is what the caller
  // sees.
  static PyObject* setstate(Self* self, PyObject* state) {
    static constexpr const Site& site = setstate_site;
    OwnedRef mapping(first_state_item(state));
    if (!mapping) return TARVIK_FAIL(site);
    if (mapping.get() == Py_None) {
      PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
      return TARVIK_FAIL(site);
    }
    Staged staged;
    staged.may_repeat = !PyDict_CheckExact(mapping.get());
    if (!staged.may_repeat) {
      const auto size = static_cast<size_t>(PyDict_GET_SIZE(mapping.get()));
      if (!guarded([&] {
            staged.labels.store.reserve(size, label_bytes_at_most(mapping.get()));
            staged.codes.reserve(size);
            staged.hashes.reserve(size);
          })) {
        return TARVIK_FAIL(site);
      }
    }
    const bool read = for_each_state_entry(
        mapping.get(), [&staged](PyObject* key, PyObject* code) { return stage_plain_entry(staged, key, code); },
        [&staged](PyObject* key, PyObject* code) { return stage_entry(staged, key, code); });
    OwnedRef entry_error(read ? nullptr : PyErr_GetRaisedException());
    Failure failure;
    Ready ready;
    bool merged = !holds_none(self) || attempt([&] { prepare(staged, ready); }, failure);
    if (merged) {
      Gate::Exclusive writing(self->gate, Gate::Lock::held);
      merged = merge(self, staged, ready, failure);
    }
    if (entry_error) {
      PyErr_SetRaisedException(entry_error.release());
      return TARVIK_FAIL(site);
    }
    if (!merged) {
      failure.raise();
      return TARVIK_FAIL(site);
    }
    Py_RETURN_NONE;
  }

  // Kept for compatibility of the type's method table; pickling never uses them.
  static PyObject* reduce_stub(Self*) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return TARVIK_FAIL(reduce_stub_site);
  }

  static PyObject* setstate_stub(Self*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return TARVIK_FAIL(setstate_stub_site);
  }
};

}  // namespace tarvik
