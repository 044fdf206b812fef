// The native paths of the encoder layer (module brantel._kernels), written
// once over the encoder traits. The traits live in each encoder's file, which
// instantiates its table here; kernels.cpp binds the arguments and picks the
// table by the encoder's type.
#pragma once

#include <Python.h>

#include "columns/reader.hpp"
#include "encoder.hpp"
#include "methods.hpp"
#include "vocabulary_check.hpp"

namespace tarvik {

// Each reads a column of plain chunks on up to `threads` threads.
struct KernelTable {
  bool (*learn)(PyObject* encoder, PyObject* seq, const MissingSet& missing, bool stop_at_missing,
                MissingCount& result, size_t threads);
  PyObject* (*encode)(PyObject* encoder, PyObject* seq, const MissingSet& missing, size_t unknown_code,
                      size_t missing_code, ReadRules::Tally& tally, size_t threads);
  PyObject* (*learn_encode)(PyObject* encoder, PyObject* seq, const MissingSet& missing, bool stop_at_missing,
                            size_t missing_code, MissingCount& result, size_t threads);
  size_t (*size)(PyObject* encoder);
};

extern const KernelTable string_kernels;  // string_encoder.cpp
extern const KernelTable bytes_kernels;   // bytes_encoder.cpp

// np.empty(0, dtype=<the code dtype>): what encoding no items gives.
PyObject* empty_code_array();

// The array a call of encode or learn_encode writes its codes into: the
// caller's `out` where the call was given one (ValueError unless it has room
// for exactly `length` codes), else new_array's, and for no items an empty
// array rather than transform's ValueError. kernels.cpp holds the caller's.
size_t* call_codes(Py_ssize_t length, OwnedRef& array, size_t* (*new_array)(Py_ssize_t, OwnedRef&));

template <class T>
struct Kernels {
  using Self = Encoder<T>;
  using Key = typename T::Key;
  using Read = ColumnReader<T>;

  // partial_fit, with missing items left out: counted, or ending the
  // learning at the first one. False with an exception set.
  static bool learn(PyObject* encoder, PyObject* seq, const MissingSet& missing, bool stop_at_missing,
                    MissingCount& result, size_t threads) {
    const ReadRules rules{.missing = &missing, .stop_at_missing = stop_at_missing};
    Self* self = EncoderObject<T>::self_of(encoder);
    const bool learnt = Read::learn_column(self, seq, rules, result, threads);
    check_vocabulary(self);
    return learnt;
  }

  // The codes' array: the caller's, or a new one (call_codes).
  static size_t* result_codes(Py_ssize_t length, OwnedRef& array) {
    return call_codes(length, array, Methods<T>::result_codes);
  }

  // transform, with the codes of missing items and of labels never learnt,
  // counted in `tally`.
  static PyObject* encode(PyObject* encoder, PyObject* seq, const MissingSet& missing, size_t unknown_code,
                          size_t missing_code, ReadRules::Tally& tally, size_t threads) {
    const ReadRules rules{.missing = &missing,
                          .code_unknown = true,
                          .missing_code = missing_code,
                          .unknown_code = unknown_code,
                          .tally = &tally};
    MissingCount none;  // encoding counts missing items in the tally
    return Read::encode_column(EncoderObject<T>::self_of(encoder), seq, rules, result_codes, Encode{}, none, threads);
  }

  // learn, then encode, in one pass: each item is learnt as it is read and
  // gets the code it then has; missing items are counted, and given
  // missing_code unless learning stops at them.
  static PyObject* learn_encode(PyObject* encoder, PyObject* seq, const MissingSet& missing, bool stop_at_missing,
                                size_t missing_code, MissingCount& result, size_t threads) {
    const ReadRules rules{.missing = &missing, .stop_at_missing = stop_at_missing, .missing_code = missing_code};
    Self* self = EncoderObject<T>::self_of(encoder);
    PyObject* codes = Read::encode_column(self, seq, rules, result_codes, Learn{}, result, threads);
    check_vocabulary(self);
    return codes;
  }

  static size_t size(PyObject* encoder) { return Methods<T>::size_of(EncoderObject<T>::self_of(encoder)); }

  static constexpr KernelTable table{learn, encode, learn_encode, size};
};

}  // namespace tarvik
