// The rules that learning and encoding follow, on the object path and in
// the column readers alike: what a read does with missing items and labels
// never learnt (ReadRules).
#pragma once

#include <Python.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tarvik {

// A missing item: one of `items` (by identity), or a float that is NaN.
class MissingSet {
 public:
  // Borrows the tuple's items.
  MissingSet(PyObject* const* items, Py_ssize_t count) noexcept : items_(items), count_(count) {
    for (Py_ssize_t i = 0; i < count; ++i) labels_among_ |= is_label(items[i]);
  }

  bool holds(PyObject* item) const noexcept { return holds(item, is_label(item)); }
  // Some of its items are labels.
  bool names_labels() const noexcept { return labels_among_; }

  // `label`: the item is a str, bytes or bytearray, as the caller knows.
  bool holds(PyObject* item, bool label) const noexcept {
    // No label is a float: a label is missing only if it is one of the
    // items, and most often none of them is a label.
    if (label && !labels_among_) return false;
    for (Py_ssize_t i = 0; i < count_; ++i) {
      if (item == items_[i]) return true;
    }
    return !label && PyFloat_Check(item) && std::isnan(PyFloat_AS_DOUBLE(item));
  }

 private:
  static bool is_label(PyObject* object) {
    return PyType_HasFeature(Py_TYPE(object), Py_TPFLAGS_UNICODE_SUBCLASS | Py_TPFLAGS_BYTES_SUBCLASS) ||
           PyByteArray_Check(object);
  }

  PyObject* const* items_;
  Py_ssize_t count_;
  bool labels_among_ = false;
};

// What a read does with a missing item (a null, or an object `missing`
// holds) and with a label never learnt. The encoders' own methods refuse
// both; the layer's kernels give them codes, or leave them out of learning.
struct ReadRules {
  // How many items encoding gave each code.
  struct Tally {
    size_t missing = 0;
    size_t unknown = 0;
  };

  const MissingSet* missing = nullptr;  // null: nothing is missing, a null is no label
  bool stop_at_missing = false;         // learning ends, quietly, at the first missing item
  bool code_unknown = false;            // encoding gives a label never learnt unknown_code
  size_t missing_code = 0;
  size_t unknown_code = 0;
  Tally* tally = nullptr;  // counts the codes given, when encoding gives them

  void coded_missing(size_t& code) const noexcept {
    code = missing_code;
    if (tally != nullptr) ++tally->missing;
  }
  void coded_unknown(size_t& code) const noexcept {
    code = unknown_code;
    if (tally != nullptr) ++tally->unknown;
  }

  // Encoding an object read as a label or not (`label`): gives it the
  // missing code when it is a missing item (true), or nothing (false).
  bool code_for_item(PyObject* item, bool label, size_t& code) const noexcept {
    if (missing == nullptr || !missing->holds(item, label)) return false;
    coded_missing(code);
    return true;
  }
  // Encoding a label never learnt: gives it the unknown code (true), or
  // refuses it (false).
  bool code_for_unknown(size_t& code) const noexcept {
    if (!code_unknown) return false;
    coded_unknown(code);
    return true;
  }
};

// The rules of the encoders' own methods: nothing is missing, a label never
// learnt is refused.
inline constexpr ReadRules core_rules{};

// What a read does with the labels it meets, a type that the readers are
// written over, so that one loop serves both: Encode looks each up, as one
// of the gate's readers; Learn gives each new one the next code, as the
// gate's writer, and counts the missing items the rules take.
struct Encode {
  static constexpr bool learns = false;
};
struct Learn {
  static constexpr bool learns = true;
};

// What learning under ReadRules met.
struct MissingCount {
  int64_t first = -1;  // the position of the first missing item
  int64_t count = 0;
  bool stopped = false;  // learning ended there

  // Counts the item at `position`; false when learning ends there.
  bool note(const ReadRules& rules, int64_t position) noexcept {
    if (count++ == 0) first = position;
    stopped = rules.stop_at_missing;
    return !stopped;
  }
};

}  // namespace tarvik
