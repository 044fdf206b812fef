// What both label encoders share, written once over a traits struct.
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
//             them first.
//
// A traits struct T supplies what differs between the twins:
//   name, missing_label, state_key_type   texts
//   Labels, Key                           the vocabulary and a looked-up label
//   key_of(item, key, scratch)            an item as a label (made in
//                                         scratch if need be); false (no
//                                         Python code; an error set only
//                                         when out of memory) when it is none
//   raise_not_label(item)                 the TypeError for such an item
//   decode(labels, code)                  a new reference to the label (null
//                                         with an exception set)
//   labels_view(self), classes_view(self) the properties' values
//   state_key_ok(key), state_key_of(key, key_out), state_views(self, ...)
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "callframe.hpp"
#include "flat_table.hpp"
#include "gate.hpp"
#include "module_record.hpp"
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

// Items are visited in spans of at most this many, with a check for pending
// signals (Ctrl-C) between spans.
constexpr size_t span_items = 4096;

// Visits every item of `seq` in spans: visit(PyObject* const* items, size_t n)
// -> bool. An exact list or tuple is visited in place, its length re-read
// before each span; a visit must run no Python code, so nothing can change
// the span under it. Anything else is visited one item at a time through its
// iterator, each item held by a new reference. False with an exception set
// when iteration, a signal handler or a visit fails.
template <class Visit>
bool walk_spans(PyObject* seq, Visit&& visit) {
  if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq);) {
      if (i > 0 && PyErr_CheckSignals() < 0) return false;
      const size_t n = std::min(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq) - i), span_items);
      if (!visit(PySequence_Fast_ITEMS(seq) + i, n)) return false;
      i += static_cast<Py_ssize_t>(n);
    }
    return true;
  }
  OwnedRef iterator(PyObject_GetIter(seq));
  if (!iterator) return false;
  const iternextfunc next = Py_TYPE(iterator.get())->tp_iternext;
  for (size_t count = 1;; ++count) {
    if (count % span_items == 0 && PyErr_CheckSignals() < 0) return false;
    OwnedRef item(next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
        PyErr_Clear();
      }
      return true;
    }
    PyObject* items[] = {item.get()};
    if (!visit(items, 1)) return false;
  }
}

// Visits every item of `seq` like walk_spans, one at a time, each held by a
// new reference: the visit may run Python code.
template <class Visit>
bool walk_items(PyObject* seq, Visit&& visit) {
  if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
      OwnedRef item = OwnedRef::new_reference(PySequence_Fast_GET_ITEM(seq, i));
      if (!visit(item.get())) return false;
    }
    return true;
  }
  return walk_spans(seq, [&](PyObject* const* items, size_t) { return visit(items[0]); });
}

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

template <class T>
struct Engine {
  using Self = Encoder<T>;
  using Labels = typename T::Labels;
  using Key = typename T::Key;
  using Store = decltype(Labels::store);

  static Self* self_of(PyObject* object) { return reinterpret_cast<Self*>(object); }
  static PyObject* object_of(Self* self) { return reinterpret_cast<PyObject*>(self); }

  // Traceback entry names, one per method and property.
  static constexpr Site partial_fit_site{T::name, "partial_fit"};
  static constexpr Site fit_site{T::name, "fit"};
  static constexpr Site transform_site{T::name, "transform"};
  static constexpr Site finalize_site{T::name, "finalize"};
  static constexpr Site inverse_transform_site{T::name, "inverse_transform"};
  static constexpr Site labels_site{T::name, "labels.__get__"};
  static constexpr Site classes_site{T::name, "classes.__get__"};

  // -- creation and destruction --------------------------------------------

  static PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*) {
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

  static int tp_init(PyObject*, PyObject* args, PyObject* kwds) {
    return check_init_args(args, kwds) ? 0 : -1;
  }

  static void tp_dealloc(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_finalize != nullptr && type->tp_dealloc == tp_dealloc) {
      if (PyObject_CallFinalizerFromDealloc(object) < 0) return;  // resurrected
    }
    Self* self = self_of(object);
    std::destroy_at(&self->_labels);
    std::destroy_at(&self->gate);
    type->tp_free(object);
  }

  // -- looking labels up, a block at a time -----------------------------------

  // Labels are hashed a block at a time and, in a table larger than the
  // caches, their slots prefetched before the first is probed: a large
  // vocabulary costs one memory latency per block rather than per label.
  static constexpr size_t block_items = 64;

  struct Block {
    Key keys[block_items];
    uint32_t hashes[block_items];
    uint8_t where[block_items];  // the item's index in the block
    size_t count = 0;
  };

  // Starts loading the labels the slots of the block point at, so that the
  // comparisons that follow overlap their cache misses.
  static void peek(const Labels& labels, const Block& block) {
    for (size_t k = 0; k < block.count; ++k) {
      const Code guess = labels.index.peek(block.hashes[k]);
      if (guess != CodeIndex::none) labels.store.prefetch(guess);
    }
  }

  // Where a call makes the forms of a block's items (text beyond ASCII):
  // one per item of a block, each grown to the longest it held.
  using Scratch = TextScratch[block_items];

  // Fills `block` with the items of items[0..n) (n <= block_items) that
  // need a probe, their forms made in `scratch`; codes[j] gets the code of
  // each item that `policy` gives one (a missing value), or that is
  // recalled without a probe.
  // Returns how many items were taken: the first that is none and has no
  // code stops it.
  template <class Policy>
  [[gnu::noinline]] static size_t gather(const Labels& labels, PyObject* const* items, size_t n, Block& block,
                                         Scratch& scratch, size_t* codes, const Policy& policy) {
    const bool prefetch = labels.index.wants_prefetch();
    for (size_t j = 0; j < n; ++j) {
      // A recalled item is a stored label, never one the policy codes.
      const Code known = labels.store.recall(items[j]);
      if (known != CodeIndex::none) {
        if (codes != nullptr) codes[j] = known;
        continue;
      }
      Key& key = block.keys[block.count];
      const bool label = T::key_of(items[j], key, scratch[block.count]);
      if (codes != nullptr && policy.code_for_item(items[j], label, codes[j])) continue;
      if (!label) return j;
      const uint32_t hash = Store::hash(key);
      if (prefetch) labels.index.prefetch(hash);
      block.hashes[block.count] = hash;
      block.where[block.count] = static_cast<uint8_t>(j);
      ++block.count;
    }
    if (prefetch) peek(labels, block);
    return n;
  }

  // Starts loading the objects of the next block: labels of a large
  // vocabulary are scattered in memory, and each is read to be hashed.
  static void prefetch_items(PyObject* const* items, size_t n) {
    for (size_t j = 0; j < n; ++j) {
      const char* object = reinterpret_cast<const char*>(items[j]);
      __builtin_prefetch(object);
      __builtin_prefetch(object + 64);
    }
  }

  // Learns items[0..n) up to the first that is no label, and returns how
  // many it took: n, or that item's index; -1 with an exception set when
  // out of memory. Runs no Python code.
  static Py_ssize_t learn_labels(Self* self, PyObject* const* items, size_t n, Scratch& scratch) {
    Labels& labels = self->_labels;
    for (size_t start = 0; start < n; start += block_items) {
      const size_t m = std::min(block_items, n - start);
      if (labels.index.wants_prefetch()) prefetch_items(items + start + m, std::min(block_items, n - start - m));
      Block block;
      const size_t good = gather(labels, items + start, m, block, scratch, nullptr, strict);
      const bool ok = guarded([&] {
        for (size_t k = 0; k < block.count; ++k) {
          labels.store.remember(block.keys[k], labels.learn(block.keys[k], block.hashes[k]));
        }
      });
      if (!ok) return -1;
      if (good < m) return static_cast<Py_ssize_t>(start + good);
    }
    return static_cast<Py_ssize_t>(n);
  }

  // Learns items[0..n). False with an exception set at the first item that
  // is no label, the labels before it learnt. Runs no Python code but to
  // build that exception.
  static bool learn_span(Self* self, PyObject* const* items, size_t n, Scratch& scratch) {
    const Py_ssize_t taken = learn_labels(self, items, n, scratch);
    if (taken < 0) return false;
    if (static_cast<size_t>(taken) == n) return true;
    T::raise_not_label(items[taken]);
    return false;
  }

  // What encoding does with an item once it is read as a label or not (give
  // it a code of its own, or not: false), and with a label never learnt
  // (refuse it: false, or give it a code). transform gives no code to either.
  struct Strict {
    static bool code_for_item(PyObject*, bool, size_t&) { return false; }
    static bool code_for_unknown(size_t&) { return false; }
  };
  static constexpr Strict strict{};

  // Writes the codes of items[0..n) to codes[0..n). False with an exception
  // set at the first item that is no label or was never learnt, unless
  // `policy` gives it a code.
  template <class Policy = Strict>
  static bool encode_span(Self* self, PyObject* const* items, size_t n, Scratch& scratch, size_t* codes,
                          const Policy& policy = strict) {
    Labels& labels = self->_labels;
    Block block;
    for (size_t start = 0; start < n; start += block_items) {
      const size_t m = std::min(block_items, n - start);
      if (labels.index.wants_prefetch()) prefetch_items(items + start + m, std::min(block_items, n - start - m));
      block.count = 0;
      const size_t good = gather(labels, items + start, m, block, scratch, codes + start, policy);
      for (size_t k = 0; k < block.count; ++k) {
        size_t& code = codes[start + block.where[k]];
        const Code found = labels.find(block.keys[k], block.hashes[k]);
        if (found != CodeIndex::none) {
          labels.store.remember(block.keys[k], found);
          code = found;
        } else if (!policy.code_for_unknown(code)) {
          PyErr_SetString(PyExc_IndexError, T::missing_label);
          return false;
        }
      }
      if (good < m) {
        T::raise_not_label(items[start + good]);
        return false;
      }
    }
    return true;
  }

  // The codes of `seq` (a sized iterable) as a new NumPy array, encoded
  // under `policy`. Borrows `seq`; null with an exception set.
  template <class Policy = Strict>
  static PyObject* encode(Self* self, PyObject* seq, size_t* (*new_array)(Py_ssize_t, OwnedRef&),
                          const Policy& policy = strict) {
    const Py_ssize_t length = PyObject_Length(seq);
    if (length < 0) return nullptr;
    OwnedRef array;
    size_t* codes = new_array(length, array);
    if (!array) return nullptr;
    size_t count = 0;
    const auto expected = static_cast<size_t>(length);
    Scratch scratch;
    const bool ok = walk_spans(seq, [&](PyObject* const* items, size_t n) {
      const size_t room = std::min(n, expected - count);
      if (!encode_span(self, items, room, scratch, codes + count, policy)) return false;
      count += room;
      if (room < n) {
        PyErr_Format(PyExc_RuntimeError, "seq yielded more items than its length (%zd)", length);
        return false;
      }
      return true;
    });
    if (!ok) return nullptr;
    if (count != expected) {
      PyErr_Format(PyExc_RuntimeError, "seq yielded %zd items, fewer than its length (%zd)",
                   static_cast<Py_ssize_t>(count), length);
      return nullptr;
    }
    return hand_over(array.get());
  }

  // -- learning --------------------------------------------------------------

  // Borrows `seq`.
  static PyObject* partial_fit(Self* self, PyObject* seq) {
    static constexpr const Site& site = partial_fit_site;
    Scratch scratch;
    const bool ok = walk_spans(seq, [self, &scratch](PyObject* const* items, size_t n) {
      // The walk may have run Python code: a native section reading the
      // vocabulary may have started since.
      self->gate.wait_for_readers();
      return learn_span(self, items, n, scratch);
    });
    if (!ok) return TARVIK_FAIL(site);
    Py_RETURN_NONE;
  }

  // Through attribute lookup, so that a subclass's partial_fit is what runs.
  static PyObject* fit(Self* self, PyObject* seq) {
    static constexpr const Site& site = fit_site;
    OwnedRef result(PyObject_CallMethodOneArg(object_of(self), names().partial_fit, seq));
    if (!result) return TARVIK_FAIL(site);
    Py_RETURN_NONE;
  }

  // The code -> label table is the vocabulary itself: finalize shows all of it.
  static PyObject* finalize(Self* self) {
    self->_classes = self->_labels.size();
    Py_RETURN_NONE;
  }

  // -- encoding and decoding ------------------------------------------------

  // Borrows `seq`; returns the codes as a new NumPy array.
  static PyObject* transform(Self* self, PyObject* seq) {
    PyObject* result = encode(self, seq, result_codes);
    if (result == nullptr) return TARVIK_FAIL(transform_site);
    return result;
  }

  // transform's result array: ValueError for no items.
  static size_t* result_codes(Py_ssize_t length, OwnedRef& array) {
    size_t* codes = nullptr;
    array.reset(new_code_array(length, &codes));
    return codes;
  }

  // Runs finalize through attribute lookup, so that a subclass's override runs.
  static bool call_finalize(Self* self) {
    OwnedRef result(PyObject_CallMethodNoArgs(object_of(self), names().finalize));
    return static_cast<bool>(result);
  }

  // Borrows `seq` (a buffer of codes, or None); returns the labels as a new
  // NumPy object array.
  static PyObject* inverse_transform(Self* self, PyObject* seq) {
    static constexpr const Site& site = inverse_transform_site;
    HeldBuffer buffer;
    const char* codes = nullptr;
    Py_ssize_t count = 0;
    if (!bind_codes(seq, buffer, codes, count)) return TARVIK_FAIL(site);
    if (self->_classes == 0 && !self->_labels.empty()) {
      if (!call_finalize(self)) return TARVIK_FAIL(site);
    }
    PyObject** items = nullptr;
    OwnedRef array(new_object_array(count, &items));
    if (!array) return TARVIK_FAIL(site);
    bool rebuilt = false;
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (i % span_items == span_items - 1 && PyErr_CheckSignals() < 0) return TARVIK_FAIL(site);
      const size_t code = load_code(codes, i);
      // A code learnt since the last finalize: finalize once, then decode, so
      // that whatever transform returned can always be decoded.
      if (code >= self->_classes && code < self->_labels.size() && !rebuilt) {
        if (!call_finalize(self)) return TARVIK_FAIL(site);
        rebuilt = true;
      }
      if (code >= self->_classes || code >= self->_labels.size()) {
        raise_undecodable_code(code, self->_labels.size(), self->_classes);
        return TARVIK_FAIL(site);
      }
      PyObject* label = T::decode(self->_labels, static_cast<Code>(code));
      if (label == nullptr) return TARVIK_FAIL(site);
      Py_SETREF(items[i], label);
    }
    PyObject* result = hand_over(array.get());
    if (result == nullptr) return TARVIK_FAIL(site);
    return result;
  }

  // -- views ----------------------------------------------------------------

  static PyObject* get_labels(PyObject* object, void*) {
    PyObject* result = T::labels_view(self_of(object));
    if (result == nullptr) return TARVIK_FAIL(labels_site);
    return result;
  }

  static PyObject* get_classes(PyObject* object, void*) {
    PyObject* result = T::classes_view(self_of(object));
    if (result == nullptr) return TARVIK_FAIL(classes_site);
    return result;
  }
};

}  // namespace tarvik
