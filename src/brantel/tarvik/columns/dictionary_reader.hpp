// Reading a dictionary chunk of a column (Arrow dictionary arrays, a pandas
// Categorical's codes over its categories): the entries its items use are
// found in order of first use and looked up once, then the indices mapped.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "columns/items.hpp"
#include "columns/reader_base.hpp"
#include "lookup.hpp"

namespace tarvik {

template <class T>
struct DictionaryReader : ReadBase<T> {
  using Base = ReadBase<T>;
  using typename Base::Self;
  using typename Base::Labels;
  using typename Base::Key;
  using typename Base::Store;
  using typename Base::Block;
  using typename Base::Reading;
  using Base::raise;
  using Base::unlocked;

  // -- dictionaries -------------------------------------------------------------

  // Index passes are cheap per item: longer sections.
  static constexpr int64_t index_section_items = int64_t{1} << 20;

  // Calls f(Index{}) with the chunk's index type.
  template <class F>
  static bool with_index_type(const Chunk& c, F&& f) {
    switch (c.index_width * 2 + c.index_signed) {
      case 2: return f(uint8_t{});
      case 3: return f(int8_t{});
      case 4: return f(uint16_t{});
      case 5: return f(int16_t{});
      case 8: return f(uint32_t{});
      case 9: return f(int32_t{});
      case 16: return f(uint64_t{});
      default: return f(int64_t{});
    }
  }

  enum class IndexRead { entry, missing, failed };

  // The entry k of item i; missing when the rules take missing items and
  // it is one; failed (recorded) when it is missing otherwise, or its index
  // out of range.
  template <class Index>
  static IndexRead entry_of(Reading& reading, const Chunk& c, int64_t i, const char* at, uint64_t& k) noexcept {
    const Index index = column_detail::load<Index>(at);
    bool missing = c.is_null(i);
    if constexpr (std::is_signed_v<Index>) missing = missing || (c.negative_null && index < 0);
    if (missing) {
      if (reading.rules.missing != nullptr) return IndexRead::missing;
      reading.failure.not_label(reading.null_item);
      return IndexRead::failed;
    }
    k = static_cast<uint64_t>(index);
    if (k >= static_cast<uint64_t>(c.entry_count)) {
      reading.failure.message(PyExc_ValueError, "invalid dictionary index %lld at item %lld (%lld entries)",
                              static_cast<long long>(index), static_cast<long long>(i),
                              static_cast<long long>(c.entry_count));
      return IndexRead::failed;
    }
    return IndexRead::entry;
  }

  // Marks the entries that items [s, e) use first, appending them to
  // reading.used in that order; missing items the rules take are passed
  // over, unless learning stops at them. Returns where it stopped: e; such
  // an item (halted set); an item that is missing or has a bad index
  // (failure recorded, failed set); or the item after the one that left no
  // entry unseen.
  template <class Index>
  static int64_t first_uses(Reading& reading, const Chunk& c, int64_t s, int64_t e, bool& failed,
                            bool& halted) noexcept {
    using namespace column_detail;
    if (reading.used_count == reading.used.size()) return s;  // every entry seen before
    uint64_t* entries = reading.entries.data();
    const char* at = c.values + (c.offset + s) * c.stride;
    for (int64_t i = s; i < e; ++i, at += c.stride) {
      uint64_t k = 0;
      switch (entry_of<Index>(reading, c, i, at, k)) {
        case IndexRead::entry: break;
        case IndexRead::missing:
          if (!reading.rules.stop_at_missing) continue;
          halted = true;
          return i;
        case IndexRead::failed: failed = true; return i;
      }
      if (entries[k] != entry_unseen) continue;
      entries[k] = entry_pending;
      reading.used[reading.used_count++] = k;
      if (reading.used_count == reading.used.size()) return i + 1;
    }
    return e;
  }

  // Checks items [s, e), every entry they use resolved, and with `codes`
  // writes each item's code to codes[i]; a missing item the rules take gets
  // the missing code, and is counted under Learn (item i at position
  // base + i). Returns e; the first item that is missing, has a bad index,
  // or whose entry is unknown or no label (failure recorded); or the
  // missing item learning stops at.
  template <class Index, class Action>
  static int64_t map_indices(Reading& reading, const Chunk& c, int64_t s, int64_t e, size_t* codes, int64_t base,
                             Action) noexcept {
    using namespace column_detail;
    const uint64_t* entries = reading.entries.data();
    const ReadRules& rules = reading.rules;
    const char* at = c.values + (c.offset + s) * c.stride;
    for (int64_t i = s; i < e; ++i, at += c.stride) {
      uint64_t k = 0;
      const IndexRead read = entry_of<Index>(reading, c, i, at, k);
      if (read == IndexRead::failed) return i;
      const uint64_t entry = read == IndexRead::missing ? entry_missing : entries[k];
      if (is_code(entry)) {
        if (codes != nullptr) codes[i] = static_cast<size_t>(entry);
        continue;
      }
      if (entry == entry_missing) {
        if (!Action::learns || reading.missing.note(rules, base + i)) {
          if (codes != nullptr) rules.coded_missing(codes[i]);
          continue;
        }
      } else if (entry == entry_unknown) {
        if (codes != nullptr && rules.code_unknown) {
          rules.coded_unknown(codes[i]);
          continue;
        }
        reading.failure.unknown();
      } else {
        entry_failure(reading, c, k);
      }
      return i;
    }
    return e;
  }

  // Items [s, e) when every entry is a code (learning, all entries learnt):
  // only a missing item or a bad index can stop them. checked_at_once items
  // at a time are checked without a branch per item, which the compiler
  // turns into vector code; those with such an item go to map_indices to
  // find it.
  template <class Index>
  static int64_t check_indices(Reading& reading, const Chunk& c, int64_t s, int64_t e) noexcept {
    constexpr int64_t checked_at_once = 256;
    const auto count = static_cast<uint64_t>(c.entry_count);
    // Compared as unsigned in the index's own width, which vector code does
    // well: a negative index is then at least 2^(width-1), the limit for a
    // signed index whose entries are more than it can reach.
    using Unsigned = std::make_unsigned_t<Index>;
    constexpr uint64_t reach = std::is_signed_v<Index> ? uint64_t{1} << (8 * sizeof(Index) - 1)
                                                       : std::numeric_limits<Unsigned>::max();
    const auto limit = static_cast<Unsigned>(std::min(count, reach));
    const bool all_fine = !std::is_signed_v<Index> && count > reach;  // every value indexes an entry
    const auto beyond = [limit](const char* p) { return static_cast<Unsigned>(column_detail::load<Index>(p)) >= limit; };
    for (int64_t r = s; r < e; r += checked_at_once) {
      const int64_t stop = std::min(e, r + checked_at_once);
      const char* at = c.values + (c.offset + r) * c.stride;
      unsigned bad = 0;
      if (all_fine) {
        // no index to check
      } else if (c.stride == sizeof(Index)) {
        for (int64_t k = 0; k < stop - r; ++k) bad |= beyond(at + k * static_cast<int64_t>(sizeof(Index)));
      } else {
        for (int64_t k = 0; k < stop - r; ++k) bad |= beyond(at + k * c.stride);
      }
      if (c.validity != nullptr) {
        for (int64_t i = r; i < stop; ++i) bad |= c.is_null(i);
      }
      if (bad != 0) return map_indices<Index>(reading, c, r, e, nullptr, 0, Learn{});
    }
    return e;
  }

  // Runs pass(s, e) -> stop without the lock over items [from, c.length) in
  // sections, until a pass stops early. False with an exception set when a
  // signal handler fails; `stop` is where the last pass stopped.
  template <class Pass>
  static bool index_sections(const Chunk& c, int64_t from, int64_t& stop, Pass&& pass) {
    stop = from;
    for (int64_t s = from; s < c.length;) {
      if (s > from && PyErr_CheckSignals() < 0) return false;
      const int64_t e = std::min(c.length, s + index_section_items);
      without_gil([&]() noexcept { stop = pass(s, e); });  // the indices alone: no vocabulary read
      if (stop != e) return true;
      s = e;
    }
    stop = c.length;
    return true;
  }

  // Entry k of a dictionary chunk: its part of the entries and its place there.
  static const Chunk& entry_part(const Chunk& c, uint64_t k, int64_t& item) noexcept {
    size_t j = 0;
    while (k >= static_cast<uint64_t>(c.entries[j].length)) k -= static_cast<uint64_t>(c.entries[j++].length);
    item = static_cast<int64_t>(k);
    return c.entries[j];
  }

  // Records why entry k is no label: what reading it again gives.
  static void entry_failure(Reading& reading, const Chunk& c, uint64_t k) noexcept {
    int64_t i = 0;
    const Chunk& part = entry_part(c, k, i);
    if (part.layout == Chunk::Layout::objects) {
      reading.failure.not_label(column_detail::object_at(part, i));
      return;
    }
    Key key;
    if (column_detail::key_at(part, i, reading.null_item, reading.scratch[0], key, reading.failure)) {
      column_detail::checked(key, reading.failure);
    }
  }

  // Entry k as a label: false when it is none. An object entry needs the lock.
  static bool entry_key(Reading& reading, const Chunk& c, uint64_t k, TextScratch& scratch, Key& key) {
    int64_t i = 0;
    const Chunk& part = entry_part(c, k, i);
    if (part.layout == Chunk::Layout::objects) return T::key_of(column_detail::object_at(part, i), key, scratch);
    Failure unused;  // read again by entry_failure when it matters
    return column_detail::key_at(part, i, reading.null_item, scratch, key, unused);
  }

  // What an entry that is no label is marked: missing, where the rules
  // take missing items and it is one, or failed.
  static uint64_t absent_entry(const Reading& reading, const Chunk& c, uint64_t k) noexcept {
    using namespace column_detail;
    if (reading.rules.missing == nullptr) return entry_failed;
    int64_t i = 0;
    const Chunk& part = entry_part(c, k, i);
    const bool missing = part.layout == Chunk::Layout::objects ? reading.rules.missing->holds(object_at(part, i))
                                                               : part.is_null(i);
    return missing ? entry_missing : entry_failed;
  }

  // Looks the entries reading.used[from ..) up, a block at a time: each
  // becomes its code, entry_unknown, entry_missing or entry_failed.
  static void look_up_entries(const Labels& labels, Reading& reading, const Chunk& c, size_t from) {
    using namespace column_detail;
    uint64_t* entries = reading.entries.data();
    const uint64_t* used = reading.used.data();
    const bool prefetch = labels.index.wants_prefetch();
    Lookahead<Labels> ahead(static_cast<int64_t>(from), static_cast<int64_t>(reading.used_count));
    for (size_t b = from; b < reading.used_count;) {
      const size_t m = std::min(block_items, reading.used_count - b);
      const auto read = [&](int64_t q, Key& key, TextScratch& scratch) {
        return entry_key(reading, c, used[q], scratch, key);
      };
      if (prefetch) ahead.advance(labels, static_cast<int64_t>(b + m), read);
      Block block;
      fill_block(block, prefetch ? &ahead : nullptr, static_cast<int64_t>(b), m, reading.scratch, read);
      for (size_t k = 0; k < block.count; ++k) {
        const Code code = labels.find(block.keys[k], block.hashes[k]);
        Failure unused;  // entry_failure says why, when it matters
        entries[used[b + k]] = code != CodeIndex::none            ? code
                               : checked(block.keys[k], unused) ? entry_unknown
                                                                : entry_failed;
      }
      if (block.count < m) {
        entries[used[b + block.count]] = absent_entry(reading, c, used[b + block.count]);
        ++block.count;
      }
      b += block.count;
    }
  }

  // A dictionary chunk. The entries its items use are found in order of
  // first use and looked up once (entries known from the previous chunk,
  // when it has the same dictionary, are not looked up again); learning
  // then learns the unknown ones in that order, encoding maps the indices.
  template <class Action>
  static bool read_dictionary(Self* self, Reading& reading, const Chunk& c, size_t* codes, int64_t base,
                              Action action) {
    using namespace column_detail;
    if (reading.dictionary == nullptr || !same_entries(*reading.dictionary, c)) {
      const auto count = static_cast<size_t>(c.entry_count);
      if (!guarded([&] {
            reading.entries.assign(count, entry_unseen);
            reading.used.resize(count);
          })) {
        return false;
      }
      reading.used_count = 0;
      reading.dictionary = &c;
    }
    const size_t from = reading.used_count;
    bool failed = false, halted = false;
    int64_t stop = 0;
    const bool scanned = with_index_type(c, [&](auto index) {
      using Index = decltype(index);
      return index_sections(c, 0, stop,
                            [&](int64_t s, int64_t e) { return first_uses<Index>(reading, c, s, e, failed, halted); });
    });
    if (!scanned) return false;
    constexpr bool learning = Action::learns;
    if (!learning && c.native_entries) in_memory_order(reading, from);
    const auto look_up = [&]() noexcept {
      // Learning into an empty vocabulary: every lookup would miss.
      if (!learning || !self->_labels.empty()) look_up_entries(self->_labels, reading, c, from);
    };
    if (c.native_entries) {
      unlocked(self, false, look_up);
    } else {
      Gate::Shared reading_entries(self->gate, Gate::Lock::held);  // object entries are read with the lock
      look_up();
    }
    // Learning under rules that take missing items counts them all.
    const bool counting = learning && reading.rules.missing != nullptr;
    if constexpr (learning) {
      if (!learn_entries(self, reading, c, from, halted)) return false;
      if (failed && !halted) {
        raise(reading.failure);
        return false;
      }
      if (stop == c.length && !counting && codes == nullptr) return true;
    }
    // Encoding every item, counting the missing ones, or checking the items
    // after the last first use.
    const bool checking = learning && !counting && codes == nullptr;
    const bool checked = with_index_type(c, [&](auto index) {
      using Index = decltype(index);
      return index_sections(c, checking ? stop : 0, stop, [&](int64_t s, int64_t e) {
        return checking ? check_indices<Index>(reading, c, s, e)
                        : map_indices<Index>(reading, c, s, e, codes, base, action);
      });
    });
    if (!checked) return false;
    if (stop == c.length || reading.missing.stopped) return true;
    raise(reading.failure);
    return false;
  }

  // Encoding needs no order of first use: the entries reading.used[from ..)
  // are put in the order of the dictionary, whose memory is then read
  // forwards. Worth it when they are many.
  static void in_memory_order(Reading& reading, size_t from) {
    const size_t used = reading.used_count - from;
    if (used < 4096 || 8 * used < reading.entries.size()) return;
    size_t q = from;
    for (size_t k = 0; k < reading.entries.size(); ++k) {
      if (reading.entries[k] == column_detail::entry_pending) reading.used[q++] = k;
    }
  }

  // Learns the entries of reading.used[from ..) not looked up or unknown, in
  // order, up to the first that is no label (false with its error set
  // then), or the first missing one where learning stops at it (halted set).
  // A block at a time: the block's labels are read and their slots
  // prefetched before the first is learnt.
  static bool learn_entries(Self* self, Reading& reading, const Chunk& c, size_t from, bool& halted) {
    using namespace column_detail;
    Labels& labels = self->_labels;
    size_t stopped = reading.used_count;
    bool learnt = false;
    const auto learn = [&]() noexcept {
      Lookahead<Labels> ahead(static_cast<int64_t>(from), static_cast<int64_t>(reading.used_count));
      const auto to_learn = [&](int64_t q, Key& key, TextScratch& scratch) {
        const uint64_t k = reading.used[q];
        const uint64_t entry = reading.entries[k];
        return (entry == entry_unknown || entry == entry_pending) && entry_key(reading, c, k, scratch, key);
      };
      learnt = attempt([&] {
        if (labels.empty() && learn_distinct(labels, reading, c, from, stopped)) return;
        // Room first: the index is rebuilt once, not at each doubling.
        labels.index.reserve(labels.size() + (reading.used_count - from));
        for (size_t q = from; q < reading.used_count && stopped == reading.used_count;) {
          if (labels.index.wants_prefetch()) ahead.advance(labels, static_cast<int64_t>(q + block_items), to_learn);
          Block block;
          uint64_t* learning[block_items];  // the entries that take the block's codes
          size_t places[block_items];       // and their places in reading.used
          q = gather_entries(reading, c, q, block, learning, places, stopped);
          for (size_t k = 0; k < block.count; ++k) {
            const Code code = labels.learn(block.keys[k], block.hashes[k]);
            if (code == CodeIndex::none) {  // no UTF-8: entry_failure says so
              *learning[k] = entry_failed;
              stopped = places[k];
              break;
            }
            *learning[k] = code;
          }
        }
      }, reading.failure);
    };
    // Object entries are kept as the labels' objects: that needs the lock.
    if (c.native_entries) {
      unlocked(self, true, learn);
    } else {
      Gate::Exclusive writing(self->gate, Gate::Lock::held);
      learn();
    }
    if (!learnt) {
      raise(reading.failure);
      return false;
    }
    if (stopped == reading.used_count) return true;
    if (reading.entries[reading.used[stopped]] == entry_missing) {
      halted = true;  // where: the count of missing items finds it
      return true;
    }
    entry_failure(reading, c, reading.used[stopped]);
    raise(reading.failure);
    return false;
  }

  // Prefetches entry k of a dictionary of one part in an offsets layout:
  // its offset, or (that offset loaded before) its first bytes.
  static void prefetch_entry(const Chunk& c, uint64_t k, bool bytes) noexcept {
    if (c.entry_chunks != 1) return;
    const Chunk& part = c.entries[0];
    const bool wide = part.layout == Chunk::Layout::offsets64;
    if (!wide && part.layout != Chunk::Layout::offsets32) return;
    const size_t width = wide ? 8 : 4;
    const char* at = part.values + (part.offset + static_cast<int64_t>(k)) * static_cast<int64_t>(width);
    if (!bytes) {
      __builtin_prefetch(at);
      return;
    }
    const auto start = static_cast<uintptr_t>(wide ? column_detail::load<int64_t>(at) : column_detail::load<int32_t>(at));
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(part.data) + start));  // never faults
  }

  // learn_entries() into the empty vocabulary `labels`, in bulk: the
  // entries are staged in order in a vocabulary of their own, each checked
  // and hashed from its copy, none looked up, and its index is built by
  // placing every hash with its code. Only where two hashes meet are labels
  // compared: a dictionary that holds a label twice (Arrow allows it) leaves
  // `labels` as it was and the entries to learn again, and gives false, for
  // learning one by one. True otherwise, `stopped` set as learn_entries()
  // sets it. Throws std::bad_alloc or std::overflow_error (nothing learnt).
  static bool learn_distinct(Labels& labels, Reading& reading, const Chunk& c, size_t from, size_t& stopped) {
    using namespace column_detail;
    const bool stops = reading.rules.stop_at_missing;
    Labels staged;
    std::vector<Hash> hashes;
    hashes.reserve(reading.used_count - from);
    size_t q = from;
    for (; q < reading.used_count; ++q) {
      // Entries are read in order of first use, which a sorted dictionary
      // (a Categorical's) scatters: their offsets, then their bytes, are
      // loaded a few entries ahead.
      if (q + 16 < reading.used_count) prefetch_entry(c, reading.used[q + 16], false);
      if (q + 8 < reading.used_count) prefetch_entry(c, reading.used[q + 8], true);
      const uint64_t k = reading.used[q];
      uint64_t& entry = reading.entries[k];
      if (entry == entry_unknown || entry == entry_pending) {
        Key key;
        if (entry_key(reading, c, k, reading.scratch[0], key)) {
          CodeIndex::check_room(staged.size());
          typename Store::Staged copy(staged.store, key);
          if (!copy.valid()) {  // no UTF-8: entry_failure says so
            entry = entry_failed;
            break;
          }
          hashes.push_back(Store::hash(copy.key()));  // of the copy, which is what is stored
          entry = copy.keep();
          continue;
        }
        entry = absent_entry(reading, c, k);
      }
      if (entry == entry_failed || (entry == entry_missing && stops)) break;
    }
    const auto same = [&staged](Code a, Code b) { return staged.store.equal(a, staged.store.key(b)); };
    if (!staged.index.insert_checked(hashes.data(), hashes.size(), [](size_t k) { return static_cast<Code>(k); }, same)) {
      const size_t last = std::min(q + 1, reading.used_count);
      for (size_t p = from; p < last; ++p) reading.entries[reading.used[p]] = entry_pending;
      return false;
    }
    labels.adopt(std::move(staged.store), std::move(staged.index), {});
    stopped = q;
    return true;
  }

  // Fills `block` with the labels of the entries of reading.used[q ..) to
  // learn, and `learning` with those entries, up to a block's worth or up
  // to the first entry that stops learning (`stopped` becomes its place).
  // Returns the place after the last entry taken.
  static size_t gather_entries(Reading& reading, const Chunk& c, size_t q, Block& block, uint64_t** learning,
                               size_t* places, size_t& stopped) {
    using namespace column_detail;
    const bool stops = reading.rules.stop_at_missing;
    for (; q < reading.used_count && block.count < block_items; ++q) {
      const uint64_t k = reading.used[q];
      uint64_t& entry = reading.entries[k];
      if (entry == entry_unknown || entry == entry_pending) {
        Key& key = block.keys[block.count];
        if (entry_key(reading, c, k, reading.scratch[block.count], key)) {
          block.hashes[block.count] = Store::hash(key);
          places[block.count] = q;
          learning[block.count++] = &entry;
          continue;
        }
        entry = absent_entry(reading, c, k);
      }
      if (entry == entry_failed || (entry == entry_missing && stops)) {
        stopped = q;
        return q;
      }
    }
    return q;
  }
};

}  // namespace tarvik
