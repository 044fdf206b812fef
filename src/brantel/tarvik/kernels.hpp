// The native paths of the encoder layer (module brantel._kernels), written
// once over the encoder traits. The traits live in each encoder's file, which
// instantiates its table here; kernels.cpp binds the arguments and picks the
// table by the encoder's type.
#pragma once

#include <Python.h>

#include <cmath>

#include "encoder.hpp"

namespace tarvik {

// A missing item: one of `items` (by identity), or a float that is NaN.
class MissingSet {
 public:
  // Borrows the tuple's items.
  MissingSet(PyObject* const* items, Py_ssize_t count) noexcept : items_(items), count_(count) {
    for (Py_ssize_t i = 0; i < count; ++i) texts_among_ |= is_text(items[i]);
  }

  bool holds(PyObject* item) const noexcept {
    // No type is both str (or bytes) and float: a label is missing only if
    // it is one of the items, and most often none of them is text.
    const bool text = is_text(item);
    if (text && !texts_among_) return false;
    for (Py_ssize_t i = 0; i < count_; ++i) {
      if (item == items_[i]) return true;
    }
    return !text && PyFloat_Check(item) && std::isnan(PyFloat_AS_DOUBLE(item));
  }

 private:
  static bool is_text(PyObject* object) {
    return PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_UNICODE_SUBCLASS | Py_TPFLAGS_BYTES_SUBCLASS);
  }

  PyObject* const* items_;
  Py_ssize_t count_;
  bool texts_among_ = false;
};

struct LearnResult {
  Py_ssize_t first_missing = -1;
  Py_ssize_t missing_count = 0;
};

struct KernelTable {
  bool (*learn)(PyObject* encoder, PyObject* seq, const MissingSet& missing, bool stop_at_missing,
                LearnResult& result);
  PyObject* (*encode)(PyObject* encoder, PyObject* seq, const MissingSet& missing, size_t unknown_code,
                      size_t missing_code);
  size_t (*size)(PyObject* encoder);
};

extern const KernelTable string_kernels;  // string_encoder.cpp
extern const KernelTable bytes_kernels;   // bytes_encoder.cpp

// np.empty(0, dtype=<the code dtype>): what encoding no items gives.
PyObject* empty_code_array();

template <class T>
struct Kernels {
  using Self = Encoder<T>;
  using Key = typename T::Key;

  // partial_fit's walk, with missing items left out: counted, or ending the
  // walk at the first one. False with an exception set.
  static bool learn(PyObject* encoder, PyObject* seq, const MissingSet& missing, bool stop_at_missing,
                    LearnResult& result) {
    Self* self = Engine<T>::self_of(encoder);
    Py_ssize_t position = 0;
    bool stopped = false;
    const bool ok = walk_items(seq, [&](PyObject* item) {
      self->gate.wait_for_readers();
      const Py_ssize_t here = position++;
      if (missing.holds(item)) {
        if (result.missing_count++ == 0) result.first_missing = here;
        stopped = stop_at_missing;
        return !stopped;  // false without an exception: the walk ends here
      }
      PyObject* items[] = {item};
      return Engine<T>::learn_span(self, items, 1);
    });
    return ok || stopped;
  }

  // transform's walk, with the two codes for what it cannot encode.
  static PyObject* encode(PyObject* encoder, PyObject* seq, const MissingSet& missing, size_t unknown_code,
                          size_t missing_code) {
    Self* self = Engine<T>::self_of(encoder);
    const Py_ssize_t length = PyObject_Length(seq);
    if (length < 0) return nullptr;
    size_t* codes = nullptr;
    OwnedRef array(length == 0 ? empty_code_array() : new_code_array(length, &codes));
    if (!array) return nullptr;
    Py_ssize_t count = 0;
    const bool ok = walk_items(seq, [&](PyObject* item) {
      if (count == length) {
        PyErr_Format(PyExc_RuntimeError, "seq yielded more items than its length (%zd)", length);
        return false;
      }
      if (missing.holds(item)) {
        codes[count++] = missing_code;
        return true;
      }
      Key key;
      if (!T::key_of(item, key)) {
        T::raise_not_label(item);
        return false;
      }
      const Code code = self->_labels.find(key, decltype(self->_labels.store)::hash(key));
      codes[count++] = code == CodeIndex::none ? unknown_code : code;
      return true;
    });
    if (!ok) return nullptr;
    if (count != length) {
      PyErr_Format(PyExc_RuntimeError, "seq yielded %zd items, fewer than its length (%zd)", count, length);
      return nullptr;
    }
    return length == 0 ? array.release() : hand_over(array.get());
  }

  static size_t size(PyObject* encoder) {
    return Engine<T>::self_of(encoder)->_labels.size();
  }

  static constexpr KernelTable table{learn, encode, size};
};

}  // namespace tarvik
