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

  // What encode gives an item that is missing, or a label never learnt.
  struct Codes {
    const MissingSet& missing;
    size_t unknown_code;
    size_t missing_code;

    bool code_for_item(PyObject* item, size_t& code) const {
      if (!missing.holds(item)) return false;
      code = missing_code;
      return true;
    }
    bool code_for_unknown(size_t& code) const {
      code = unknown_code;
      return true;
    }
  };

  // No items give an empty array rather than transform's ValueError.
  static size_t* result_codes(Py_ssize_t length, OwnedRef& array) {
    if (length == 0) {
      array.reset(empty_code_array());
      return nullptr;
    }
    return Engine<T>::result_codes(length, array);
  }

  // transform's walk, with the two codes for what it cannot encode.
  static PyObject* encode(PyObject* encoder, PyObject* seq, const MissingSet& missing, size_t unknown_code,
                          size_t missing_code) {
    return Engine<T>::encode(Engine<T>::self_of(encoder), seq, result_codes, Codes{missing, unknown_code, missing_code});
  }

  static size_t size(PyObject* encoder) {
    return Engine<T>::self_of(encoder)->_labels.size();
  }

  static constexpr KernelTable table{learn, encode, size};
};

}  // namespace tarvik
