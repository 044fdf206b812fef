// The object path: learning and encoding a sequence of Python objects, each
// read as a label (T::key_of), a span of items at a time. Inputs that hold
// their labels in buffers are read by the column readers instead.
//
// A span is at most span_items items: an exact list or tuple is visited in
// place, a span at a time with a check for signals (Ctrl-C) between spans;
// any other iterable one item at a time. A span's items are looked up a
// block (lookup.hpp) at a time.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "encoder.hpp"
#include "failure.hpp"
#include "gate.hpp"
#include "lookup.hpp"
#include "ownership.hpp"
#include "rules.hpp"
#include "text.hpp"

namespace tarvik {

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

// Whether a span's items are looked for by address first (the store's
// recall), and their labels' objects prefetched to be compared by identity:
// while blocks find items there, as they do in a list of shared objects.
// Fresh objects (as a file reader makes them) are never there: while blocks
// find none, they are looked up by their labels, read ahead without a break,
// and compared by their forms alone; only every probe_every-th block asks
// the store whether it would recall any of its items.
class RecallMode {
 public:
  bool on() const noexcept { return on_; }
  bool probing() const noexcept { return !on_ && blocks_ % probe_every == 0; }
  // After each block: whether it recalled any item (when on() or probing()).
  void after(bool recalled) noexcept {
    if (on_ || probing()) on_ = recalled;
    ++blocks_;
  }

 private:
  static constexpr size_t probe_every = 16;
  bool on_ = true;
  size_t blocks_ = 0;
};

template <class T>
struct ObjectPath {
  using Self = Encoder<T>;
  using Labels = typename T::Labels;
  using Key = typename T::Key;
  using Store = decltype(Labels::store);

  // Where a call makes the forms of a block's items (text beyond ASCII):
  // one per item of a block, each grown to the longest it held.
  using Scratch = TextScratch[block_items];

  // Learns every item of `seq` under `rules`, a span at a time. False with
  // an exception set; labels learnt before a failing item stay.
  static bool learn_objects(Self* self, PyObject* seq, const ReadRules& rules, MissingCount& missing) {
    int64_t position = 0;
    Scratch scratch;
    RecallMode mode;
    return walk_spans(seq, [&](PyObject* const* items, size_t n) {
      const bool ok = read_span(self, items, n, scratch, nullptr, rules, Learn{}, missing, position, mode);
      position += static_cast<int64_t>(n);
      return ok && !missing.stopped;  // a stop ends the walk without an exception
    }) || missing.stopped;
  }

  // The codes of `seq` (a sized iterable) as a new NumPy array, encoded
  // under `rules`, new_array(length, array) making the result; under Learn,
  // each span is learnt before it is encoded, and `missing` says what
  // learning met. Borrows `seq`; null with an exception set.
  template <class Action>
  static PyObject* encode_objects(Self* self, PyObject* seq, const ReadRules& rules,
                                  size_t* (*new_array)(Py_ssize_t, OwnedRef&), Action action,
                                  MissingCount& missing) {
    const Py_ssize_t length = PyObject_Length(seq);
    if (length < 0) return nullptr;
    OwnedRef array;
    size_t* codes = new_array(length, array);
    if (!array) return nullptr;
    size_t count = 0;
    const auto expected = static_cast<size_t>(length);
    Scratch scratch;
    RecallMode mode;
    const bool ok = walk_spans(seq, [&](PyObject* const* items, size_t n) {
      const size_t room = std::min(n, expected - count);
      if (!read_span(self, items, room, scratch, codes + count, rules, action, missing, static_cast<int64_t>(count),
                     mode)) {
        return false;
      }
      count += room;
      if (missing.stopped) return false;  // no exception: learning ended there
      if (room < n) {
        PyErr_Format(PyExc_RuntimeError, "seq yielded more items than its length (%zd)", length);
        return false;
      }
      return true;
    });
    if (missing.stopped) {  // no codes past where learning ended: none are left unset
      std::fill(codes + missing.first, codes + expected, size_t{0});
      return hand_over(array.get());
    }
    if (!ok) return nullptr;
    if (count != expected) {
      PyErr_Format(PyExc_RuntimeError, "seq yielded %zd items, fewer than its length (%zd)",
                   static_cast<Py_ssize_t>(count), length);
      return nullptr;
    }
    return hand_over(array.get());
  }

  // Under Learn, learns items[0..n) but the missing ones (counted in
  // `missing`, item i at position base + i); encodes them into codes[0..n)
  // (codes given), inside the gate: as its writer under Learn, each item
  // then getting its code as it is learnt. False with
  // an exception set at the first item that is no label, or was never learnt
  // and the rules give it no code; labels learnt before it stay. `mode`
  // goes on from the span before, the same sequence's.
  // Interpreter lock held; runs no Python code but to raise.
  template <class Action>
  static bool read_span(Self* self, PyObject* const* items, size_t n, Scratch& scratch, size_t* codes,
                        const ReadRules& rules, Action, MissingCount& missing, int64_t base, RecallMode& mode) {
    Failure failure;
    bool ok = true;
    if constexpr (Action::learns) {
      Gate::Exclusive writing(self->gate, Gate::Lock::held);
      ok = learn_span(self->_labels, items, n, scratch, codes, rules, missing, base, mode, failure);
    } else {
      Gate::Shared reading(self->gate, Gate::Lock::held);
      ok = encode_span(self->_labels, items, n, scratch, codes, rules, mode, failure);
    }
    if (!ok) raise<T>(failure);
    return ok;
  }

 private:
  // A span's look-ahead (lookup.hpp) in a vocabulary beyond the caches,
  // for the blocks that do not recall (fresh objects): items read and hashed,
  // then their slots and labels loaded, blocks ahead of their lookups. It
  // starts again after blocks that recalled, which it does not read.
  class Ahead {
   public:
    Ahead(PyObject* const* items, size_t n) noexcept : items_(items), n_(n) {}

    // What was read ahead of the block [start, start + m), or null when it
    // recalls or the index fits the caches.
    const Lookahead<Labels>* of_block(const Labels& labels, size_t start, size_t m, bool recalling) {
      if (recalling || !labels.index.wants_prefetch()) return nullptr;
      if (!ahead_ || reached_ != start) ahead_.emplace(static_cast<int64_t>(start), static_cast<int64_t>(n_));
      ahead_->advance(labels, static_cast<int64_t>(start + m),
                      [this](int64_t i, Key& key, TextScratch& scratch) { return T::key_of(items_[i], key, scratch); });
      reached_ = start + m;
      return &*ahead_;
    }

   private:
    PyObject* const* items_;
    size_t n_;
    std::optional<Lookahead<Labels>> ahead_;
    size_t reached_ = 0;
  };

  // read_span's learning, inside the gate, each label's code written to
  // codes[i] (codes given) and each missing item's the rules' missing code:
  // false with the failure recorded.
  static bool learn_span(Labels& labels, PyObject* const* items, size_t n, Scratch& scratch, size_t* codes,
                         const ReadRules& rules, MissingCount& missing, int64_t base, RecallMode& mode,
                         Failure& failure) {
    // Missing items are no labels, unless the missing set names labels:
    // then each item is asked about before it is learnt.
    const bool ask_each = rules.missing != nullptr && rules.missing->names_labels();
    size_t from = 0;
    while (from < n) {
      size_t at = from;
      if (ask_each) {
        while (at < n && !rules.missing->holds(items[at])) ++at;
        const size_t taken = learn_labels(labels, items + from, at - from, scratch, codes_at(codes, from), mode, failure);
        if (failure.kind() != Failure::Kind::none) return false;
        if (from + taken < at) return refuse(items[from + taken], failure);
      } else {
        at += learn_labels(labels, items + from, n - from, scratch, codes_at(codes, from), mode, failure);
        if (failure.kind() != Failure::Kind::none) return false;
        if (at < n && (rules.missing == nullptr || !rules.missing->holds(items[at], false))) {
          return refuse(items[at], failure);
        }
      }
      if (at == n) break;
      if (!missing.note(rules, base + static_cast<int64_t>(at))) return true;
      if (codes != nullptr) rules.coded_missing(codes[at]);
      from = at + 1;
    }
    return true;
  }

  // read_span's encoding, inside the gate: false with the failure recorded.
  static bool encode_span(Labels& labels, PyObject* const* items, size_t n, Scratch& scratch, size_t* codes,
                          const ReadRules& rules, RecallMode& mode, Failure& failure) {
    Block<Key> block;
    Ahead ahead(items, n);
    for (size_t start = 0; start < n; start += block_items) {
      const size_t m = std::min(block_items, n - start);
      if (labels.index.wants_prefetch()) prefetch_items(items + start + m, std::min(block_items, n - start - m));
      block.count = 0;
      // A block that recalls, or asks whether it would, remembers what it finds.
      const bool recalling = mode.on(), remembering = recalling || mode.probing();
      const Lookahead<Labels>* read = ahead.of_block(labels, start, m, recalling);
      const size_t good =
          gather(labels, items + start, m, block, scratch, codes + start, rules, mode, read, start, remembering);
      for (size_t k = 0; k < block.count; ++k) {
        size_t& code = codes[start + block.where[k]];
        const Code found = labels.find(block.keys[k], block.hashes[k]);
        if (found != CodeIndex::none) {
          if (remembering) labels.store.remember(block.keys[k], found);
          code = found;
        } else if (!rules.code_for_unknown(code)) {
          failure.unknown();
          return false;
        }
      }
      if (good < m) return refuse(items[start + good], failure);
    }
    return true;
  }

  // An item that is no label (borrowed: its span holds it until the
  // failure is raised, and no Python code runs before).
  static bool refuse(PyObject* item, Failure& failure) noexcept {
    failure.not_label(item);
    return false;
  }

  // Fills `block` with the items of items[0..n) (n <= block_items) that
  // need a probe, their forms made in `scratch`; with codes, codes[j] gets
  // the code of each item that `rules` give one (a missing value), or that
  // is recalled without a probe (when the mode is on, which learns whether
  // any was). Returns how many items were taken: the first that is none and
  // has no code stops it.
  // Items read and hashed ahead are taken from `ahead` (not null: the
  // block does not recall), item j as item first + j of the look-ahead.
  // Without `objects_needed`, keys of a block that does not recall keep no
  // object (forget_object).
  static size_t gather(const Labels& labels, PyObject* const* items, size_t n, Block<Key>& block, Scratch& scratch,
                       size_t* codes, const ReadRules& rules, RecallMode& mode, const Lookahead<Labels>* ahead,
                       size_t first, bool objects_needed) {
    size_t recalled = 0;
    const size_t taken =
        mode.on() ? gather<true>(labels, items, n, block, scratch, codes, rules, recalled, nullptr, first, true)
                  : gather<false>(labels, items, n, block, scratch, codes, rules, recalled, ahead, first, objects_needed);
    mode.after(mode.on() ? recalled != 0 : mode.probing() && any_recalled(labels, items, n));
    return taken;
  }
  // Would the store recall any of items[0..n)? Asks only: the items are
  // looked up by their labels all the same.
  static bool any_recalled(const Labels& labels, PyObject* const* items, size_t n) noexcept {
    bool any = false;
    for (size_t j = 0; j < n; ++j) any |= labels.store.recall(items[j]) != CodeIndex::none;
    return any;
  }
  // gather's loop, `recalled` counting the items recalled.
  template <bool recalling>
  [[gnu::noinline]] static size_t gather(const Labels& labels, PyObject* const* items, size_t n, Block<Key>& block,
                                         Scratch& scratch, size_t* codes, const ReadRules& rules, size_t& recalled,
                                         const Lookahead<Labels>* ahead, size_t first, bool objects_needed) {
    // What was read ahead was prefetched there too.
    const bool prefetch = ahead == nullptr && labels.index.wants_prefetch();
    size_t hits = 0;
    for (size_t j = 0; j < n; ++j) {
      // A recalled item is a stored label, never one the rules code.
      if constexpr (recalling) {
        const Code known = labels.store.recall(items[j]);
        if (known != CodeIndex::none) {
          if (codes != nullptr) codes[j] = known;
          ++hits;
          continue;
        }
      }
      Key& key = block.keys[block.count];
      Hash hash = 0;
      const bool hashed = ahead != nullptr && ahead->take(static_cast<int64_t>(first + j), key, hash);
      const bool label = hashed || T::key_of(items[j], key, scratch[block.count]);
      if constexpr (!recalling) forget_object(key, objects_needed);
      if (codes != nullptr && rules.code_for_item(items[j], label, codes[j])) continue;
      if (!label) {
        recalled = hits;
        return j;
      }
      if (!hashed) hash = Store::hash(key);
      if (prefetch) labels.index.prefetch(hash);
      block.hashes[block.count] = hash;
      block.where[block.count] = static_cast<uint8_t>(j);
      ++block.count;
    }
    if (prefetch) peek(labels, block, recalling);
    recalled = hits;
    return n;
  }

  // Starts loading what the probes of the block will compare: a label's
  // object, for items that are likely that very object (recalling), else
  // where its form is stored.
  static void peek(const Labels& labels, const Block<Key>& block, bool recalling) noexcept {
    for (size_t k = 0; k < block.count; ++k) {
      const Code guess = labels.index.peek(block.hashes[k]);
      if (guess == CodeIndex::none) continue;
      if (recalling) {
        labels.store.prefetch_object(guess);
      } else {
        labels.store.prefetch(guess);
      }
    }
  }

  // An encoding block that neither recalls nor remembers compares its keys
  // by their forms alone: a fresh object is never a label's own, and loading
  // the label's object to see that would only add a load.
  static void forget_object(Key& key, bool objects_needed) noexcept {
    if constexpr (requires { key.object; }) {
      if (!objects_needed) key.object = nullptr;
    }
  }

  // labels.learn(key, hash) for a key of a block that neither recalls nor
  // remembers: looked up by its form alone (forget_object), and learnt
  // with its object only when it is new.
  static Code learn_fresh(Labels& labels, const Key& key, Hash hash) {
    Key form = key;
    forget_object(form, false);
    const Code found = labels.find(form, hash);
    return found != CodeIndex::none ? found : labels.learn(key, hash);
  }

  static size_t* codes_at(size_t* codes, size_t at) noexcept { return codes == nullptr ? nullptr : codes + at; }

  // Starts loading the objects of the next block: labels of a large
  // vocabulary are scattered in memory, and each is read to be hashed.
  static void prefetch_items(PyObject* const* items, size_t n) noexcept {
    for (size_t j = 0; j < n; ++j) {
      const char* object = reinterpret_cast<const char*>(items[j]);
      __builtin_prefetch(object);
      __builtin_prefetch(object + 64);
    }
  }

  // Learns items[0..n) up to the first that is no label, and returns how
  // many it took: n, or that item's index, or fewer with the failure
  // recorded when out of memory. With codes, codes[j] gets the code of
  // each item taken. Runs no Python code.
  static size_t learn_labels(Labels& labels, PyObject* const* items, size_t n, Scratch& scratch, size_t* codes,
                             RecallMode& mode, Failure& failure) {
    Ahead ahead(items, n);
    for (size_t start = 0; start < n; start += block_items) {
      const size_t m = std::min(block_items, n - start);
      if (labels.index.wants_prefetch()) prefetch_items(items + start + m, std::min(block_items, n - start - m));
      Block<Key> block;
      const bool recalling = mode.on(), remembering = recalling || mode.probing();
      const Lookahead<Labels>* read = ahead.of_block(labels, start, m, recalling);
      const size_t good =
          gather(labels, items + start, m, block, scratch, codes_at(codes, start), core_rules, mode, read, start, true);
      size_t k = 0;
      attempt([&] {
        for (; k < block.count; ++k) {
          const size_t known = labels.size();
          const Code code = remembering ? labels.learn(block.keys[k], block.hashes[k])
                                        : learn_fresh(labels, block.keys[k], block.hashes[k]);
          assert(code != CodeIndex::none);  // an object's form is never refused
          // A label just learnt keeps the item as its object: remembered
          // whatever the mode, so that blocks find the objects they share.
          if (remembering || code >= known) labels.store.remember(block.keys[k], code);
          if (codes != nullptr) codes[start + block.where[k]] = code;
        }
      }, failure);
      if (k < block.count) return start;  // the labels before it may be learnt; the failure says why not all
      if (good < m) return start + good;
    }
    return n;
  }
};

}  // namespace tarvik
