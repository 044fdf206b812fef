// Native readers of columnar inputs: Arrow arrays and streams (the PyCapsule
// interface of the Arrow C data interface), NumPy arrays of dtype U, S and O
// (the buffer protocol), and pandas Series/Index (Arrow-backed strings, object
// columns, Categorical).
//
// open_column() recognises an input and binds its buffers, holding every
// object and Arrow structure they live in until the Column is destroyed.
// ColumnReader<T> then learns or encodes the items in order, straight from
// the buffers: text as Text{nullptr, ...}, bytes as string_view, no Python
// object made per item. Lookups run without the interpreter lock, registered
// at the encoder's gate; labels are learnt with the lock held, in order of
// first sight. A dictionary's entries (Arrow dictionaries, a Categorical's
// categories) are looked up once per call, then its indices mapped.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "encoder.hpp"
#include "lookup.hpp"
#include "objects.hpp"
#include "string_labels.hpp"
#include "rules.hpp"
#include "text.hpp"

namespace tarvik {

enum class LabelKind { text, bytes };

// Why a read stopped, recorded where the interpreter lock may not be held and
// raised once it is.
class Failure {
 public:
  enum class Kind { none, memory, message, utf8, not_label, unknown };

  void memory() noexcept { kind_ = Kind::memory; }
  // An item that is no label (an object, or a column's missing value): the
  // encoder's TypeError for it. Borrowed: the column holds it.
  void not_label(PyObject* item) noexcept {
    kind_ = Kind::not_label;
    item_ = item;
  }
  // A label the encoder has not learnt.
  void unknown() noexcept { kind_ = Kind::unknown; }
  // `data` (size bytes) is not valid UTF-8: raised as decoding it raises.
  void utf8(const char* data, size_t size) noexcept {
    kind_ = Kind::utf8;
    data_ = data;
    size_ = size;
  }
  // An exception of `type` (a static exception type) with a formatted text.
  void message(PyObject* type, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));

  void clear() noexcept { kind_ = Kind::none; }
  Kind kind() const noexcept { return kind_; }
  PyObject* item() const noexcept { return item_; }
  // Lock held: sets the Python exception of a memory, message or utf8 failure.
  void raise() const;

 private:
  Kind kind_ = Kind::none;
  PyObject* type_ = nullptr;
  PyObject* item_ = nullptr;
  const char* data_ = nullptr;
  size_t size_ = 0;
  char text_[200];  // written by message() before it is read
};

// One run of items in one memory layout. Arrow layouts index their buffers
// at `offset + i`; NumPy layouts address item i at `values + i * stride`.
struct Chunk {
  enum class Layout : uint8_t {
    offsets32,   // Arrow string/binary: int32 offsets into `data`
    offsets64,   // Arrow large string/binary: int64 offsets
    views,       // Arrow string/binary view: 16-byte views
    fixed,       // NumPy S (bytes) or U (UCS-4 text): `itemsize` bytes per item
    objects,     // NumPy O: one PyObject* per item (a null pointer reads as None)
    dictionary,  // indices into `entries`: Arrow dictionary arrays, pandas codes
  };
  Layout layout = Layout::objects;
  bool ucs4 = false;           // fixed: UCS-4 text rather than bytes
  bool swapped = false;        // fixed UCS-4: byte order opposite to ours
  bool negative_null = false;  // dictionary: a negative index is a missing item
  bool index_signed = false;   // dictionary
  uint8_t index_width = 0;     // dictionary: 1, 2, 4 or 8 bytes
  int64_t length = 0;
  int64_t offset = 0;
  const uint8_t* validity = nullptr;  // Arrow validity bitmap (bit offset + i), or none
  const char* values = nullptr;       // offsets, views, items or indices
  Py_ssize_t stride = 0;              // NumPy layouts and indices: bytes per step
  Py_ssize_t itemsize = 0;            // fixed
  const char* data = nullptr;         // offsets layouts: the characters
  int64_t first = 0, last = 0;        // offsets layouts: every item lies in [first, last)
  const char* const* variadic = nullptr;  // views: the data buffers
  const int64_t* variadic_sizes = nullptr;
  int64_t variadic_count = 0;
  const Chunk* entries = nullptr;  // dictionary: the entries, in `entry_chunks` chunks
  size_t entry_chunks = 0;
  int64_t entry_count = 0;
  bool native_entries = true;  // dictionary: no entry chunk holds objects

  bool is_null(int64_t i) const noexcept {
    if (validity == nullptr) return false;
    const uint64_t bit = static_cast<uint64_t>(offset + i);
    return ((validity[bit >> 3] >> (bit & 7)) & 1) == 0;
  }
  // Items read from buffers alone, no object among them.
  bool plain() const noexcept { return layout != Layout::objects && layout != Layout::dictionary; }
};

enum class Opened { objects, column, failed };

// A columnar input, bound. Not copyable; destroyed with the lock held.
class Column {
 public:
  Column() noexcept;
  ~Column();
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;

  const std::vector<Chunk>& chunks() const noexcept { return chunks_; }
  Py_ssize_t length() const noexcept { return length_; }
  // What the input's own iteration yields for a missing item (borrowed).
  PyObject* null_value() const noexcept { return null_value_; }

  struct Holdings;  // what keeps the buffers alive

 private:
  friend struct ColumnBuilder;
  friend Opened open_column(PyObject* seq, LabelKind kind, Column& column);
  LabelKind kind_ = LabelKind::text;
  std::vector<Chunk> chunks_;
  Py_ssize_t length_ = 0;
  PyObject* null_value_ = nullptr;
  std::unique_ptr<Holdings> holdings_;
};

// Lock held. Binds `seq` when it offers its `kind` labels as buffers: column;
// objects when it does not (walk it as objects); failed with an exception set
// when the input or its producer is broken. May run Python code.
Opened open_column(PyObject* seq, LabelKind kind, Column& column);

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

// Are the n bytes at p all ASCII? For long runs: no branch per word.
inline bool all_ascii(const char* p, size_t n) noexcept {
  uint64_t bits = 0;
  size_t k = 0;
  for (; k + 8 <= n; k += 8) bits |= load<uint64_t>(p + k);
  for (; k < n; ++k) bits |= static_cast<unsigned char>(p[k]);
  return (bits & 0x8080808080808080ull) == 0;
}

// Do the views of items [s, e) all pass view_item's check and, with
// `ascii`, hold ASCII bytes only? An inline view's unused bytes are read
// too: a producer that leaves them dirty only gets the checked path.
template <bool ascii>
inline bool views_sound(const Chunk& c, int64_t s, int64_t e) noexcept {
  uint64_t inline_bits = 0;
  for (int64_t i = s; i < e; ++i) {
    const char* view = c.values + (c.offset + i) * 16;
    const int32_t size = load<int32_t>(view);
    if (size >= 0 && size <= 12) {
      inline_bits |= load<uint64_t>(view + 4) | load<uint32_t>(view + 12);
      continue;
    }
    const int32_t buffer = load<int32_t>(view + 8), start = load<int32_t>(view + 12);
    if (size < 0 || buffer < 0 || buffer >= c.variadic_count || start < 0 ||
        int64_t{start} + size > c.variadic_sizes[buffer]) {
      return false;
    }
    if (ascii && !all_ascii(c.variadic[buffer] + start, static_cast<size_t>(size))) return false;
  }
  return !ascii || (inline_bits & 0x8080808080808080ull) == 0;
}

// Items [s, e) of an offsets or views chunk, vetted at once: true when their
// offsets (those of nulls too, which Arrow keeps in order) or views (none
// missing: a null's view may hold anything) are sound, and (text) their
// bytes are ASCII, so that key_in<layout, true> may read them without
// checking each but for nulls.
template <Chunk::Layout layout, class Key>
inline bool vetted(const Chunk& c, int64_t s, int64_t e) noexcept {
  constexpr bool text = std::is_same_v<Key, Text>;
  if (s >= e) return false;
  if constexpr (layout == Chunk::Layout::views) {
    return none_missing(c, s, e) && views_sound<text>(c, s, e);
  } else {
    using Offset = std::conditional_t<layout == Chunk::Layout::offsets32, int32_t, int64_t>;
    if (!offsets_in_order<Offset>(c, s, e)) return false;
    if constexpr (text) {
      const char* at = c.values + (c.offset + s) * static_cast<int64_t>(sizeof(Offset));
      const int64_t start = load<Offset>(at), end = load<Offset>(at + (e - s) * static_cast<int64_t>(sizeof(Offset)));
      return all_ascii(c.data + (start - c.first), static_cast<size_t>(end - start));
    }
    return true;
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
// with the failure recorded when it is missing or its buffers lie. Sure: the
// item lies in a range that vetted() passed, so nothing is checked.
template <Chunk::Layout layout, bool sure, class Key>
[[gnu::always_inline]] inline bool source_in(const Chunk& c, int64_t i, PyObject* null_item, const char*& p,
                                             size_t& n, Failure& failure) noexcept {
  static_assert(!sure || layout != Chunk::Layout::fixed, "only offsets and views are vetted");
  if (c.is_null(i)) {
    failure.not_label(null_item);
    return false;
  }
  if constexpr (sure) {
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
template <Chunk::Layout layout, bool sure, class Key>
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
template <Chunk::Layout layout, bool sure = false, class Key>
[[gnu::always_inline]] inline bool key_in(const Chunk& c, int64_t i, PyObject* null_item, TextScratch& scratch,
                                          Key& key, Failure& failure) noexcept {
  const char* p = nullptr;
  size_t n = 0;
  return source_in<layout, sure, Key>(c, i, null_item, p, n, failure) &&
         key_from<layout, sure>(c, p, n, scratch, key, failure);
}

// Calls f(std::integral_constant<Chunk::Layout, L>{}) with the layout of a plain chunk.
template <class F>
inline decltype(auto) with_layout(const Chunk& c, F&& f) {
  using L = Chunk::Layout;
  switch (c.layout) {
    case L::offsets32: return f(std::integral_constant<L, L::offsets32>{});
    case L::offsets64: return f(std::integral_constant<L, L::offsets64>{});
    case L::views: return f(std::integral_constant<L, L::views>{});
    default: return f(std::integral_constant<L, L::fixed>{});
  }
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

// How a memo holds a label's bytes in its slot: up to 16 bytes in two
// words, or 17 to 32 in four (first and last, overlapping).
struct ShortBytes {
  static constexpr size_t fewest = 0, most = 16;
  uint64_t a, b;

  [[gnu::always_inline]] static ShortBytes of(const unsigned char* p, size_t n) noexcept {
    using detail::load32;
    using detail::load64;
    if (n >= 8) return {load64(p), load64(p + n - 8)};
    if (n >= 4) return {load32(p), load32(p + n - 4)};
    if (n > 0) return {(uint64_t{p[0]} << 16) | (uint64_t{p[n >> 1]} << 8) | p[n - 1], 0};
    return {0, 0};
  }
  bool operator==(const ShortBytes&) const noexcept = default;
  uint64_t mix(const HashKey& key, uint32_t tag) const noexcept {
    return detail::fold(a ^ key.word[0], b ^ tag ^ key.word[1]);
  }
};

struct LongBytes {
  static constexpr size_t fewest = 17, most = 32;
  uint64_t a, b, c, d;

  static LongBytes of(const unsigned char* p, size_t n) noexcept {
    using detail::load64;
    return {load64(p), load64(p + 8), load64(p + n - 16), load64(p + n - 8)};
  }
  bool operator==(const LongBytes&) const noexcept = default;
  uint64_t mix(const HashKey& key, uint32_t tag) const noexcept {
    using detail::fold;
    return fold(a ^ key.word[0], b ^ tag ^ key.word[1]) ^ fold(c ^ key.word[2], d ^ key.word[3]);
  }
};

// The codes of labels met before in one call, keyed by their bytes held in
// the slot (Bytes: how many): a repeated label is found again with a
// multiply and one slot read, without hashing it for the vocabulary or
// reading the stored label. Used while the vocabulary is small enough to
// stay in the caches (a larger one is read with prefetches, which a memo
// that size would not beat), so it stays small too. Bounded, and keyed like
// the vocabulary; probes are cut short, so no input makes it slow.
template <class Bytes>
class LabelMemo {
 public:
  // What an encoding call remembers of a label it does not know, and gives
  // the unknown code; no vocabulary has a code this high.
  static constexpr Code unknown = CodeIndex::none - 1;

 private:
  struct Slot {
    Bytes bytes;
    uint32_t tag;  // 0: empty
    Code code;
  };

 public:
  // A label as the memo keys it; `tag` 0 when its length is not the memo's.
  struct Probe {
    Bytes bytes;
    uint32_t tag;
  };

  // The n bytes of a label (a text label's UTF-8 form).
  [[gnu::always_inline]] static Probe probe_of(const void* data, size_t n) noexcept {
    if (n < Bytes::fewest || n > Bytes::most) return Probe{{}, 0};
    // With the length, the bytes read are the whole label.
    return Probe{Bytes::of(static_cast<const unsigned char*>(data), n), static_cast<uint32_t>(n << 1) | 1};
  }

  // Looks labels up. What it reads is copied out of the memo: a loop that
  // stores codes keeps it in registers, where the memo's own fields would
  // be read again after each store (a size_t store may alias them). Valid
  // until the next insert.
  class Reader {
   public:
    [[gnu::always_inline]] Code find(const Probe& probe) const noexcept {
      if (probe.tag == 0) return CodeIndex::none;
      size_t i = slot_of(probe, key_, mask_);
      for (size_t step = 0; step < max_probe; ++step, i = (i + 1) & mask_) {
        const Slot& slot = slots_[i];
        if (slot.tag == probe.tag && slot.bytes == probe.bytes) return slot.code;
        if (slot.tag == 0) return CodeIndex::none;
      }
      return CodeIndex::none;
    }

   private:
    friend class LabelMemo;
    const Slot* slots_;
    size_t mask_;
    HashKey key_;
  };

  Reader reader() const noexcept {
    static constexpr Slot no_slots[1] = {};  // a memo without slots reads as one empty slot
    Reader reader;
    reader.slots_ = slots_ ? slots_.get() : no_slots;
    reader.mask_ = slots_ ? mask_ : 0;
    reader.key_ = hash_key;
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
        slots_[i] = Slot{probe.bytes, probe.tag, code};
        ++count_;
        return;
      }
    }
  }

  // It takes no more labels.
  bool full() const noexcept { return capacity() == max_slots && 2 * (count_ + 1) > max_slots; }

 private:
  static constexpr size_t min_slots = 1024;
  static constexpr size_t max_slots = CodeIndex::prefetch_from;
  static constexpr size_t max_probe = 32;

  size_t capacity() const noexcept { return slots_ ? mask_ + 1 : 0; }

  static size_t slot_of(const Probe& probe, const HashKey& key, size_t mask) noexcept {
    return static_cast<size_t>(probe.bytes.mix(key, probe.tag)) & mask;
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
      if (old[i].tag != 0) insert(Probe{old[i].bytes, old[i].tag}, old[i].code);
    }
    return true;
  }

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

using ShortMemo = LabelMemo<ShortBytes>;
using LongMemo = LabelMemo<LongBytes>;

// Items of this layout are known to the memo by their bytes as source_in
// reads them, which are their labels' bytes: bytes, and UTF-8 text. NumPy's
// UCS-4 elements are known by their UTF-8 form instead (four bytes a
// character, and the element's trailing NULs: few would fit).
template <Chunk::Layout layout, class Key>
constexpr bool memo_by_source = !std::is_same_v<Key, Text> || layout != Chunk::Layout::fixed;

template <class T>
struct ColumnReader {
  using Self = Encoder<T>;
  using Objects = ObjectPath<T>;
  using Labels = typename T::Labels;
  using Key = typename T::Key;
  using Store = decltype(Labels::store);
  using Block = tarvik::Block<Key>;

  static constexpr LabelKind kind = std::is_same_v<Key, Text> ? LabelKind::text : LabelKind::bytes;
  // Items read per section without the lock: the lock is taken back, and
  // signals checked, between sections. Learning starts with short sections,
  // as what it learns from the first decides how it reads the next.
  static constexpr int64_t section_items = int64_t{1} << 16;
  static constexpr int64_t first_section_items = int64_t{1} << 12;

  // Item `item` of chunk `chunk` of a chunk array.
  struct Place {
    size_t chunk;
    int64_t item;
  };
  struct Miss {
    Place place;
    uint32_t hash;
  };

  // What one call keeps while it reads a column; allocated once.
  struct Reading {
    Reading(const Column& column, PyObject* null_item, const ReadRules& rules) noexcept
        : column(column), null_item(null_item), rules(rules) {}
    const Column& column;
    PyObject* null_item;  // what a missing item is refused as (borrowed)
    const ReadRules& rules;
    MissingCount missing;  // learning under rules with `missing` set
    Failure failure;
    TextScratch scratch[block_items];
    std::unique_ptr<Miss[]> misses;  // learning: items looked up and not found (section_items)
    std::unique_ptr<int64_t[]> offsets;  // a section's offsets, copied to be vetted (section_items + 1)
    std::vector<uint64_t> entries;  // per dictionary entry: a code or a column_detail::entry_* mark
    std::vector<uint64_t> used;     // the entries used, in order of first use
    size_t used_count = 0;
    std::vector<PyObject*> objects;
    const Chunk* dictionary = nullptr;  // the chunk whose entries `entries` describes
    bool direct = false;                // learning with the lock held, no lookup pass first
    int64_t section = section_items;    // the next section's length
    ShortMemo memo;
    LongMemo long_memo;  // labels of 17 to 32 bytes
  };

  // Learns `seq` under `rules`: read from its buffers when it holds its
  // labels in them, else on the object path. False with an exception set.
  static bool learn(Self* self, PyObject* seq, const ReadRules& rules, MissingCount& missing) {
    Column column;
    switch (open_column(seq, kind, column)) {
      case Opened::failed: return false;
      case Opened::objects: return Objects::learn(self, seq, rules, missing);
      case Opened::column: break;
    }
    Reading reading{column, null_item(column), rules};
    const bool ok = read(self, reading, nullptr);
    missing = reading.missing;
    return ok;
  }

  // The codes of `seq` under `rules`, new_array(length, array) making the
  // result: read from its buffers when it holds its labels in them, else on
  // the object path. Null with an exception set.
  static PyObject* encode(Self* self, PyObject* seq, const ReadRules& rules,
                          size_t* (*new_array)(Py_ssize_t, OwnedRef&)) {
    Column column;
    switch (open_column(seq, kind, column)) {
      case Opened::failed: return nullptr;
      case Opened::objects: return Objects::encode(self, seq, rules, new_array);
      case Opened::column: break;
    }
    OwnedRef array;
    size_t* codes = new_array(column.length(), array);
    if (!array) return nullptr;
    Reading reading{column, null_item(column), rules};
    if (column.length() > 0 && !read(self, reading, codes)) return nullptr;
    return hand_over(array.get());
  }

 private:
  // The column's missing value, unless it is a label itself: then None.
  static PyObject* null_item(const Column& column) {
    Key key;
    TextScratch scratch;
    const bool label = T::key_of(column.null_value(), key, scratch);
    PyErr_Clear();  // out of memory: a str none the less
    return label || PyUnicode_Check(column.null_value()) ? Py_None : column.null_value();
  }

  // Learns `key`, hashed as `hash`: its code, or none with the failure
  // recorded when it is no label (raw text that is not UTF-8).
  static Code learn_key(Labels& labels, const Key& key, uint32_t hash, Failure& failure) {
    const Code code = labels.learn(key, hash);
    if constexpr (std::is_same_v<Key, Text>) {
      if (code == CodeIndex::none) failure.utf8(key.data, key.size);
    }
    return code;
  }

  // Lock held: sets the Python exception for the recorded failure.
  static void raise(const Failure& failure) {
    switch (failure.kind()) {
      case Failure::Kind::not_label: T::raise_not_label(failure.item()); break;
      case Failure::Kind::unknown: PyErr_SetString(PyExc_IndexError, T::missing_label); break;
      default: failure.raise(); break;
    }
  }

  // Runs `work` (native, noexcept) without the interpreter lock, as a
  // reader of the vocabulary: no call changes it meanwhile.
  template <class Work>
  static void unlocked(Self* self, Work&& work) {
    self->gate.enter_reader();
    without_gil(std::forward<Work>(work));
    self->gate.leave_reader();
  }

  // Learns (codes null) or encodes into codes[0 ..) every item, in order,
  // up to where the rules stop learning. False with an exception set;
  // labels learnt before a failing item stay.
  static bool read(Self* self, Reading& reading, size_t* codes) {
    const std::vector<Chunk>& chunks = reading.column.chunks();
    if (codes == nullptr) reading.section = first_section_items;
    size_t out = 0;  // where the next item's code goes
    for (size_t j = 0; j < chunks.size();) {
      const Chunk& chunk = chunks[j];
      if (!chunk.plain()) {
        size_t* at = codes == nullptr ? nullptr : codes + out;
        const auto base = static_cast<int64_t>(out);
        const bool ok = chunk.layout == Chunk::Layout::dictionary ? read_dictionary(self, reading, chunk, at, base)
                                                                  : read_objects(self, reading, chunk, at, base);
        if (!ok) return false;
        if (reading.missing.stopped) return true;
        out += static_cast<size_t>(chunk.length);
        ++j;
        continue;
      }
      // A run of plain chunks, read in sections.
      size_t end = j;
      while (end < chunks.size() && chunks[end].plain()) ++end;
      for (Place place{j, 0}; place.chunk < end;) {
        if ((place.chunk != j || place.item != 0) && PyErr_CheckSignals() < 0) return false;
        const bool ok = codes == nullptr ? learn_plain(self, reading, place, end, out)
                                         : encode_plain(self, reading, place, end, codes, out);
        if (!ok) return false;
        if (reading.missing.stopped) return true;
      }
      j = end;
    }
    return true;
  }

  // -- labels in buffers ------------------------------------------------------

  // What encoding writes for a label never learnt: false when the rules
  // refuse it (failure recorded). Out of line, off the hot path.
  [[gnu::noinline]] static bool unknown_code(Reading& reading, size_t& code) noexcept {
    if (!reading.rules.code_unknown) {
      reading.failure.unknown();
      return false;
    }
    reading.rules.coded_unknown(code);
    return true;
  }

  // A plain item that is no label, where the rules take missing items:
  // missing(index) -> bool when it is a null (the only such plain item).
  // Out of line, off the hot path.
  template <class Missing>
  [[gnu::noinline]] static bool on_missing(Reading& reading, Missing& missing, size_t index) {
    if (reading.failure.kind() != Failure::Kind::not_label) return false;
    reading.failure.clear();
    return missing(index);
  }

  // Walks up to reading.section items of chunks[place.chunk .. end) (all
  // plain) from `place` on, in order; `index` is the place's position in the
  // column and moves with it. A label the memo holds goes to hit(index, code);
  // for the others visit(at, index, key, hash, code) -> bool runs and sets
  // `code` (none: unknown), which the memo keeps. A null, where the rules
  // take missing items, goes to missing(index) -> bool. False when an item
  // is no label (failure recorded) or a visit or missing returns false:
  // `place` is then that item; otherwise the next item to read. Touches no
  // Python object.
  template <class Hit, class Visit, class Missing>
  static bool walk_labels(const Labels& labels, Reading& reading, const Chunk* chunks, size_t end, Place& place,
                          size_t& index, Hit&& hit, Visit&& visit, Missing&& missing) {
    const bool memo = !labels.index.wants_prefetch();
    int64_t budget = reading.section;
    while (place.chunk < end && budget > 0) {
      const Chunk& c = chunks[place.chunk];
      const int64_t stop = place.item + std::min(budget, c.length - place.item);
      const bool ok = column_detail::with_layout(c, [&](auto layout) {
        constexpr Chunk::Layout L = layout();
        if constexpr (L != Chunk::Layout::fixed) {
          Chunk sure = c;  // no null among the items
          if (vetted_section<L>(reading, c, place.item, stop, sure)) {
            return memo ? memo_range<L, true>(reading, sure, place, stop, index, hit, visit, missing)
                        : block_range<L, true>(labels, reading, sure, place, stop, index, visit, missing);
          }
        }
        return memo ? memo_range<L, false>(reading, c, place, stop, index, hit, visit, missing)
                    : block_range<L, false>(labels, reading, c, place, stop, index, visit, missing);
      });
      if (!ok) break;
      budget -= stop - place.item;
      place = stop == c.length ? Place{place.chunk + 1, 0} : Place{place.chunk, stop};
    }
    return budget == 0 || place.chunk == end;
  }

  // Vets items [s, e) of chunk c at once (column_detail::vetted). An offsets
  // chunk's offsets are copied first, from a whole byte of validity bits on,
  // and `sure` becomes the chunk that reads them from the copy: the offsets
  // vetted are the offsets read, even if the producer's buffer changes
  // meanwhile. Its validity bits stay the producer's, unless none is null.
  template <Chunk::Layout L>
  static bool vetted_section(Reading& reading, const Chunk& c, int64_t s, int64_t e, Chunk& sure) noexcept {
    if constexpr (L == Chunk::Layout::views) {
      return column_detail::vetted<L, Key>(c, s, e);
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
      sure.values = reinterpret_cast<const char*>(reading.offsets.get());
      sure.offset = c.offset - base;  // item i at copy[c.offset + i - base]
      const bool nulls = c.validity != nullptr && !column_detail::none_missing(c, s, e);
      sure.validity = nulls ? c.validity + base / 8 : nullptr;
      return column_detail::vetted<L, Key>(sure, s, e);
    }
  }

  // walk_labels over items [place.item, stop) of chunk c (layout L; `sure`
  // when vetted() passed them) while the vocabulary is small: one item at a
  // time, the memo of its length first. False where walk_labels stops.
  template <Chunk::Layout L, bool sure, class Hit, class Visit, class Missing>
  static bool memo_range(Reading& reading, const Chunk& chunk, Place& place, int64_t stop, size_t& index, Hit& hit,
                         Visit& visit, Missing& missing) {
    // Local copies, kept in registers across the stores of codes.
    const Chunk c = chunk;
    const Hit on_hit = hit;
    ShortMemo::Reader memo = reading.memo.reader();
    LongMemo::Reader long_memo = reading.long_memo.reader();
    size_t at = index;
    bool ok = true;
    int64_t i = place.item;
    for (; i < stop; ++i, ++at) {
      const char* p = nullptr;
      size_t n = 0;
      if (!memo_bytes<L, sure>(reading, c, i, p, n)) {
        if (reading.rules.missing != nullptr && on_missing(reading, missing, at)) continue;
        ok = false;
        break;
      }
      const Code code = n <= ShortBytes::most ? memo.find(ShortMemo::probe_of(p, n))
                                              : long_memo.find(LongMemo::probe_of(p, n));
      if (code != CodeIndex::none) [[likely]] {
        on_hit(at, code);
        continue;
      }
      if (!memo_miss<L, sure>(reading, chunk, Place{place.chunk, i}, at, visit)) {
        ok = false;
        break;
      }
      memo = reading.memo.reader();
      long_memo = reading.long_memo.reader();
    }
    if (!ok) place.item = i;
    index = at;
    return ok;
  }

  // An item the memo does not hold, read again as a label, visited, then
  // remembered. Out of line and given no local of the loop, so that the
  // loop keeps its memos in registers.
  template <Chunk::Layout L, bool sure, class Visit>
  [[gnu::noinline]] static bool memo_miss(Reading& reading, const Chunk& c, Place at, size_t index, Visit& visit) {
    using namespace column_detail;
    const char* p = nullptr;
    size_t n = 0;
    Key key;
    if (!source_in<L, sure, Key>(c, at.item, reading.null_item, p, n, reading.failure) ||
        !key_from<L, sure>(c, p, n, reading.scratch[0], key, reading.failure)) {
      return false;
    }
    Code code = CodeIndex::none;
    if (!visit(at, index, key, Store::hash(key), code)) return false;
    if (code != CodeIndex::none) remember<L>(reading, p, n, key, code);
    return true;
  }

  // Puts the code of an item in the memo of its length: p[0..n) are its
  // bytes as source_in read them, `key` the label made of them.
  template <Chunk::Layout L>
  static void remember(Reading& reading, const char* p, size_t n, const Key& key, Code code) noexcept {
    if constexpr (!memo_by_source<L, Key>) {
      p = key.data;
      n = key.size;
    }
    if (n > ShortBytes::most) {
      reading.long_memo.insert(LongMemo::probe_of(p, n), code);
    } else {
      reading.memo.insert(ShortMemo::probe_of(p, n), code);
    }
  }

  // The bytes the memo knows item i by: false with the failure recorded when
  // the item is missing or its buffers lie. An item known by its bytes as
  // read is made a label only on a miss, which key_from then checks.
  template <Chunk::Layout L, bool sure>
  [[gnu::always_inline]] static bool memo_bytes(Reading& reading, const Chunk& c, int64_t i, const char*& p,
                                                size_t& n) {
    using namespace column_detail;
    if constexpr (memo_by_source<L, Key>) {
      return source_in<L, sure, Key>(c, i, reading.null_item, p, n, reading.failure);
    } else {
      Key key;
      if (!key_in<L, sure>(c, i, reading.null_item, reading.scratch[0], key, reading.failure)) return false;
      p = key.data;
      n = key.size;
      return true;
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
  class Lookahead {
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
    bool take(int64_t i, Key& key, uint32_t& hash) const noexcept {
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
    uint32_t hashes_[ring];
    Code guesses_[ring];
    bool read_[ring];
    int64_t slots_to_, stores_to_, labels_to_;  // where each stage has reached
    int64_t stop_;
  };

  // Fills `block` with the labels of items first .. first+m-1 (m <=
  // block_items), hashed, up to the first that is none: as `ahead` read
  // them (null: nothing was loaded ahead), else by read(i, key, scratch) ->
  // bool, which records why an item is none.
  template <class Read>
  static void fill_block(Reading& reading, Block& block, const Lookahead* ahead, int64_t first, size_t m,
                         Read&& read) {
    for (; block.count < m; ++block.count) {
      const int64_t i = first + static_cast<int64_t>(block.count);
      Key& key = block.keys[block.count];
      if (ahead != nullptr && ahead->take(i, key, block.hashes[block.count])) continue;
      if (!read(i, key, reading.scratch[block.count])) break;
      block.hashes[block.count] = Store::hash(key);  // none ahead, or read ahead of nothing
    }
  }

  // walk_labels over the same items while the vocabulary outgrows the
  // caches: a block at a time, loading ahead of each block what its lookups
  // will read. An item read ahead as none is read again, with its failure
  // recorded; a null the rules take ends a block early: the next starts
  // after it.
  template <Chunk::Layout L, bool sure, class Visit, class Missing>
  static bool block_range(const Labels& labels, Reading& reading, const Chunk& c, Place& place, int64_t stop,
                          size_t& index, Visit& visit, Missing& missing) {
    Lookahead ahead(place.item, stop);
    Failure unused;  // the block reads such an item again, and records why
    for (int64_t b = place.item; b < stop;) {
      const auto m = static_cast<size_t>(std::min(static_cast<int64_t>(block_items), stop - b));
      ahead.advance(labels, b + static_cast<int64_t>(m), [&](int64_t i, Key& key, TextScratch& scratch) {
        if constexpr (sure) {
          return !c.is_null(i) && column_detail::sure_key_in<L>(c, i, key);
        } else {
          return column_detail::key_in<L>(c, i, reading.null_item, scratch, key, unused);
        }
      });
      Block block;
      fill_block(reading, block, &ahead, b, m, [&](int64_t i, Key& key, TextScratch& scratch) {
        return column_detail::key_in<L, sure>(c, i, reading.null_item, scratch, key, reading.failure);
      });
      const size_t j = block.count;
      for (size_t k = 0; k < block.count; ++k) {
        Code code = CodeIndex::none;
        if (!visit(Place{place.chunk, b + static_cast<int64_t>(k)}, index + k, block.keys[k], block.hashes[k], code)) {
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

  static bool encode_plain(Self* self, Reading& reading, Place& place, size_t end, size_t* codes, size_t& out) {
    const Labels& labels = self->_labels;
    const Chunk* chunks = reading.column.chunks().data();
    bool ok = true;
    unlocked(self, [&]() noexcept {
      const ReadRules* rules = &reading.rules;
      ok = walk_labels(
          labels, reading, chunks, end, place, out,
          [codes, rules](size_t i, Code code) {
            if (code == ShortMemo::unknown) [[unlikely]] {
              rules->coded_unknown(codes[i]);
            } else {
              codes[i] = code;
            }
          },
          [&](Place, size_t i, const Key& key, uint32_t hash, Code& code) {
            code = labels.find(key, hash);
            if (code != CodeIndex::none) {
              codes[i] = code;
              return true;
            }
            // Given its code: the memo keeps that too, for the rest of the call.
            if (!column_detail::checked(key, reading.failure) || !unknown_code(reading, codes[i])) return false;
            code = ShortMemo::unknown;
            return true;
          },
          [&](size_t i) {
            reading.rules.coded_missing(codes[i]);
            return true;
          });
    });
    if (!ok) raise(reading.failure);
    return ok;
  }

  // Learns a section. Where most items are known, they are looked up without
  // the lock and only the misses learnt with it, in order; where most were
  // new in the last section, this one is learnt with the lock held, as a
  // lookup pass would find little.
  static bool learn_plain(Self* self, Reading& reading, Place& place, size_t end, size_t& index) {
    Labels& labels = self->_labels;
    const Chunk* chunks = reading.column.chunks().data();
    const Place start = place;
    const auto known = [](size_t, Code) {};
    const auto missing = [&](size_t i) { return reading.missing.note(reading.rules, static_cast<int64_t>(i)); };
    bool ok = true;
    size_t learnt = 0;  // the section's items learnt with the lock held
    if (reading.direct) {
      self->gate.wait_for_readers();
      const size_t before = labels.size();
      const bool done = guarded([&] {
        ok = walk_labels(labels, reading, chunks, end, place, index, known,
                         [&](Place, size_t, const Key& key, uint32_t hash, Code& code) {
                           code = learn_key(labels, key, hash, reading.failure);
                           return code != CodeIndex::none;
                         },
                         missing);
      });
      if (!done) return false;
      learnt = labels.size() - before;
    } else {
      if (!reading.misses && !guarded([&] { reading.misses = std::make_unique_for_overwrite<Miss[]>(section_items); })) {
        return false;
      }
      unlocked(self, [&]() noexcept {
        ok = walk_labels(labels, reading, chunks, end, place, index, known,
                         [&](Place at, size_t, const Key& key, uint32_t hash, Code& code) {
                           code = labels.find(key, hash);
                           if (code == CodeIndex::none) reading.misses[learnt++] = Miss{at, hash};
                           return true;
                         },
                         missing);
      });
      self->gate.wait_for_readers();
      if (!learn_misses(labels, reading, chunks, learnt)) return false;
    }
    reading.direct = 2 * learnt > static_cast<size_t>(items_between(chunks, start, place));
    reading.section = std::min(2 * reading.section, section_items);
    if (ok || reading.missing.stopped) return true;
    raise(reading.failure);
    return false;
  }

  // Learns the first `count` misses, in order: a label new to the
  // vocabulary gets the next code, a later miss of it finds that code. Each
  // is read again, with checks: a thread may have changed the producer's
  // buffers while the lock was given up (the Arrow interface forbids it),
  // and an item that no longer reads as a label is refused.
  static bool learn_misses(Labels& labels, Reading& reading, const Chunk* chunks, size_t count) {
    bool refused = false;
    const bool ok = guarded([&] {
      constexpr size_t ahead = 8;
      const bool prefetch = labels.index.wants_prefetch();
      for (size_t k = 0; k < count; ++k) {
        if (prefetch && k + ahead < count) labels.index.prefetch(reading.misses[k + ahead].hash);
        const Miss& miss = reading.misses[k];
        const Chunk& c = chunks[miss.place.chunk];
        // Hashed again: the item read now may differ from the one looked up.
        // A later section finds a new label in the memo; a later miss of it
        // here was new only once.
        const bool read = column_detail::with_layout(c, [&](auto layout) {
          using namespace column_detail;
          const char* p = nullptr;
          size_t n = 0;
          Key key;
          if (!source_in<layout(), false, Key>(c, miss.place.item, reading.null_item, p, n, reading.failure) ||
              !key_from<layout(), false>(c, p, n, reading.scratch[0], key, reading.failure)) {
            return false;
          }
          const size_t known = labels.size();
          const Code code = learn_key(labels, key, Store::hash(key), reading.failure);
          if (code == CodeIndex::none) return false;
          if (labels.size() > known && !labels.index.wants_prefetch()) remember<layout()>(reading, p, n, key, code);
          return true;
        });
        if (!read) {
          refused = true;
          return;
        }
      }
    });
    if (ok && refused) raise(reading.failure);
    return ok && !refused;
  }

  static int64_t items_between(const Chunk* chunks, Place from, Place to) {
    int64_t count = to.item - from.item;
    for (size_t j = from.chunk; j < to.chunk; ++j) count += chunks[j].length;
    return count;
  }

  // -- objects ----------------------------------------------------------------

  // The object path's steps, a span of items at a time, with the lock held.
  static bool read_objects(Self* self, Reading& reading, const Chunk& c, size_t* codes, int64_t base) {
    if (!guarded([&] { reading.objects.resize(span_items); })) return false;
    for (int64_t s = 0; s < c.length; s += static_cast<int64_t>(span_items)) {
      if (s > 0 && PyErr_CheckSignals() < 0) return false;
      const auto n = static_cast<size_t>(std::min(static_cast<int64_t>(span_items), c.length - s));
      PyObject* const* items = objects_at(c, s, n, reading.objects);
      if (codes == nullptr) {
        self->gate.wait_for_readers();
        if (!Objects::learn_span(self, items, n, reading.scratch, reading.rules, reading.missing, base + s)) {
          return false;
        }
        if (reading.missing.stopped) return true;
      } else if (!Objects::encode_span(self, items, n, reading.scratch, codes + s, reading.rules)) {
        return false;
      }
    }
    return true;
  }

  // Items [s, s + n) of an object chunk: read in place when they are
  // aligned, contiguous and none is a null pointer (the lock is held and no
  // Python code runs while they are read); else copied to `copy`, a null
  // pointer as None.
  static PyObject* const* objects_at(const Chunk& c, int64_t s, size_t n, std::vector<PyObject*>& copy) noexcept {
    const char* at = c.values + s * c.stride;
    if (c.stride == sizeof(PyObject*) && reinterpret_cast<uintptr_t>(at) % alignof(PyObject*) == 0) {
      const auto* items = reinterpret_cast<PyObject* const*>(at);
      bool null = false;
      for (size_t k = 0; k < n; ++k) null |= items[k] == nullptr;
      if (!null) return items;
    }
    for (size_t k = 0; k < n; ++k) copy[k] = column_detail::object_at(c, s + static_cast<int64_t>(k));
    return copy.data();
  }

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
  // the missing code, or is counted when learning (item i at position
  // base + i). Returns e; the first item that is missing, has a bad index,
  // or whose entry is unknown or no label (failure recorded); or the
  // missing item learning stops at.
  template <class Index>
  static int64_t map_indices(Reading& reading, const Chunk& c, int64_t s, int64_t e, size_t* codes,
                             int64_t base) noexcept {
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
        if (codes != nullptr) {
          rules.coded_missing(codes[i]);
          continue;
        }
        if (reading.missing.note(rules, base + i)) continue;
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
  // only a missing item or a bad index can stop them. Runs of items are
  // checked without a branch per item, which the compiler turns into vector
  // code; the run with such an item goes to map_indices to find it.
  template <class Index>
  static int64_t check_indices(Reading& reading, const Chunk& c, int64_t s, int64_t e) noexcept {
    constexpr int64_t run_items = 256;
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
    for (int64_t r = s; r < e; r += run_items) {
      const int64_t stop = std::min(e, r + run_items);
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
      if (bad != 0) return map_indices<Index>(reading, c, r, e, nullptr, 0);
    }
    return e;
  }

  // Runs pass(s, e) -> stop without the lock over items [from, c.length) in
  // sections, until a pass stops early. False with an exception set when a
  // signal handler fails; `stop` is where the last pass stopped.
  template <class Pass>
  static bool index_sections(Self* self, const Chunk& c, int64_t from, int64_t& stop, Pass&& pass) {
    stop = from;
    for (int64_t s = from; s < c.length;) {
      if (s > from && PyErr_CheckSignals() < 0) return false;
      const int64_t e = std::min(c.length, s + index_section_items);
      unlocked(self, [&]() noexcept { stop = pass(s, e); });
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
    Lookahead ahead(static_cast<int64_t>(from), static_cast<int64_t>(reading.used_count));
    for (size_t b = from; b < reading.used_count;) {
      const size_t m = std::min(block_items, reading.used_count - b);
      const auto read = [&](int64_t q, Key& key, TextScratch& scratch) {
        return entry_key(reading, c, used[q], scratch, key);
      };
      if (prefetch) ahead.advance(labels, static_cast<int64_t>(b + m), read);
      Block block;
      fill_block(reading, block, prefetch ? &ahead : nullptr, static_cast<int64_t>(b), m, read);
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
  static bool read_dictionary(Self* self, Reading& reading, const Chunk& c, size_t* codes, int64_t base) {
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
      return index_sections(self, c, 0, stop,
                            [&](int64_t s, int64_t e) { return first_uses<Index>(reading, c, s, e, failed, halted); });
    });
    if (!scanned) return false;
    if (codes == nullptr && self->_labels.empty()) {
      // Learning into an empty vocabulary: every lookup would miss.
    } else if (c.native_entries) {
      if (codes != nullptr) in_memory_order(reading, from);
      unlocked(self, [&]() noexcept { look_up_entries(self->_labels, reading, c, from); });
    } else {
      look_up_entries(self->_labels, reading, c, from);
    }
    // Learning under rules that take missing items counts them all.
    const bool counting = codes == nullptr && reading.rules.missing != nullptr;
    if (codes == nullptr) {
      if (!learn_entries(self, reading, c, from, halted)) return false;
      if (failed && !halted) {
        raise(reading.failure);
        return false;
      }
      if (stop == c.length && !counting) return true;
    }
    // Encoding every item, counting the missing ones, or checking the items
    // after the last first use.
    const bool checking = codes == nullptr && !counting;
    const bool checked = with_index_type(c, [&](auto index) {
      using Index = decltype(index);
      return index_sections(self, c, checking ? stop : 0, stop, [&](int64_t s, int64_t e) {
        return checking ? check_indices<Index>(reading, c, s, e) : map_indices<Index>(reading, c, s, e, codes, base);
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
    self->gate.wait_for_readers();
    Labels& labels = self->_labels;
    size_t stopped = reading.used_count;
    Lookahead ahead(static_cast<int64_t>(from), static_cast<int64_t>(reading.used_count));
    const auto to_learn = [&](int64_t q, Key& key, TextScratch& scratch) {
      const uint64_t k = reading.used[q];
      const uint64_t entry = reading.entries[k];
      return (entry == entry_unknown || entry == entry_pending) && entry_key(reading, c, k, scratch, key);
    };
    const bool learnt = guarded([&] {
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
    });
    if (!learnt) return false;
    if (stopped == reading.used_count) return true;
    if (reading.entries[reading.used[stopped]] == entry_missing) {
      halted = true;  // where: the count of missing items finds it
      return true;
    }
    entry_failure(reading, c, reading.used[stopped]);
    raise(reading.failure);
    return false;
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
