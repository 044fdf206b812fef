// The flat table behind both encoders' vocabularies.
//
// A vocabulary is two arrays: the labels in code order (the twin's store:
// str objects, or byte strings in one arena) and a CodeIndex, an
// open-addressing hash index of 8-byte slots (the label's 32-bit hash and its
// code). The slot holds the hash, so growth rebuilds the index without
// touching a label, and most mismatches are rejected without reading one.
// Capacity is a power of two, at most half full; probing is linear.
//
// Labels are hashed with a seeded hash of their bytes; the seed is drawn per
// process, so nobody who chooses the labels can aim them at one slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarvik {

// -- hashing -----------------------------------------------------------------

// The per-process seed: drawn once at import, before any table exists.
extern uint64_t hash_seed;
void draw_hash_seed() noexcept;

namespace detail {

inline uint64_t load64(const void* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t load32(const void* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Folds the 128-bit product: every input bit reaches every output bit.
inline uint64_t fold(uint64_t a, uint64_t b) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

constexpr uint64_t k0 = 0x9e3779b97f4a7c15ull;
constexpr uint64_t k1 = 0xd6e8feb86659fd93ull;
constexpr uint64_t k2 = 0xa0761d6478bd642full;

}  // namespace detail

// Do a and b hold the same n bytes? Short runs without a call.
inline bool same_bytes(const void* a, const void* b, size_t n) noexcept {
  using detail::load64;
  if (n >= 8 && n <= 16) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    return ((load64(x) ^ load64(y)) | (load64(x + n - 8) ^ load64(y + n - 8))) == 0;
  }
  return n == 0 || std::memcmp(a, b, n) == 0;
}

namespace detail {

inline uint32_t finish_hash(uint64_t h, uint64_t a, uint64_t b, size_t n) noexcept {
  h = fold(a ^ k1, b ^ h);
  h = fold(h ^ k2, n ^ hash_seed ^ k0);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// hash_bytes of more than 16 bytes.
[[gnu::noinline]] inline uint32_t hash_long(const unsigned char* p, size_t n) noexcept {
  const unsigned char* const data = p;
  uint64_t h = hash_seed ^ (n * k0);
  size_t left = n;
  // Two independent lanes, so long labels are not one chain of multiplies.
  uint64_t h2 = h ^ k2;
  while (left > 32) {
    h = fold(load64(p) ^ k1, load64(p + 8) ^ h);
    h2 = fold(load64(p + 16) ^ k2, load64(p + 24) ^ h2);
    p += 32;
    left -= 32;
  }
  h ^= h2;
  if (left > 16) {
    h = fold(load64(p) ^ k1, load64(p + 8) ^ h);
  }
  // The last 16 bytes, overlapping what came before when need be.
  const unsigned char* tail = data + n - 16;
  return finish_hash(h, load64(tail), load64(tail + 8), n);
}

}  // namespace detail

// A 32-bit hash of n bytes under the process seed. Labels of up to 16 bytes,
// the most common, are hashed inline.
[[gnu::always_inline]] inline uint32_t hash_bytes(const void* data, size_t n) noexcept {
  using namespace detail;
  const auto* p = static_cast<const unsigned char*>(data);
  if (n > 16) return hash_long(p, n);
  uint64_t a, b;
  if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else if (n > 0) {
    a = (uint64_t{p[0]} << 16) | (uint64_t{p[n >> 1]} << 8) | p[n - 1];
    b = 0;
  } else {
    a = b = 0;
  }
  return finish_hash(hash_seed ^ (n * k0), a, b, n);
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

  size_t size() const noexcept { return count_; }
  size_t capacity() const noexcept { return slots_ ? mask_ + 1 : 0; }
  size_t memory() const noexcept { return capacity() * sizeof(Slot); }
  bool wants_prefetch() const noexcept { return capacity() >= prefetch_from; }

  void prefetch(uint32_t hash) const noexcept {
    if (slots_) __builtin_prefetch(&slots_[hash & mask_]);
  }

  // The code in the label's first slot when its hash matches, else none: a
  // guess, to start loading that label while other lookups go on.
  Code peek(uint32_t hash) const noexcept {
    if (!slots_) return none;
    const Slot& slot = slots_[hash & mask_];
    return slot.hash == hash ? slot.code : none;
  }

  // The code of the label with this hash for which equal(code) holds, or none.
  template <class Equal>
  Code find(uint32_t hash, Equal&& equal) const noexcept {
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
  Code learn(uint32_t hash, Equal&& equal, Append&& append) {
    if (2 * (count_ + 1) > capacity()) grow();
    size_t i = hash & mask_;
    for (;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.code == none) break;
      if (slot.hash == hash && equal(slot.code)) return slot.code;
    }
    if (count_ >= max_labels) throw std::overflow_error("a vocabulary holds at most 4294967294 labels");
    const Code code = append();
    slots_[i] = Slot{hash, code};
    ++count_;
    return code;
  }

  // Adds a label known to be absent.
  void insert_new(uint32_t hash, Code code) {
    if (2 * (count_ + 1) > capacity()) grow();
    place(hash, code);
    ++count_;
  }

  // Replaces every code c by code_of[c].
  void renumber(const std::vector<Code>& code_of) noexcept {
    for (size_t i = 0; i < capacity(); ++i) {
      if (slots_[i].code != none) slots_[i].code = code_of[slots_[i].code];
    }
  }

  // Room for n labels without growing.
  void reserve(size_t n) {
    size_t wanted = 8;
    while (wanted < 2 * n) wanted *= 2;
    if (wanted > capacity()) rebuild(wanted);
  }

 private:
  struct Slot {
    uint32_t hash;
    Code code;
  };
  static_assert(sizeof(Slot) == 8);

  void grow() { rebuild(slots_ ? 2 * (mask_ + 1) : 8); }

  void place(uint32_t hash, Code code) noexcept {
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
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old[i].code != none) place(old[i].hash, old[i].code);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace tarvik

namespace tarvik {

// A vocabulary: the labels in code order (Store) and the index over them.
// A Store holds the labels and says how a Key is hashed, compared with a
// stored label, and appended; see string_labels.hpp and bytes_labels.hpp.
template <class Store>
struct Vocabulary {
  using Key = typename Store::Key;

  Store store;
  CodeIndex index;

  size_t size() const noexcept { return store.size(); }
  bool empty() const noexcept { return store.size() == 0; }

  Code find(const Key& key, uint32_t hash) const noexcept {
    return index.find(hash, [&](Code code) { return store.equal(code, key); });
  }

  // The label's code, learning it with the next code when it is new.
  // Throws std::bad_alloc (nothing learnt) or what the store throws.
  Code learn(const Key& key, uint32_t hash) {
    return index.learn(hash, [&](Code code) { return store.equal(code, key); }, [&] {
      store.append(key);
      return static_cast<Code>(store.size() - 1);
    });
  }

  // Appends the labels other.store.key(order[0]), ... (each absent from this
  // vocabulary and from the others) with the next codes. Room is made first,
  // so nothing is learnt unless everything is.
  template <class Order>
  void append_all(const Vocabulary& other, const Order& order) {
    store.reserve_like(other.store);
    index.reserve(size() + order.size());
    for (const Code from : order) {
      const Key key = other.store.key(from);
      store.append(key);
      index.insert_new(Store::hash(key), static_cast<Code>(store.size() - 1));
    }
  }

  // Gives label order[k] the code k, for a permutation `order` of all codes:
  // the index is renumbered in place, without hashing or probing again.
  void renumber(const std::vector<Code>& order) {
    std::vector<Code> code_of(order.size());
    for (size_t k = 0; k < order.size(); ++k) code_of[order[k]] = static_cast<Code>(k);
    store.reorder(order);  // may throw: nothing changed then
    index.renumber(code_of);
  }
};

}  // namespace tarvik
