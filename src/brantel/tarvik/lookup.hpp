// Looking labels up a block at a time, for the object path and the column
// readers alike.
//
// Labels are hashed a block at a time and, in a table larger than the
// caches, their slots prefetched before the first is probed: a large
// vocabulary costs one memory latency per block rather than per label.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "flat_table.hpp"
#include "text.hpp"

namespace tarvik {

// The items of one block: what a lookup probes for at once.
constexpr size_t block_items = 64;

template <class Key>
struct Block {
  Key keys[block_items];
  Hash hashes[block_items];
  uint8_t where[block_items];  // the item's index in the block, where it matters
  size_t count = 0;
};

// Starts loading the labels the slots of the block point at, so that the
// comparisons that follow overlap their cache misses.
template <class Labels, class Key>
void peek(const Labels& labels, const Block<Key>& block) noexcept {
  for (size_t k = 0; k < block.count; ++k) {
    const Code guess = labels.index.peek(block.hashes[k]);
    if (guess != CodeIndex::none) labels.store.prefetch(guess);
  }
}

// What the lookups of items [from, stop) will read, loaded ahead of them
// in three stages, each a block apart, so that no lookup waits on memory:
// an item's slot, then where the slot's label is stored, then the label.
// Every stage is a hint: a slot changed since (learning) only makes a
// prefetch useless. Items are read by key_at(i, key, scratch) -> bool
// (false: none, passed over), which must read safely whatever the buffers
// hold; what it read stays at hand for the block of that item (take()),
// so that no item is read and hashed twice.
template <class Labels>
class Lookahead {
  using Key = typename Labels::Key;
  using Store = std::remove_cvref_t<decltype(std::declval<Labels&>().store)>;

 public:
  Lookahead(int64_t from, int64_t stop) noexcept : slots_to_(from), stores_to_(from), labels_to_(from), stop_(stop) {}

  // Loads ahead of a block that ends before item `end`.
  template <class KeyAt>
  void advance(const Labels& labels, int64_t end, KeyAt&& key_at) noexcept {
    for (const int64_t to = std::min(stop_, end + 3 * distance); slots_to_ < to; ++slots_to_) {
      const int64_t at = slots_to_ & mask;
      read_[at] = key_at(slots_to_, keys_[at], scratch_[at]);
      hashes_[at] = read_[at] ? Store::hash(keys_[at]) : 0;
      if (read_[at]) labels.index.prefetch(hashes_[at]);
    }
    for (const int64_t to = std::min(stop_, end + 2 * distance); stores_to_ < to; ++stores_to_) {
      const Code guess = labels.index.peek(hashes_[stores_to_ & mask]);
      if (guess != CodeIndex::none) labels.store.prefetch(guess);
      guesses_[stores_to_ & mask] = guess;
    }
    for (const int64_t to = std::min(stop_, end + distance); labels_to_ < to; ++labels_to_) {
      const Code guess = guesses_[labels_to_ & mask];
      if (guess != CodeIndex::none) labels.store.prefetch_label(guess);
    }
  }

  // Item i of the block just advanced to, as read ahead: false when it
  // read as none. Valid until the next advance().
  bool take(int64_t i, Key& key, Hash& hash) const noexcept {
    const int64_t at = i & mask;
    if (!read_[at]) return false;
    key = keys_[at];
    hash = hashes_[at];
    return true;
  }

 private:
  static constexpr int64_t distance = 32;
  // Holds every item from a block's first to the last a stage has reached.
  static constexpr int64_t ring = 256;
  static constexpr int64_t mask = ring - 1;
  static_assert((ring & mask) == 0 && ring >= static_cast<int64_t>(block_items) + 3 * distance);

  Key keys_[ring];
  TextScratch scratch_[ring];  // what keys_ point into, for text decoded
  Hash hashes_[ring];
  Code guesses_[ring];
  bool read_[ring];
  int64_t slots_to_, stores_to_, labels_to_;  // where each stage has reached
  int64_t stop_;
};

// Fills `block` with the labels of items first .. first+m-1 (m <=
// block_items), hashed, up to the first that is none, forms made in scratch: as `ahead` read
// them (null: nothing was loaded ahead), else by read(i, key, scratch) ->
// bool, which records why an item is none.
template <class Labels, class Read>
void fill_block(Block<typename Labels::Key>& block, const Lookahead<Labels>* ahead, int64_t first, size_t m,
                TextScratch* scratch, Read&& read) {
  using Store = std::remove_cvref_t<decltype(std::declval<Labels&>().store)>;
  for (; block.count < m; ++block.count) {
    const int64_t i = first + static_cast<int64_t>(block.count);
    auto& key = block.keys[block.count];
    if (ahead != nullptr && ahead->take(i, key, block.hashes[block.count])) continue;
    if (!read(i, key, scratch[block.count])) break;
    block.hashes[block.count] = Store::hash(key);  // none ahead, or read ahead of nothing
  }
}

}  // namespace tarvik
