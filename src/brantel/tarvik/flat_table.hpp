// The flat table behind both encoders' vocabularies.
//
// A vocabulary is two arrays: the labels in code order (the twin's store:
// str objects, or byte strings in one arena) and a CodeIndex, an
// open-addressing hash index of 8-byte slots (the label's 32-bit hash and its
// code). The slot holds the hash, so growth rebuilds the index without
// touching a label, and most mismatches are rejected without reading one.
// Capacity is a power of two, at most half full; probing is linear.
//
// Labels are hashed with a keyed hash of their bytes (hash.hpp), so nobody
// who chooses the labels can aim them at one slot.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "hash.hpp"

namespace tarvik {

// Do a and b hold the same n bytes? 8 to 32 bytes without a call.
inline bool same_bytes(const void* a, const void* b, size_t n) noexcept {
  using detail::load64;
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  const auto words_differ = [&](size_t at) { return (load64(x + at) ^ load64(y + at)) | (load64(x + n - 8 - at) ^ load64(y + n - 8 - at)); };
  if (n >= 8 && n <= 16) return words_differ(0) == 0;
  if (n > 16 && n <= 32) return (words_differ(0) | words_differ(8)) == 0;
  return n == 0 || std::memcmp(a, b, n) == 0;
}

// -- the index -----------------------------------------------------------------

using Code = uint32_t;

class CodeIndex {
 public:
  static constexpr Code none = 0xFFFFFFFFu;
  // Codes are 32-bit in a slot; the last value marks an empty slot.
  static constexpr size_t max_labels = none - 1;
  // From this many slots on, a table no longer fits the caches: lookups
  // prefetch their slots a block ahead.
  static constexpr size_t prefetch_from = size_t{1} << 15;

  CodeIndex() noexcept = default;
  CodeIndex(const CodeIndex&) = delete;
  CodeIndex& operator=(const CodeIndex&) = delete;
  CodeIndex(CodeIndex&&) noexcept = default;
  CodeIndex& operator=(CodeIndex&&) noexcept = default;

  size_t capacity() const noexcept { return slots_ ? mask_ + 1 : 0; }
  bool wants_prefetch() const noexcept { return capacity() >= prefetch_from; }

  void prefetch(Hash hash) const noexcept {
    if (slots_) __builtin_prefetch(&slots_[hash & mask_]);
  }

  // The code in the label's first slot when its hash matches, else none: a
  // guess, to start loading that label while other lookups go on.
  Code peek(Hash hash) const noexcept {
    if (!slots_) return none;
    const Slot& slot = slots_[hash & mask_];
    return slot.hash == hash ? slot.code : none;
  }

  // The code of the label with this hash for which equal(code) holds, or none.
  template <class Equal>
  Code find(Hash hash, Equal&& equal) const noexcept {
    if (!slots_) return none;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.code == none) return none;
      if (slot.hash == hash && equal(slot.code)) return slot.code;
    }
  }

  // Finds the label, or appends it: append() stores it and returns its new
  // code. Throws std::bad_alloc (nothing changed) or what append() throws.
  template <class Equal, class Append>
  Code learn(Hash hash, Equal&& equal, Append&& append) {
    const Probe probe = probe_for(hash, equal);
    if (probe.found != none) return probe.found;
    return take(probe, hash, append);
  }

  // Where a probe for a hash ended: the label's code when equal() found it,
  // else the empty slot where it would go, and whether the probe passed no
  // slot of the same hash (then no label with this hash is held at all).
  struct Probe {
    Code found;
    size_t slot;
    bool hash_unheld;
  };

  // learn()'s probe, with room made first for one more label: valid for
  // take() until the index next changes.
  template <class Equal>
  Probe probe_for(Hash hash, Equal&& equal) {
    if (2 * (count_ + 1) > capacity()) grow();
    bool hash_unheld = true;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.code == none) return Probe{none, i, hash_unheld};
      if (slot.hash == hash) {
        if (equal(slot.code)) return Probe{slot.code, i, false};
        hash_unheld = false;
      }
    }
  }

  // Learns a label of `hash` in the empty slot a probe_for(hash) found, with
  // nothing inserted since: append() stores it and returns its new code.
  template <class Append>
  Code take(const Probe& probe, Hash hash, Append&& append) {
    assert(probe.found == none && slots_[probe.slot].code == none);
    check_room(count_);
    const Code code = append();
    assert(code == count_);  // codes are dense: the next label gets the next code
    slots_[probe.slot] = Slot{hash, code};
    ++count_;
    return code;
  }

  // Adds a label known to be absent.
  void insert_new(Hash hash, Code code) {
    assert(code == count_);
    if (2 * (count_ + 1) > capacity()) grow();
    place(hash, code);
    ++count_;
  }

  // Adds n labels known to be absent and distinct from one another (at most
  // max_labels in all): label i has the hash hashes[i] and the code
  // code_of(i). No label is read or compared, and in a table beyond the
  // caches each slot is prefetched a few labels before it is written.
  // Throws std::bad_alloc (nothing changed).
  template <class CodeOf>
  void insert_distinct(const Hash* hashes, size_t n, CodeOf&& code_of) {
    if (n == 0) return;
    reserve(count_ + n);
    const size_t ahead = wants_prefetch() ? 16 : 0;
    for (size_t i = 0; i < n; ++i) {
      if (ahead != 0 && i + ahead < n) prefetch(hashes[i + ahead]);
      place(hashes[i], code_of(i));
    }
    count_ += n;
  }

  // insert_distinct() for labels that ought to be distinct but are not
  // trusted to be (a producer's dictionary): where a slot already holds the
  // same hash, same(code, other) compares the two labels. False at the
  // first repeat, the index then to be discarded. Throws std::bad_alloc.
  template <class CodeOf, class Same>
  bool insert_checked(const Hash* hashes, size_t n, CodeOf&& code_of, Same&& same) {
    if (n == 0) return true;
    reserve(count_ + n);
    const size_t ahead = wants_prefetch() ? 16 : 0;
    for (size_t k = 0; k < n; ++k) {
      if (ahead != 0 && k + ahead < n) prefetch(hashes[k + ahead]);
      const Hash hash = hashes[k];
      const Code code = code_of(k);
      size_t i = hash & mask_;
      for (; slots_[i].code != none; i = (i + 1) & mask_) {
        if (slots_[i].hash == hash && same(slots_[i].code, code)) return false;
      }
      slots_[i] = Slot{hash, code};
      ++count_;
    }
    return true;
  }

  // Throws std::overflow_error when a vocabulary of `labels` labels is full.
  static void check_room(size_t labels) {
    if (labels >= max_labels) throw std::overflow_error("a vocabulary holds at most 4294967294 labels");
  }

  // Room for n labels without growing.
  void reserve(size_t n) {
    size_t wanted = 8;
    while (wanted < 2 * n) wanted *= 2;
    if (wanted > capacity()) rebuild(wanted);
  }

 private:
  struct Slot {
    Hash hash;
    Code code;
  };
  static_assert(sizeof(Slot) == 8);

  void grow() { rebuild(slots_ ? 2 * (mask_ + 1) : 8); }

  void place(Hash hash, Code code) noexcept {
    size_t i = hash & mask_;
    while (slots_[i].code != none) i = (i + 1) & mask_;
    slots_[i] = Slot{hash, code};
  }

  // Moves every slot into a table of `capacity` slots: no label is read.
  void rebuild(size_t capacity) {
    std::unique_ptr<Slot[]> fresh(new Slot[capacity]);  // may throw: nothing changed yet
    std::memset(static_cast<void*>(fresh.get()), 0xFF, capacity * sizeof(Slot));
    const size_t old_capacity = this->capacity();
    std::unique_ptr<Slot[]> old = std::exchange(slots_, std::move(fresh));
    mask_ = capacity - 1;
    // The held slots of each run are gathered first without a branch (half
    // the slots are empty, at random: a branch on each would be mispredicted
    // every other slot), then placed.
    constexpr size_t run = 256;
    Slot held[run];
    for (size_t from = 0; from < old_capacity; from += run) {
      const size_t to = std::min(old_capacity, from + run);
      size_t n = 0;
      for (size_t i = from; i < to; ++i) {
        held[n] = old[i];
        n += old[i].code != none;
      }
      for (size_t k = 0; k < n; ++k) place(held[k].hash, held[k].code);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace tarvik

namespace tarvik {

// IndexedLabels, an encoder's vocabulary: the labels in code order (Store)
// and the index over them (CodeIndex). A Store holds the labels and says how
// a Key is hashed, compared with a stored label, and appended; see
// string_labels.hpp and bytes_labels.hpp.
template <class Store>
struct IndexedLabels {
  using Key = typename Store::Key;

  Store store;
  CodeIndex index;

  size_t size() const noexcept { return store.size(); }
  bool empty() const noexcept { return store.size() == 0; }

  Code find(const Key& key, Hash hash) const noexcept {
    const Code code = index.find(hash, [&](Code code) { return store.equal(code, key); });
    assert(code == CodeIndex::none || code < size());  // the index holds the store's codes, and only those
    return code;
  }

  // The label's code, learning it with the next code when it is new; none
  // when the store refuses it (raw text that is not UTF-8). Throws
  // std::bad_alloc (nothing learnt) or what the store throws.
  //
  // A label read from a buffer is looked up as it lies there, but a new one
  // is stored first, then hashed and checked from the stored copy (and
  // looked for again unless it kept the hash probed for, which no held label
  // has): a thread writing the buffer meanwhile can change which label is
  // learnt, never make the vocabulary hold one label twice, one under
  // another's hash, or one it would refuse.
  Code learn(const Key& key, Hash hash) {
    if (!Store::volatile_source(key)) {
      return index.learn(hash, [&](Code code) { return store.equal(code, key); },
                         [&] { return typename Store::Staged(store, key).keep(); });
    }
    const CodeIndex::Probe probe = index.probe_for(hash, [&](Code code) { return store.equal(code, key); });
    if (probe.found != CodeIndex::none) return probe.found;
    typename Store::Staged staged(store, key);
    if (!staged.valid()) return CodeIndex::none;
    const Key& copy = staged.key();
    const Hash copy_hash = Store::hash(copy);
    // The copy has the hash probed for, which no held label has: it is new,
    // and its place is the one the probe found. Otherwise probe again.
    if (copy_hash == hash && probe.hash_unheld) return index.take(probe, hash, [&] { return staged.keep(); });
    return index.learn(copy_hash, [&](Code code) { return store.equal(code, copy); }, [&] { return staged.keep(); });
  }

  // learn() for a label that no thread can change while it is learnt (a
  // copy of the caller's own): looked up, checked and stored from the label
  // itself, in one probe. None when the store refuses it.
  Code learn_copy(Key key, Hash hash) {
    if (!Store::settle(key)) return CodeIndex::none;
    return index.learn(hash, [&](Code code) { return store.equal(code, key); },
                       [&] { return typename Store::Staged(store, key).keep(); });
  }

  // Appends the labels other.store.key(order[0]), ... (each absent from this
  // vocabulary and from the others) with the next codes. Room is made first,
  // so nothing is learnt unless everything is.
  template <class Order>
  void append_all(const IndexedLabels& other, const Order& order) {
    store.reserve_like(other.store);
    index.reserve(size() + order.size());
    for (const Code from : order) {
      const Key key = other.store.key(from);
      store.append(key);
      index.insert_new(Store::hash(key), static_cast<Code>(store.size() - 1));
    }
  }

  // Takes the labels of `labels` (each once), indexed by `labels_index`, as
  // this empty vocabulary: label order[k] with the code k, or each with the
  // code it has when `order` is empty. Throws std::bad_alloc (nothing
  // changed).
  void adopt(Store&& labels, CodeIndex&& labels_index, const std::vector<Code>& order) {
    if (!order.empty()) labels.reorder(order);
    store = std::move(labels);
    index = std::move(labels_index);
  }
};

}  // namespace tarvik
