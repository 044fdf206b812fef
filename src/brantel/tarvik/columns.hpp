// Native readers of columnar inputs: Arrow arrays and streams (the PyCapsule
// interface of the Arrow C data interface), NumPy arrays of dtype U, S and O
// (the buffer protocol), and pandas Series/Index (Arrow-backed strings, object
// columns, Categorical).
//
// open_column() recognises an input and binds its buffers, holding every
// object and Arrow structure they live in until the Column is destroyed.
// read_column() then hands each item, in order, to a sink: a label read from
// a buffer as a native view, an item of an object column, or a null. No
// Python object is made per item.
//
// A sink is any struct with
//   using View = TextView or BytesView
//   bool label(const View& label, size_t& code)  a label read from a buffer
//   bool object(PyObject* item, size_t& code)    an item of an object column
//                                                (lock held; borrowed)
//   bool null(size_t& code)                      a missing item
//   void put(size_t code)                        the item's code, once per item
//   bool keeps_codes()                           false when put() discards them
// A false return stops the read; the sink has recorded why in the Failure.
// `code` is the item's code; a sink that keeps no codes (learning) sets any
// value other than `unresolved`. A dictionary entry is given to label() or
// object() once, at its first use; later uses only see put(), and for a sink
// that keeps no codes, once every entry is resolved, only the nulls remain
// to be found.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarvik {

enum class LabelKind { text, bytes };

// Text in canonical CPython form: the narrowest PEP 393 kind (1, 2 or 4
// bytes per code point) that holds its characters, `length` code points at
// `data`. Valid until the next item is read.
struct TextView {
  int kind;
  const void* data;
  Py_ssize_t length;
};

// A byte string, valid while the column is held.
using BytesView = std::string_view;

inline constexpr size_t unresolved = SIZE_MAX;

// Why a read stopped, recorded where the interpreter lock may not be held and
// raised once it is.
class Failure {
 public:
  enum class Kind { none, pending, memory, message, utf8, null };

  // A Python exception is already set (the lock was held).
  void pending() noexcept { kind_ = Kind::pending; }
  void memory() noexcept { kind_ = Kind::memory; }
  // A missing item where a label is needed: the encoder raises the error
  // that its object path gives for the column's null value.
  void null() noexcept { kind_ = Kind::null; }
  // `data` (size bytes) is not valid UTF-8: raised as decoding it raises.
  void utf8(const char* data, size_t size) noexcept {
    kind_ = Kind::utf8;
    data_ = data;
    size_ = size;
  }
  // An exception of `type` (a static exception type) with a formatted text.
  void message(PyObject* type, const char* format, ...) noexcept __attribute__((format(printf, 3, 4)));

  Kind kind() const noexcept { return kind_; }
  // Lock held: sets the Python exception for any kind but null.
  void raise() const noexcept;

 private:
  Kind kind_ = Kind::none;
  PyObject* type_ = nullptr;
  const char* data_ = nullptr;
  size_t size_ = 0;
  char text_[200] = {};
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

  bool is_null(int64_t i) const noexcept {
    if (validity == nullptr) return false;
    const uint64_t bit = static_cast<uint64_t>(offset + i);
    return ((validity[bit >> 3] >> (bit & 7)) & 1) == 0;
  }
};

enum class Opened { objects, column, failed };

// A columnar input, bound. Not copyable; destroyed with the lock held.
class Column {
 public:
  Column() noexcept;
  ~Column();
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;

  LabelKind kind() const noexcept { return kind_; }
  const std::vector<Chunk>& chunks() const noexcept { return chunks_; }
  Py_ssize_t length() const noexcept { return length_; }
  // Every item is read from native memory (no object column anywhere): a
  // read may then run without the interpreter lock.
  bool native() const noexcept { return native_; }
  // What the input's own iteration yields for a missing item (borrowed).
  PyObject* null_value() const noexcept { return null_value_; }

  struct Holdings;  // what keeps the buffers alive

 private:
  friend struct ColumnBuilder;
  friend Opened open_column(PyObject* seq, LabelKind kind, Column& column) noexcept;
  LabelKind kind_ = LabelKind::text;
  std::vector<Chunk> chunks_;
  Py_ssize_t length_ = 0;
  bool native_ = true;
  PyObject* null_value_ = nullptr;
  std::unique_ptr<Holdings> holdings_;
};

// Lock held. Binds `seq` when it offers its `kind` labels as buffers: column;
// objects when it does not (walk it as objects); failed with an exception set
// when the input or its producer is broken. May run Python code.
Opened open_column(PyObject* seq, LabelKind kind, Column& column) noexcept;

// Grows once to the longest label; no allocation per item.
class TextScratch {
 public:
  // Room for `bytes` bytes, aligned for UCS-4, or null when out of memory.
  unsigned char* reserve(size_t bytes) noexcept;

 private:
  std::vector<uint32_t> units_;
};

// UTF-8 -> canonical text. False with the failure recorded.
bool text_from_utf8(const char* data, size_t size, TextScratch& scratch, TextView& view, Failure& failure) noexcept;
// UCS-4 (`count` code points, NumPy's trailing NULs included) -> canonical
// text. False with the failure recorded.
bool text_from_ucs4(const char* data, size_t count, bool swapped, TextScratch& scratch, TextView& view,
                    Failure& failure) noexcept;

namespace column_detail {

template <class Int>
inline Int load(const char* p) noexcept {
  Int value;
  std::memcpy(&value, p, sizeof value);  // producers' buffers need not be aligned
  return value;
}

// The bytes of item i of a plain (non-object, non-dictionary) chunk, not
// null. False with the failure recorded when the producer's buffers lie.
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

// Item i (not null) of a plain chunk as a label view.
template <class View>
inline bool label_at(const Chunk& c, int64_t i, TextScratch& scratch, View& label, Failure& failure) noexcept {
  const char* p = nullptr;
  size_t n = 0;
  switch (c.layout) {
    case Chunk::Layout::offsets32:
      if (!offsets_item<int32_t>(c, i, p, n, failure)) return false;
      break;
    case Chunk::Layout::offsets64:
      if (!offsets_item<int64_t>(c, i, p, n, failure)) return false;
      break;
    case Chunk::Layout::views:
      if (!view_item(c, i, p, n, failure)) return false;
      break;
    default:  // fixed
      p = c.values + i * c.stride;
      n = static_cast<size_t>(c.itemsize);
      if constexpr (std::is_same_v<View, TextView>) {
        return text_from_ucs4(p, n / 4, c.swapped, scratch, label, failure);
      } else {
        while (n > 0 && p[n - 1] == '\0') --n;  // NumPy's element: trailing NULs stripped
      }
      break;
  }
  if constexpr (std::is_same_v<View, TextView>) {
    return text_from_utf8(p, n, scratch, label, failure);
  } else {
    label = BytesView(p, n);
    return true;
  }
}

inline PyObject* object_at(const Chunk& c, int64_t i) noexcept {
  PyObject* item = load<PyObject*>(c.values + i * c.stride);
  return item != nullptr ? item : Py_None;
}

// One item of a non-dictionary chunk: its code through the sink.
template <class Sink>
inline bool resolve(const Chunk& c, int64_t i, Sink& sink, TextScratch& scratch, size_t& code,
                    Failure& failure) noexcept {
  if (c.layout == Chunk::Layout::objects) return sink.object(object_at(c, i), code);
  if (c.is_null(i)) return sink.null(code);
  typename Sink::View label;
  return label_at(c, i, scratch, label, failure) && sink.label(label, code);
}

template <class Sink>
bool read_plain(const Chunk& c, Sink& sink, TextScratch& scratch, Failure& failure) noexcept {
  for (int64_t i = 0; i < c.length; ++i) {
    size_t code = 0;
    if (!resolve(c, i, sink, scratch, code, failure)) return false;
    sink.put(code);
  }
  return true;
}

// Entry k of a dictionary: its code through the sink, once.
template <class Sink>
bool resolve_entry(const Chunk& c, int64_t k, Sink& sink, TextScratch& scratch, size_t& code,
                   Failure& failure) noexcept {
  for (size_t j = 0; j < c.entry_chunks; ++j) {
    const Chunk& part = c.entries[j];
    if (k < part.length) return resolve(part, k, sink, scratch, code, failure);
    k -= part.length;
  }
  return false;  // unreachable: indices are checked against entry_count
}

template <class Index>
inline bool index_missing(const Chunk& c, int64_t i, Index index) noexcept {
  if constexpr (std::is_signed_v<Index>) {
    if (c.negative_null && index < 0) return true;
  }
  return c.is_null(i);
}

inline bool bad_index(const Chunk& c, int64_t i, int64_t index, Failure& failure) noexcept {
  failure.message(PyExc_ValueError, "invalid dictionary index %lld at item %lld (%lld entries)",
                  static_cast<long long>(index), static_cast<long long>(i), static_cast<long long>(c.entry_count));
  return false;
}

// `resolved` counts the entries whose code is known.
template <class Index, class Sink>
bool read_indices(const Chunk& c, Sink& sink, TextScratch& scratch, std::vector<size_t>& codes, size_t& resolved,
                  Failure& failure) noexcept {
  const uint64_t count = static_cast<uint64_t>(c.entry_count);
  const char* at = c.values + c.offset * c.stride;
  int64_t i = 0;
  for (; i < c.length && (sink.keeps_codes() || resolved < count); ++i, at += c.stride) {
    size_t code = 0;
    const Index index = load<Index>(at);
    if (index_missing(c, i, index)) {
      if (!sink.null(code)) return false;
    } else if (static_cast<uint64_t>(index) >= count) {
      return bad_index(c, i, static_cast<int64_t>(index), failure);
    } else {
      code = codes[static_cast<size_t>(index)];
      if (code == unresolved) {
        if (!resolve_entry(c, static_cast<int64_t>(index), sink, scratch, code, failure)) return false;
        codes[static_cast<size_t>(index)] = code;
        ++resolved;
      }
    }
    sink.put(code);
  }
  // Every entry is known and no code is kept: only nulls and bad indices are left to find.
  for (; i < c.length; ++i, at += c.stride) {
    const Index index = load<Index>(at);
    size_t code = 0;
    if (index_missing(c, i, index)) {
      if (!sink.null(code)) return false;
      sink.put(code);
    } else if (static_cast<uint64_t>(index) >= count) {
      return bad_index(c, i, static_cast<int64_t>(index), failure);
    }
  }
  return true;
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

template <class Sink>
bool read_dictionary(const Chunk& c, const Chunk* previous, Sink& sink, TextScratch& scratch,
                     std::vector<size_t>& codes, size_t& resolved, Failure& failure) noexcept {
  // Entries already resolved stay valid while the next chunk shares them.
  if (previous == nullptr || !same_entries(*previous, c)) {
    try {
      codes.assign(static_cast<size_t>(c.entry_count), unresolved);
    } catch (...) {
      failure.memory();
      return false;
    }
    resolved = 0;
  }
  switch (c.index_width * 2 + c.index_signed) {
    case 2: return read_indices<uint8_t>(c, sink, scratch, codes, resolved, failure);
    case 3: return read_indices<int8_t>(c, sink, scratch, codes, resolved, failure);
    case 4: return read_indices<uint16_t>(c, sink, scratch, codes, resolved, failure);
    case 5: return read_indices<int16_t>(c, sink, scratch, codes, resolved, failure);
    case 8: return read_indices<uint32_t>(c, sink, scratch, codes, resolved, failure);
    case 9: return read_indices<int32_t>(c, sink, scratch, codes, resolved, failure);
    case 16: return read_indices<uint64_t>(c, sink, scratch, codes, resolved, failure);
    default: return read_indices<int64_t>(c, sink, scratch, codes, resolved, failure);
  }
}

}  // namespace column_detail

// Hands every item of `column` to `sink`, in order. Touches no Python object
// unless the column has object items (then the lock must be held). False with
// the failure recorded.
template <class Sink>
bool read_column(const Column& column, Sink& sink, Failure& failure) noexcept {
  using namespace column_detail;
  TextScratch scratch;
  std::vector<size_t> codes;  // per dictionary entry: its code, or unresolved
  size_t resolved = 0;
  const Chunk* previous = nullptr;
  for (const Chunk& chunk : column.chunks()) {
    if (chunk.layout == Chunk::Layout::dictionary) {
      if (!read_dictionary(chunk, previous, sink, scratch, codes, resolved, failure)) return false;
      previous = &chunk;
    } else if (!read_plain(chunk, sink, scratch, failure)) {
      return false;
    }
  }
  return true;
}

}  // namespace tarvik
