// Reading the plain chunks of a column (Arrow offsets and views, NumPy's
// fixed elements), a section at a time: lookups without the interpreter
// lock, through the memo while the vocabulary would fit it and in
// prefetched blocks beyond; new labels learnt in order of first
// sight.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

#include "columns/items.hpp"
#include "columns/memo.hpp"
#include "columns/reader_base.hpp"
#include "lookup.hpp"

namespace tarvik {

template <class T>
struct PlainReader : ReadBase<T> {
  using Base = ReadBase<T>;
  using typename Base::Self;
  using typename Base::Labels;
  using typename Base::Key;
  using typename Base::Store;
  using typename Base::Block;
  using typename Base::Place;
  using typename Base::Reading;
  using Base::learn_key;
  using Base::on_missing;
  using Base::raise;
  using Base::section_items;
  using Base::unknown_code;
  using Base::unlocked;

  // Sections read in blocks after one that the memo missed often.
  static constexpr int memo_rest_sections = 2;
  // Items the memo reads between looks at how many were new labels: a
  // column of mostly new labels (one in two items) leaves it within the
  // section, where each item would cost a memo miss, a lookup and a memo
  // insert. (Fewer new labels, down to one in eight, leave it after the
  // section: the memo still beats blocks while the vocabulary fits it.)
  static constexpr int64_t memo_look_items = 8192;
  // How many items ahead a large memo's slots are loaded.
  static constexpr int64_t memo_ahead = 16;

  // Walks up to `budget` items (a section's worth unless told) of
  // chunks[place.chunk .. end) (all plain) from `place` on, in order; `index` is the place's position in the
  // column and moves with it. A label the memo holds goes to hit(index, code);
  // for the others visit(at, index, key, hash, copied, code) -> bool runs
  // and sets `code` (none: unknown), which the memo keeps; `copied` when the
  // key lies in a copy of the reader's own, which no thread can write. A null, where the rules
  // take missing items, goes to missing(index) -> bool. False when an item
  // is no label (failure recorded) or a visit or missing returns false:
  // `place` is then that item; otherwise the next item to read. Touches no
  // Python object. Read through the memo while the vocabulary would fit it,
  // else in prefetched blocks; and in blocks for a while after a section
  // that learnt many new labels (one in eight items), or from there on in
  // the section once memo_look_items items of it learnt one in two, in a
  // vocabulary beyond the caches:
  // each is a memo miss, a lookup without prefetch, and the vocabulary is
  // on its way past the memo.
  template <class Hit, class Visit, class Missing>
  static bool walk_labels(const Labels& labels, Reading& reading, const Chunk* chunks, size_t end, Place& place,
                          size_t& index, Hit&& hit, Visit&& visit, Missing&& missing,
                          int64_t budget = section_items) {
    const size_t most = reading.mostly_long ? LongMemo::most_labels : ShortMemo::most_labels;
    bool memo = labels.size() < std::min(most, memo_labels.load(std::memory_order_relaxed));
    if (memo && labels.index.wants_prefetch() && reading.memo_rests > 0) {
      --reading.memo_rests;
      memo = false;
    }
    const size_t labels_before = labels.size();
    const int64_t longs_before = reading.long_items, budget_before = budget;
    while (place.chunk < end && budget > 0) {
      const Chunk& c = chunks[place.chunk];
      const int64_t stop = place.item + std::min({budget, c.length - place.item, memo ? memo_look_items : budget});
      const size_t labels_at = labels.size();
      const bool ok = column_detail::with_layout(c, [&](auto layout) {
        constexpr Chunk::Layout L = layout();
        if constexpr (L != Chunk::Layout::fixed) {
          Chunk copy = c;  // reads the vetted offsets
          if (vetted_section<L>(reading, c, place.item, stop, copy)) {
            return memo ? memo_range<L, true>(reading, copy, place, stop, index, hit, visit, missing)
                        : block_range<L, true>(labels, reading, copy, place, stop, index, visit, missing);
          }
        }
        return memo ? memo_range<L, false>(reading, c, place, stop, index, hit, visit, missing)
                    : block_range<L, false>(labels, reading, c, place, stop, index, visit, missing);
      });
      if (!ok) break;
      if (memo && labels.index.wants_prefetch() && 2 * static_cast<int64_t>(labels.size() - labels_at) > stop - place.item) {
        memo = false;  // the rest in blocks, and the next sections too
        reading.memo_rests = memo_rest_sections;
      }
      budget -= stop - place.item;
      place = stop == c.length ? Place{place.chunk + 1, 0} : Place{place.chunk, stop};
    }
    if (memo && labels.index.wants_prefetch() &&
        8 * static_cast<int64_t>(labels.size() - labels_before) > budget_before - budget) {
      reading.memo_rests = memo_rest_sections;
    }
    if (memo) reading.mostly_long = 2 * (reading.long_items - longs_before) > budget_before - budget;
    return budget == 0 || place.chunk == end;
  }

  // Vets items [s, e) of chunk c at once (column_detail::vetted). An offsets
  // chunk's offsets are copied first, from a whole byte of validity bits on,
  // and `copy` becomes the chunk that reads them from the copy: the offsets
  // vetted are the offsets read, even if the producer's buffer changes
  // meanwhile. Its validity bits stay the producer's, unless none is null.
  template <Chunk::Layout L>
  static bool vetted_section(Reading& reading, const Chunk& c, int64_t s, int64_t e, Chunk& copy) noexcept {
    if constexpr (L == Chunk::Layout::views) {
      return column_detail::vetted<L>(c, s, e);
    } else {
      using Offset = std::conditional_t<L == Chunk::Layout::offsets32, int32_t, int64_t>;
      if (s >= e) return false;
      if (!reading.offsets) {
        reading.offsets.reset(new (std::nothrow) int64_t[section_items + 8]);
        if (!reading.offsets) return false;  // read with checks instead
      }
      const int64_t base = (c.offset + s) & ~int64_t{7};
      const auto count = static_cast<size_t>(c.offset + e - base + 1);
      std::memcpy(reading.offsets.get(), c.values + base * static_cast<int64_t>(sizeof(Offset)),
                  count * sizeof(Offset));
      copy.values = reinterpret_cast<const char*>(reading.offsets.get());
      copy.offset = c.offset - base;  // item i at copy[c.offset + i - base]
      const bool nulls = c.validity != nullptr && !column_detail::none_missing(c, s, e);
      copy.validity = nulls ? c.validity + base / 8 : nullptr;
      return column_detail::vetted<L>(copy, s, e);
    }
  }

  // walk_labels over items [place.item, stop) of chunk c (layout L; `vetted`
  // when vetted() passed them) while the vocabulary is small: one item at a
  // time, the memo of its length first. False where walk_labels stops.
  template <Chunk::Layout L, bool vetted, class Hit, class Visit, class Missing>
  static bool memo_range(Reading& reading, const Chunk& chunk, Place& place, int64_t stop, size_t& index, Hit& hit,
                         Visit& visit, Missing& missing) {
    // Local copies, kept in registers across the stores of codes.
    const Chunk c = chunk;
    const Hit on_hit = hit;
    Memos::Reader memo = reading.memos.reader();
    // A memo beyond the first caches: the slot of an item some rows ahead
    // is loaded while this one is looked up (vetted items only, whose
    // bytes are read without checks).
    bool ahead = vetted && reading.memos.large();
    size_t at = index;
    int64_t longs = 0;
    bool ok = true;
    int64_t i = place.item;
    for (; i < stop; ++i, ++at) {
      const char* p = nullptr;
      size_t n = 0;
      if constexpr (vetted) {
        if (ahead && i + memo_ahead < stop) {
          column_detail::sure_source_in<L>(c, i + memo_ahead, p, n);
          memo.prefetch(p, n);
        }
      }
      if (!memo_bytes<L, vetted>(reading, c, i, p, n)) {
        if (reading.rules.missing != nullptr && on_missing(reading, missing, at)) continue;
        ok = false;
        break;
      }
      longs += n > ShortWords::most;
      const Code code = memo.find(p, n);
      if (code != CodeIndex::none) [[likely]] {
        on_hit(at, code);
        continue;
      }
      if (!memo_miss<L, vetted>(reading, chunk, Place{place.chunk, i}, at, visit)) {
        ok = false;
        break;
      }
      memo = reading.memos.reader();
      ahead = vetted && reading.memos.large();
    }
    if (!ok) place.item = i;
    index = at;
    reading.long_items += longs;
    return ok;
  }

  // An item the memo does not hold, read again as a label, visited, then
  // remembered. Out of line and given no local of the loop, so that the
  // loop keeps its memos in registers.
  //
  // An item the memo may keep by its bytes is read once, into a copy, and
  // looked up, learnt and remembered from that copy: a thread writing the
  // buffer meanwhile can change what this item is read as, never key the
  // memo by other bytes than the code was found for (which would give that
  // code to every later item holding them). Longer items are not
  // remembered; the vocabulary guards itself against their bytes changing.
  template <Chunk::Layout L, bool vetted, class Visit>
  [[gnu::noinline]] static bool memo_miss(Reading& reading, const Chunk& c, Place at, size_t index, Visit& visit) {
    using namespace column_detail;
    const char* p = nullptr;
    size_t n = 0;
    if (!source_in<L, vetted, Key>(c, at.item, reading.null_item, p, n, reading.failure)) return false;
    const bool kept = !memo_by_source<L, Key> || n <= sizeof reading.item_copy;
    if (memo_by_source<L, Key> && kept) {
      std::memcpy(reading.item_copy, p, n);
      p = reading.item_copy;
    }
    Key key;
    if (!key_from<L, vetted>(c, p, n, reading.scratch[0], key, reading.failure)) return false;
    Code code = CodeIndex::none;
    if (!visit(at, index, key, Store::hash(key), kept, code)) return false;
    if (code != CodeIndex::none && kept) remember<L>(reading, key, code);
    return true;
  }

  // The bytes a label is made of.
  static std::string_view key_bytes(const Key& key) noexcept {
    if constexpr (std::is_same_v<Key, Text>) {
      return std::string_view(key.data, key.size);
    } else {
      return key;
    }
  }

  // Puts the code of an item in the memo of its length, by the bytes its
  // label `key` is made of: the item's own (read once), or its UTF-8 form.
  template <Chunk::Layout L>
  static void remember(Reading& reading, const Key& key, Code code) noexcept {
    const std::string_view bytes = key_bytes(key);
    reading.memos.insert(bytes.data(), bytes.size(), code);
  }

  // The bytes the memo knows item i by: false with the failure recorded when
  // the item is missing or its buffers lie. An item known by its bytes as
  // read is made a label only on a miss, which key_from then checks.
  template <Chunk::Layout L, bool vetted>
  [[gnu::always_inline]] static bool memo_bytes(Reading& reading, const Chunk& c, int64_t i, const char*& p,
                                                size_t& n) {
    using namespace column_detail;
    if constexpr (memo_by_source<L, Key>) {
      return source_in<L, vetted, Key>(c, i, reading.null_item, p, n, reading.failure);
    } else {
      Key key;
      if (!key_in<L, vetted>(c, i, reading.null_item, reading.scratch[0], key, reading.failure)) return false;
      p = key_bytes(key).data();
      n = key_bytes(key).size();
      return true;
    }
  }

  // walk_labels over the same items while the vocabulary outgrows the
  // caches: a block at a time, loading ahead of each block what its lookups
  // will read. An item read ahead as none is read again, with its failure
  // recorded; a null the rules take ends a block early: the next starts
  // after it.
  template <Chunk::Layout L, bool vetted, class Visit, class Missing>
  static bool block_range(const Labels& labels, Reading& reading, const Chunk& c, Place& place, int64_t stop,
                          size_t& index, Visit& visit, Missing& missing) {
    Lookahead<Labels> ahead(place.item, stop);
    Failure unused;  // the block reads such an item again, and records why
    for (int64_t b = place.item; b < stop;) {
      const auto m = static_cast<size_t>(std::min(static_cast<int64_t>(block_items), stop - b));
      ahead.advance(labels, b + static_cast<int64_t>(m), [&](int64_t i, Key& key, TextScratch& scratch) {
        if constexpr (vetted) {
          return !c.is_null(i) && column_detail::sure_key_in<L>(c, i, key);
        } else {
          return column_detail::key_in<L>(c, i, reading.null_item, scratch, key, unused);
        }
      });
      Block block;
      fill_block(block, &ahead, b, m, reading.scratch, [&](int64_t i, Key& key, TextScratch& scratch) {
        return column_detail::key_in<L, vetted>(c, i, reading.null_item, scratch, key, reading.failure);
      });
      const size_t j = block.count;
      for (size_t k = 0; k < block.count; ++k) {
        Code code = CodeIndex::none;
        if (!visit(Place{place.chunk, b + static_cast<int64_t>(k)}, index + k, block.keys[k], block.hashes[k], false, code)) {
          index += k;
          place.item = b + static_cast<int64_t>(k);
          return false;
        }
      }
      if (j < m) {
        if (reading.rules.missing != nullptr && on_missing(reading, missing, index + j)) {
          index += j + 1;
          b += static_cast<int64_t>(j) + 1;
          continue;
        }
        index += j;
        place.item = b + static_cast<int64_t>(j);
        return false;
      }
      index += m;
      b += static_cast<int64_t>(m);
    }
    return true;
  }

  // An action's steps over the items of a section (read_section), as
  // walk_labels takes them: on_hit(codes, rules, i, code) for a label the
  // memo holds (static: the loop keeps only those two in registers);
  // on_miss(i, key, hash, copied, code) for one it does not, setting `code`
  // for the memo to keep (none: keep nothing), false when the item stops the
  // read (failure recorded); on_missing(i) for a missing item the rules take.
  //
  // Encode: a label found gets its code, one never learnt the rules'
  // unknown code, which the memo keeps too for the rest of the call.
  struct EncodeSteps {
    const Labels& labels;
    Reading& reading;
    size_t* codes;

    static void on_hit(size_t* codes, const ReadRules& rules, size_t i, Code code) noexcept {
      if (code == ShortMemo::unknown) [[unlikely]] {
        rules.coded_unknown(codes[i]);
      } else {
        codes[i] = code;
      }
    }
    bool on_miss(size_t i, const Key& key, Hash hash, bool, Code& code) const noexcept {
      code = labels.find(key, hash);
      if (code != CodeIndex::none) {
        codes[i] = code;
        return true;
      }
      if (!column_detail::checked(key, reading.failure) || !unknown_code(reading, codes[i])) return false;
      code = ShortMemo::unknown;
      return true;
    }
    bool on_missing(size_t i) const noexcept {
      reading.rules.coded_missing(codes[i]);
      return true;
    }
  };

  // Learn: a label missed is learnt with the next code when new; with
  // codes, each item's code goes to codes[i], a missing one's too when
  // learning goes on past it.
  struct LearnSteps {
    Labels& labels;
    Reading& reading;
    size_t* codes;

    static void on_hit(size_t* codes, const ReadRules&, size_t i, Code code) noexcept {
      if (codes != nullptr) codes[i] = code;
    }
    bool on_miss(size_t i, const Key& key, Hash hash, bool copied, Code& code) const {
      code = learn_key(labels, key, hash, copied, reading.failure);
      if (code == CodeIndex::none) return false;
      if (codes != nullptr) codes[i] = code;
      return true;
    }
    bool on_missing(size_t i) const noexcept {
      if (!reading.missing.note(reading.rules, static_cast<int64_t>(i))) return false;
      if (codes != nullptr) reading.rules.coded_missing(codes[i]);
      return true;
    }
  };

  template <class Action>
  using StepsOf = std::conditional_t<Action::learns, LearnSteps, EncodeSteps>;

  // Reads up to `budget` items from `place` on (walk_labels) under Action,
  // codes (given, or always when encoding) to codes[index ..). Inside the
  // gate; touches no Python object.
  template <class Action>
  static bool read_section(Labels& labels, Reading& reading, const Chunk* chunks, size_t end, Place& place,
                           size_t& index, size_t* codes, Action, int64_t budget = section_items) {
    using Steps = StepsOf<Action>;
    const Steps steps{labels, reading, codes};
    const ReadRules* rules = &reading.rules;
    return walk_labels(
        labels, reading, chunks, end, place, index,
        [codes, rules](size_t i, Code code) { Steps::on_hit(codes, *rules, i, code); },
        [&steps](Place, size_t i, const Key& key, Hash hash, bool copied, Code& code) {
          return steps.on_miss(i, key, hash, copied, code);
        },
        [&steps](size_t i) { return steps.on_missing(i); }, budget);
  }

  // Reads a section under Action without the interpreter lock, at the gate
  // as its writer when learning, else as one of its readers. False with an
  // exception set; true where learning stops quietly.
  template <class Action>
  static bool read_plain(Self* self, Reading& reading, Place& place, size_t end, size_t* codes, size_t& index,
                         Action action) {
    const Chunk* chunks = reading.column.chunks().data();
    bool ok = true;
    unlocked(self, Action::learns, [&]() noexcept {
      const bool done = attempt(
          [&] { ok = read_section(self->_labels, reading, chunks, end, place, index, codes, action); },
          reading.failure);
      ok = ok && done;
    });
    if (ok || reading.missing.stopped) return true;
    raise(reading.failure);
    return false;
  }
};

}  // namespace tarvik
