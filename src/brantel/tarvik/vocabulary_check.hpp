// The debug check of a vocabulary against itself, run after every call that
// learns (partial_fit, __setstate__, the kernels' learn and learn_encode) in
// builds with asserts: the sanitizer and fuzzing builds. Release builds
// (NDEBUG) compile it to nothing.
//
// It asks only the vocabulary's own operations: each stored label, hashed
// afresh and looked up, must be found at its own code. That covers the
// index and the store agreeing (every code's label indexed, under the hash
// its bytes have, so equal labels hash equal) and their sizes (a lookup
// never yields a code the store lacks), whatever the index's layout.
//
// Bounded, so that a run of many calls stays linear: the whole vocabulary
// while it holds at most `whole_up_to` labels; beyond, the newest
// `newest_checked` labels (those the call most likely learnt) and
// `spread_checked` labels spread evenly over the rest.
#pragma once

#include <Python.h>

#include <cassert>
#include <cstddef>

#include "encoder.hpp"
#include "gate.hpp"

namespace tarvik {

template <class T>
void check_vocabulary([[maybe_unused]] Encoder<T>* self) {
#ifndef NDEBUG
  constexpr size_t whole_up_to = 4096, newest_checked = 1024, spread_checked = 1024;
  using Labels = typename T::Labels;
  using Store = decltype(Labels::store);
  // As a reader: another thread may be learning into it without the lock.
  Gate::Shared reading(self->gate, Gate::Lock::held);
  const Labels& labels = self->_labels;
  const size_t size = labels.size();
  const auto found_at_its_code = [&](size_t code) {
    const auto key = labels.store.key(static_cast<Code>(code));
    return labels.find(key, Store::hash(key)) == static_cast<Code>(code);
  };
  if (size <= whole_up_to) {
    for (size_t code = 0; code < size; ++code) assert(found_at_its_code(code));
    return;
  }
  for (size_t code = size - newest_checked; code < size; ++code) assert(found_at_its_code(code));
  const size_t rest = size - newest_checked;
  for (size_t k = 0; k < spread_checked; ++k) assert(found_at_its_code(k * rest / spread_checked));
#endif
}

}  // namespace tarvik
