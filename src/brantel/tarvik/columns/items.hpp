// Reading one item of a plain chunk (Arrow offsets and views, NumPy's fixed
// elements), checked, or unchecked within a range vetted at once; and the
// marks of a dictionary's entries.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "columns/column.hpp"
#include "text.hpp"

namespace tarvik {

namespace column_detail {

template <class Int>
inline Int load(const char* p) noexcept {
  Int value;
  std::memcpy(&value, p, sizeof value);  // producers' buffers need not be aligned
  return value;
}

// The bytes of item i of an offsets chunk, not null. False with the failure
// recorded when the producer's offsets lie.
template <class Offset>
inline bool offsets_item(const Chunk& c, int64_t i, const char*& p, size_t& n, Failure& failure) noexcept {
  const char* at = c.values + (c.offset + i) * static_cast<int64_t>(sizeof(Offset));
  const int64_t start = load<Offset>(at), end = load<Offset>(at + sizeof(Offset));
  if (start < c.first || end < start || end > c.last) {
    failure.message(PyExc_ValueError, "invalid Arrow array: offsets of item %lld are out of order or range",
                    static_cast<long long>(i));
    return false;
  }
  p = c.data + (start - c.first);
  n = static_cast<size_t>(end - start);
  return true;
}

inline bool view_item(const Chunk& c, int64_t i, const char*& p, size_t& n, Failure& failure) noexcept {
  const char* view = c.values + (c.offset + i) * 16;
  const int32_t size = load<int32_t>(view);
  if (size >= 0 && size <= 12) {
    p = view + 4;
    n = static_cast<size_t>(size);
    return true;
  }
  const int32_t buffer = load<int32_t>(view + 8), start = load<int32_t>(view + 12);
  if (size < 0 || buffer < 0 || buffer >= c.variadic_count || start < 0 ||
      int64_t{start} + size > c.variadic_sizes[buffer]) {
    failure.message(PyExc_ValueError, "invalid Arrow array: the view of item %lld points outside its buffers",
                    static_cast<long long>(i));
    return false;
  }
  p = c.variadic[buffer] + start;
  n = static_cast<size_t>(size);
  return true;
}

// Are items [s, e) of the chunk all present? One pass over their validity
// bits, without a branch per item.
inline bool none_missing(const Chunk& c, int64_t s, int64_t e) noexcept {
  if (c.validity == nullptr) return true;
  auto bit = static_cast<uint64_t>(c.offset + s);
  const auto end = static_cast<uint64_t>(c.offset + e);
  const auto present = [&](uint64_t b) { return ((c.validity[b >> 3] >> (b & 7)) & 1) != 0; };
  for (; bit < end && (bit & 7) != 0; ++bit) {
    if (!present(bit)) return false;
  }
  unsigned all = 0xFF;
  for (; bit + 8 <= end; bit += 8) all &= c.validity[bit >> 3];
  for (; bit < end; ++bit) all &= present(bit) ? 0xFFu : 0u;
  return all == 0xFF;
}

// Do the offsets of items [s, e) all pass offsets_item's check? They do
// when they never decrease and the first and last lie in [first, last].
template <class Offset>
inline bool offsets_in_order(const Chunk& c, int64_t s, int64_t e) noexcept {
  const char* at = c.values + (c.offset + s) * static_cast<int64_t>(sizeof(Offset));
  const int64_t count = e - s;
  if (load<Offset>(at) < c.first || load<Offset>(at + count * static_cast<int64_t>(sizeof(Offset))) > c.last) {
    return false;
  }
  unsigned decreasing = 0;  // no early exit, and in this form: the loop becomes vector code
  for (int64_t k = 0; k < count; ++k) {
    decreasing |= load<Offset>(at + (k + 1) * static_cast<int64_t>(sizeof(Offset))) <
                  load<Offset>(at + k * static_cast<int64_t>(sizeof(Offset)));
  }
  return decreasing == 0;
}

// Do the views of items [s, e) all pass view_item's check?
inline bool views_sound(const Chunk& c, int64_t s, int64_t e) noexcept {
  for (int64_t i = s; i < e; ++i) {
    const char* view = c.values + (c.offset + i) * 16;
    const int32_t size = load<int32_t>(view);
    if (size >= 0 && size <= 12) continue;
    const int32_t buffer = load<int32_t>(view + 8), start = load<int32_t>(view + 12);
    if (size < 0 || buffer < 0 || buffer >= c.variadic_count || start < 0 ||
        int64_t{start} + size > c.variadic_sizes[buffer]) {
      return false;
    }
  }
  return true;
}

// Items [s, e) of an offsets or views chunk, vetted at once: true when their
// offsets (those of nulls too, which Arrow keeps in order) or views (none
// missing: a null's view may hold anything) are sound, so that
// key_in<layout, true> may read them without checking each but for nulls.
// Their bytes are not read: text is checked to be UTF-8 where it is learnt
// or not found, as on the checked path, so that a section of labels in any
// script is read so.
template <Chunk::Layout layout>
inline bool vetted(const Chunk& c, int64_t s, int64_t e) noexcept {
  if (s >= e) return false;
  if constexpr (layout == Chunk::Layout::views) {
    return none_missing(c, s, e) && views_sound(c, s, e);
  } else {
    using Offset = std::conditional_t<layout == Chunk::Layout::offsets32, int32_t, int64_t>;
    return offsets_in_order<Offset>(c, s, e);
  }
}

// The bytes of item i of an offsets or views chunk in a range that vetted()
// passed. Offsets are read from the private copy that was vetted; a view is
// read again from the producer's buffer and kept within the buffers without
// a branch: views changed since they were vetted (which the Arrow interface
// forbids, but a thread could do) give a wrong label, never a read outside.
template <Chunk::Layout layout>
[[gnu::always_inline]] inline void sure_source_in(const Chunk& c, int64_t i, const char*& p, size_t& n) noexcept {
  if constexpr (layout == Chunk::Layout::views) {
    const char* view = c.values + (c.offset + i) * 16;
    const int32_t size = load<int32_t>(view);
    if (size <= 12 || c.variadic_count == 0) {
      p = view + 4;
      n = static_cast<size_t>(std::clamp(size, int32_t{0}, int32_t{12}));
    } else {
      const auto buffer = static_cast<int64_t>(std::clamp(load<int32_t>(view + 8), int32_t{0},
                                                          static_cast<int32_t>(c.variadic_count - 1)));
      const int64_t room = c.variadic_sizes[buffer];
      const int64_t start = std::clamp(int64_t{load<int32_t>(view + 12)}, int64_t{0}, room);
      p = c.variadic[buffer] + start;
      n = static_cast<size_t>(std::min(int64_t{size}, room - start));
    }
  } else {
    using Offset = std::conditional_t<layout == Chunk::Layout::offsets32, int32_t, int64_t>;
    const char* at = c.values + (c.offset + i) * static_cast<int64_t>(sizeof(Offset));
    const int64_t start = load<Offset>(at), end = load<Offset>(at + sizeof(Offset));
    p = c.data + (start - c.first);
    n = static_cast<size_t>(end - start);
  }
}

// The label of an item's bytes as a buffer holds them: text that is yet
// to be found UTF-8 (it is checked only when it is new, or not found).
template <class Key>
[[gnu::always_inline]] inline void sure_key_of(const char* p, size_t n, Key& key) noexcept {
  if constexpr (std::is_same_v<Key, Text>) {
    key = Text{p, n, nullptr, Form::raw};
  } else {
    key = std::string_view(p, n);
  }
}

// Item i of a range that vetted() passed, as a label.
template <Chunk::Layout layout, class Key>
[[gnu::always_inline]] inline bool sure_key_in(const Chunk& c, int64_t i, Key& key) noexcept {
  const char* p = nullptr;
  size_t n = 0;
  sure_source_in<layout>(c, i, p, n);
  sure_key_of(p, n, key);
  return true;
}

// The bytes of item i of a plain chunk of this layout as its producer holds
// them (for NumPy's bytes, the element without its trailing NULs): false
// with the failure recorded when it is missing or its buffers lie. Vetted: the
// item lies in a range that vetted() passed, so nothing is checked.
template <Chunk::Layout layout, bool vetted, class Key>
[[gnu::always_inline]] inline bool source_in(const Chunk& c, int64_t i, PyObject* null_item, const char*& p,
                                             size_t& n, Failure& failure) noexcept {
  static_assert(!vetted || layout != Chunk::Layout::fixed, "only offsets and views are vetted");
  if (c.is_null(i)) {
    failure.not_label(null_item);
    return false;
  }
  if constexpr (vetted) {
    sure_source_in<layout>(c, i, p, n);
    return true;
  } else if constexpr (layout == Chunk::Layout::offsets32) {
    return offsets_item<int32_t>(c, i, p, n, failure);
  } else if constexpr (layout == Chunk::Layout::offsets64) {
    return offsets_item<int64_t>(c, i, p, n, failure);
  } else if constexpr (layout == Chunk::Layout::views) {
    return view_item(c, i, p, n, failure);
  } else {
    static_assert(layout == Chunk::Layout::fixed);
    p = c.values + i * c.stride;
    n = static_cast<size_t>(c.itemsize);
    if constexpr (!std::is_same_v<Key, Text>) {
      while (n > 0 && p[n - 1] == '\0') --n;  // NumPy's element: trailing NULs stripped
    }
    return true;
  }
}

// The label of an item's bytes from source_in: UTF-8 text and bytes as
// they are; NumPy's UCS-4 elements encoded into `scratch`. False with the
// failure recorded when they are no text.
template <Chunk::Layout layout, bool vetted, class Key>
[[gnu::always_inline]] inline bool key_from(const Chunk& c, const char* p, size_t n, TextScratch& scratch, Key& key,
                                            Failure& failure) noexcept {
  if constexpr (std::is_same_v<Key, Text> && layout == Chunk::Layout::fixed) {
    const uint32_t beyond = text_of_ucs4(p, n / 4, c.swapped, scratch, key);
    if (beyond == 0) return true;
    if (beyond == UINT32_MAX) {
      failure.memory();
    } else {
      failure.message(PyExc_ValueError, "character U+%x is not in range [U+0000; U+10ffff]", beyond);
    }
    return false;
  } else {
    sure_key_of(p, n, key);
    return true;
  }
}

// Is a label that was not found, or is to be learnt, a label? Raw text must
// be UTF-8: false with the failure recorded otherwise.
template <class Key>
inline bool checked(const Key& key, Failure& failure) noexcept {
  if constexpr (std::is_same_v<Key, Text>) {
    if (key.form == Form::raw && !valid_utf8(key.data, key.size)) {
      failure.utf8(key.data, key.size);
      return false;
    }
  }
  return true;
}

// Item i of a plain chunk of this layout as a label: source_in, then key_from.
template <Chunk::Layout layout, bool vetted = false, class Key>
[[gnu::always_inline]] inline bool key_in(const Chunk& c, int64_t i, PyObject* null_item, TextScratch& scratch,
                                          Key& key, Failure& failure) noexcept {
  const char* p = nullptr;
  size_t n = 0;
  return source_in<layout, vetted, Key>(c, i, null_item, p, n, failure) &&
         key_from<layout, vetted>(c, p, n, scratch, key, failure);
}

// Calls f(std::integral_constant<Chunk::Layout, L>{}) with the layout of a
// plain chunk. Every layout is named, so that a new one is a compiler
// warning here rather than read as another.
template <class F>
inline decltype(auto) with_layout(const Chunk& c, F&& f) {
  using L = Chunk::Layout;
  switch (c.layout) {
    case L::offsets32: return f(std::integral_constant<L, L::offsets32>{});
    case L::offsets64: return f(std::integral_constant<L, L::offsets64>{});
    case L::views: return f(std::integral_constant<L, L::views>{});
    case L::fixed: return f(std::integral_constant<L, L::fixed>{});
    case L::objects:
    case L::dictionary: break;
  }
  // Only plain chunks are read by their layout (Chunk::plain).
  assert(false && "with_layout of a chunk that is not plain");
  __builtin_unreachable();
}

// key_in for a plain chunk of any layout.
template <class Key>
inline bool key_at(const Chunk& c, int64_t i, PyObject* null_item, TextScratch& scratch, Key& key,
                   Failure& failure) noexcept {
  return with_layout(c, [&](auto layout) { return key_in<layout()>(c, i, null_item, scratch, key, failure); });
}

inline PyObject* object_at(const Chunk& c, int64_t i) noexcept {
  PyObject* item = load<PyObject*>(c.values + i * c.stride);
  return item != nullptr ? item : Py_None;
}

// The entries of two dictionary chunks are the same memory.
inline bool same_entries(const Chunk& a, const Chunk& b) noexcept {
  if (a.entry_chunks != b.entry_chunks || a.entry_count != b.entry_count) return false;
  for (size_t j = 0; j < a.entry_chunks; ++j) {
    const Chunk &x = a.entries[j], &y = b.entries[j];
    if (x.values != y.values || x.data != y.data || x.offset != y.offset || x.length != y.length ||
        x.validity != y.validity || x.variadic != y.variadic) {
      return false;
    }
  }
  return true;
}

// What is known of a dictionary entry: its code, or one of these.
constexpr uint64_t entry_unseen = UINT64_MAX;       // no item read so far uses it
constexpr uint64_t entry_pending = UINT64_MAX - 1;  // used, not looked up yet
constexpr uint64_t entry_unknown = UINT64_MAX - 2;  // not in the vocabulary
constexpr uint64_t entry_failed = UINT64_MAX - 3;   // no label: read it again to say why
constexpr uint64_t entry_missing = UINT64_MAX - 4;  // a null, where the rules take missing items
constexpr bool is_code(uint64_t entry) noexcept { return entry < entry_missing; }

}  // namespace column_detail

}  // namespace tarvik
