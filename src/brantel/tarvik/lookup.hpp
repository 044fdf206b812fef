// Looking labels up a block at a time, for the object path and the column
// readers alike.
//
// Labels are hashed a block at a time and, in a table larger than the
// caches, their slots prefetched before the first is probed: a large
// vocabulary costs one memory latency per block rather than per label.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flat_table.hpp"

namespace tarvik {

// The items of one block: what a lookup probes for at once.
constexpr size_t block_items = 64;

template <class Key>
struct Block {
  Key keys[block_items];
  uint32_t hashes[block_items];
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

}  // namespace tarvik
