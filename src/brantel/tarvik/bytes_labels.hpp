// The vocabulary of BytesLabelEncoder: native copies of the labels, packed
// end to end in one arena in code order, with the end offset of each. It
// holds no Python object, so everything but appending may run without the
// interpreter lock. Byte order (for the views that need it) is sorted when
// first asked for and kept until the next label is learnt.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "flat_table.hpp"

namespace tarvik {

class BytesStore {
 public:
  using Key = std::string_view;  // borrowed from the item, valid while it is held

  BytesStore() noexcept = default;
  BytesStore(const BytesStore&) = delete;
  BytesStore& operator=(const BytesStore&) = delete;
  BytesStore(BytesStore&&) noexcept = default;
  BytesStore& operator=(BytesStore&&) noexcept = default;

  static uint32_t hash(Key key) noexcept { return hash_bytes(key.data(), key.size()); }

  size_t size() const noexcept { return ends_.size(); }
  size_t memory() const noexcept {
    return arena_capacity_ + ends_.capacity() * sizeof(size_t) + byte_order_.capacity() * sizeof(Code);
  }

  Key key(Code code) const noexcept {
    const size_t begin = code == 0 ? 0 : ends_[code - 1];
    return Key(arena_.get() + begin, ends_[code] - begin);
  }

  bool equal(Code code, Key key) const noexcept {
    const Key label = this->key(code);
    return label.size() == key.size() && same_bytes(label.data(), key.data(), key.size());
  }

  // Every label is copied: learning stores it before it looks for it.
  static constexpr bool copies(Key) noexcept { return true; }

  // A label being learnt, copied to the arena's end: the store keeps it
  // with the next code when keep() is called, and drops it otherwise.
  class Staged {
   public:
    Staged(BytesStore& store, Key key) : store_(store) {  // throws std::bad_alloc, nothing changed
      store.make_room(store.ends_.size() + 1, store.used_ + key.size());
      char* at = store.arena_.get() + store.used_;
      if (!key.empty()) std::memcpy(at, key.data(), key.size());
      copy_ = Key(at, key.size());
    }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    const Key& key() const noexcept { return copy_; }
    Code keep() noexcept {
      store_.used_ += copy_.size();
      store_.ends_.push_back(store_.used_);  // room made: no allocation
      return static_cast<Code>(store_.ends_.size() - 1);
    }

   private:
    BytesStore& store_;
    Key copy_;
  };

  void append(Key key) { Staged(*this, key).keep(); }

  // Puts label order[k] at position k, for a permutation of all codes.
  void reorder(const std::vector<Code>& order) {
    BytesStore sorted;
    sorted.make_room(order.size(), used_);
    for (const Code code : order) sorted.append(key(code));
    *this = std::move(sorted);
  }

  void reserve_like(const BytesStore& other) { make_room(ends_.size() + other.size(), used_ + other.used_); }

  void prefetch(Code code) const noexcept { __builtin_prefetch(&ends_[code]); }
  void prefetch_label(Code code) const noexcept { __builtin_prefetch(key(code).data()); }

  // Byte strings are copies: no item is ever a stored label itself.
  static constexpr Code recall(PyObject*) noexcept { return CodeIndex::none; }
  static void remember(Key, Code) noexcept {}

  // The codes in ascending (unsigned, byte-wise) order of their labels.
  // Throws std::bad_alloc.
  const std::vector<Code>& byte_order() {
    if (byte_order_.size() != ends_.size()) {
      std::vector<Code> order(ends_.size());
      for (size_t code = 0; code < order.size(); ++code) order[code] = static_cast<Code>(code);
      // string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
      std::sort(order.begin(), order.end(), [this](Code a, Code b) { return key(a) < key(b); });
      byte_order_ = std::move(order);
    }
    return byte_order_;
  }

 private:
  // Room for `labels` labels of `bytes` bytes in all; geometric growth.
  void make_room(size_t labels, size_t bytes) {
    if (labels > ends_.capacity()) {
      ends_.reserve(std::max(labels, std::max<size_t>(16, ends_.capacity() * 2)));
    }
    if (bytes > arena_capacity_) {
      const size_t capacity = std::max(bytes, std::max<size_t>(256, arena_capacity_ + arena_capacity_ / 2));
      std::unique_ptr<char[]> arena(new char[capacity]);
      if (used_ > 0) std::memcpy(arena.get(), arena_.get(), used_);
      arena_ = std::move(arena);
      arena_capacity_ = capacity;
    }
  }

  std::unique_ptr<char[]> arena_;  // the labels, end to end, in code order
  size_t arena_capacity_ = 0;
  size_t used_ = 0;
  std::vector<size_t> ends_;      // ends_[code]: where the label ends in the arena
  std::vector<Code> byte_order_;  // valid while it has one code per label
};

using BytesVocabulary = Vocabulary<BytesStore>;

}  // namespace tarvik
