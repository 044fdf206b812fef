// The per-call memo of a column read: the codes of labels met before in
// the call, keyed by their bytes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "columns/column.hpp"
#include "flat_table.hpp"
#include "hash.hpp"
#include "text.hpp"

namespace tarvik {

// The codes of labels met before in one call, keyed by their bytes held in
// the slot as words (Words, hash.hpp: how many), mixed as the hash mixes
// them: a repeated label is found again with a
// multiply and one slot read, without hashing it for the vocabulary or
// reading the stored label. Used while the vocabulary has fewer labels than
// the memo holds (most_labels): one dependent load a label beats the
// vocabulary's prefetched blocks (slot, then where the label lies, then its
// bytes) well past the size where the vocabulary's index leaves the caches;
// placed by a sweep over vocabulary sizes of one pass over pyarrow columns.
// Bounded, and keyed like the vocabulary; probes are cut short, so no input
// makes it slow.
template <class Words, size_t most_slots>
class LabelMemo {
 public:
  // What an encoding call remembers of a label it does not know, and gives
  // the unknown code; no vocabulary has a code this high.
  static constexpr Code unknown = CodeIndex::none - 1;

 private:
  // A slot of 16 or 32 bytes lies within one cache line.
  static constexpr size_t slot_bytes = sizeof(Words) + 8;
  struct alignas((slot_bytes & (slot_bytes - 1)) == 0 ? slot_bytes : 8) Slot {
    Words words;
    uint32_t tag;  // 0: empty
    Code code;
  };

 public:
  // A label as the memo keys it; `tag` 0 when its length is not the memo's.
  struct Probe {
    Words words;
    uint32_t tag;
  };

  // The n bytes of a label (a text label's UTF-8 form).
  [[gnu::always_inline]] static Probe probe_of(const void* data, size_t n) noexcept {
    if (n < Words::fewest || n > Words::most) return Probe{{}, 0};
    // With the length, the bytes read are the whole label.
    return Probe{Words::of(static_cast<const unsigned char*>(data), n), static_cast<uint32_t>(n << 1) | 1};
  }

  // Looks labels up (under the process's key, which Memos::Reader holds).
  // What it reads is copied out of the memo: a loop that stores codes keeps
  // it in registers, where the memo's own fields would be read again after
  // each store (a size_t store may alias them). Valid until the next insert.
  class Reader {
   public:
    [[gnu::always_inline]] Code find(const Probe& probe, const HashKey& key) const noexcept {
      if (probe.tag == 0) return CodeIndex::none;
      size_t i = slot_of(probe, key, mask_);
      for (size_t step = 0; step < max_probe; ++step, i = (i + 1) & mask_) {
        const Slot& slot = slots_[i];
        if (slot.tag == probe.tag && slot.words == probe.words) return slot.code;
        if (slot.tag == 0) return CodeIndex::none;
      }
      return CodeIndex::none;
    }

    // Starts loading the probe's first slot.
    [[gnu::always_inline]] void prefetch(const Probe& probe, const HashKey& key) const noexcept {
      __builtin_prefetch(&slots_[slot_of(probe, key, mask_)]);
    }

   private:
    friend class LabelMemo;
    const Slot* slots_;
    size_t mask_;
  };

  Reader reader() const noexcept {
    static constexpr Slot no_slots[1] = {};  // a memo without slots reads as one empty slot
    Reader reader;
    reader.slots_ = slots_ ? slots_.get() : no_slots;
    reader.mask_ = slots_ ? mask_ : 0;
    return reader;
  }

  // Remembers the code of a label not in the memo. Out of memory, or full,
  // it remembers nothing: it is a cache only.
  void insert(const Probe& probe, Code code) noexcept {
    if (probe.tag == 0 || full()) return;
    if (2 * (count_ + 1) > capacity() && !grow()) return;
    size_t i = slot_of(probe, hash_key, mask_);
    for (size_t step = 0; step < max_probe; ++step, i = (i + 1) & mask_) {
      if (slots_[i].tag == 0) {
        slots_[i] = Slot{probe.words, probe.tag, code};
        ++count_;
        return;
      }
    }
  }

  // Its slots no longer fit the first caches: finds are worth a prefetch.
  bool large() const noexcept { return capacity() >= (size_t{1} << 14); }

  // It takes no more labels.
  bool full() const noexcept { return capacity() == max_slots && 2 * (count_ + 1) > max_slots; }

 private:
  static constexpr size_t min_slots = 1024;
  static constexpr size_t max_slots = most_slots;

 public:
  // The most labels it holds.
  static constexpr size_t most_labels = max_slots / 2 - 1;

 private:
  static constexpr size_t max_probe = 32;

  size_t capacity() const noexcept { return slots_ ? mask_ + 1 : 0; }

  static size_t slot_of(const Probe& probe, const HashKey& key, size_t mask) noexcept {
    return static_cast<size_t>(probe.words.mix(key, probe.tag)) & mask;
  }

  bool grow() noexcept {
    const size_t capacity = slots_ ? 2 * (mask_ + 1) : min_slots;
    std::unique_ptr<Slot[]> fresh(new (std::nothrow) Slot[capacity]);
    if (!fresh) return false;
    std::fill_n(fresh.get(), capacity, Slot{{}, 0, 0});
    std::unique_ptr<Slot[]> old = std::exchange(slots_, std::move(fresh));
    const size_t old_capacity = old ? mask_ + 1 : 0;
    mask_ = capacity - 1;
    count_ = 0;
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old[i].tag != 0) insert(Probe{old[i].words, old[i].tag}, old[i].code);
    }
    return true;
  }

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

// Labels of up to 8 bytes have slots of 16 bytes and those of 17 to 24
// slots of 32, a whole number to a cache line; the others' slots straddle
// lines. Labels of more than 16 bytes have slots near twice the size, and
// their finds cost more: a column of mostly such labels leaves the memo
// twice as soon.
using TinyMemo = LabelMemo<TinyWords, size_t{1} << 19>;
using ShortMemo = LabelMemo<ShortWords, size_t{1} << 19>;
using MediumMemo = LabelMemo<MediumWords, size_t{1} << 18>;
using LongMemo = LabelMemo<WideWords, size_t{1} << 18>;

// The memos of one call, one for each length of label they hold (up to 8
// bytes, 9 to 16, 17 to 24, 25 to 32): a label goes to the memo of its
// length.
struct Memos {
  TinyMemo tiny;
  ShortMemo short_labels;
  MediumMemo medium_labels;
  LongMemo long_labels;

  // f(memo, probe): the one of the four memos (or of their readers) that
  // holds labels of n bytes, and the n bytes at p as it keys them.
  template <class Tiny, class Short, class Medium, class Long, class F>
  [[gnu::always_inline]] static decltype(auto) by_length(const char* p, size_t n, Tiny& tiny, Short& short_labels,
                                                         Medium& medium_labels, Long& long_labels, F&& f) {
    if (n <= TinyWords::most) return f(tiny, TinyMemo::probe_of(p, n));
    if (n <= ShortWords::most) return f(short_labels, ShortMemo::probe_of(p, n));
    if (n <= MediumWords::most) return f(medium_labels, MediumMemo::probe_of(p, n));
    return f(long_labels, LongMemo::probe_of(p, n));
  }

  // The memos' readers, and the key: valid until the next insert.
  class Reader {
   public:
    explicit Reader(const Memos& memos) noexcept
        : tiny_(memos.tiny.reader()),
          short_(memos.short_labels.reader()),
          medium_(memos.medium_labels.reader()),
          long_(memos.long_labels.reader()),
          key_(hash_key) {}

    // The code the memo of its length holds for the n bytes at p, or none.
    [[gnu::always_inline]] Code find(const char* p, size_t n) const noexcept {
      return by_length(p, n, tiny_, short_, medium_, long_,
                       [&](const auto& memo, const auto& probe) __attribute__((always_inline)) { return memo.find(probe, key_); });
    }

    // Starts loading the slot where find(p, n) looks first.
    [[gnu::always_inline]] void prefetch(const char* p, size_t n) const noexcept {
      by_length(p, n, tiny_, short_, medium_, long_,
                [&](const auto& memo, const auto& probe) __attribute__((always_inline)) { memo.prefetch(probe, key_); });
    }

   private:
    TinyMemo::Reader tiny_;
    ShortMemo::Reader short_;
    MediumMemo::Reader medium_;
    LongMemo::Reader long_;
    HashKey key_;
  };

  Reader reader() const noexcept { return Reader(*this); }

  // Remembers the code of the n bytes at p, in the memo of their length.
  void insert(const char* p, size_t n, Code code) noexcept {
    by_length(p, n, tiny, short_labels, medium_labels, long_labels,
              [&](auto& memo, const auto& probe) { memo.insert(probe, code); });
  }

  // One of them no longer fits the first caches: finds are worth a prefetch.
  bool large() const noexcept {
    return tiny.large() || short_labels.large() || medium_labels.large() || long_labels.large();
  }
};

// A column is read through the memo while the vocabulary has fewer labels
// than this, in prefetched blocks from there on (a test can ask for blocks
// sooner, through brantel._kernels).
inline std::atomic<size_t> memo_labels{ShortMemo::most_labels};
static_assert(TinyMemo::most_labels == ShortMemo::most_labels && MediumMemo::most_labels == LongMemo::most_labels);

// Items of this layout are known to the memo by their bytes as source_in
// reads them, which are their labels' bytes: bytes, and UTF-8 text. NumPy's
// UCS-4 elements are known by their UTF-8 form instead (four bytes a
// character, and the element's trailing NULs: few would fit).
template <Chunk::Layout layout, class Key>
constexpr bool memo_by_source = !std::is_same_v<Key, Text> || layout != Chunk::Layout::fixed;

}  // namespace tarvik
