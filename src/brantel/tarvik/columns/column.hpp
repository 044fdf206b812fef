// A columnar input, bound: the chunks its items lie in (Chunk), one memory
// layout each, and what keeps their buffers alive (Column).
//
// open_column() recognises an input and binds its buffers (binding.cpp):
// Arrow arrays and streams (the PyCapsule interface of the Arrow C data
// interface), NumPy arrays of dtype U, S and O (the buffer protocol), and
// pandas Series/Index (Arrow-backed strings, object columns, Categorical).
// Everything a producer says is checked before or while it is read.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "failure.hpp"

namespace tarvik {

enum class LabelKind { text, bytes };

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

// What reads an input: its type, and a pandas column's dtype, tell.
enum class Source {
  objects,             // its own iteration
  numpy,               // a NumPy array's buffer (object arrays as their items)
  pandas_objects,      // a pandas object column's NumPy array
  pandas_categorical,  // a pandas column's codes and categories
  pandas_arrow,        // the Arrow array a pandas column holds
  categorical,         // a bare pandas Categorical
  arrow_array,         // a bare Arrow-backed pandas array
  arrow,               // an Arrow producer's export
  failed,              // an error is set
};

// Lock held. Which source reads `seq`, without reading it; failed with an
// exception set when its type or dtype cannot be asked.
Source column_source(PyObject* seq);
// The source's name, as brantel._kernels.source gives it.
const char* source_name(Source source) noexcept;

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

}  // namespace tarvik
