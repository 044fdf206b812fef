// The column readers: learning and encoding an input that holds its labels
// in buffers, read straight from them (text as the bytes of its UTF-8,
// bytes as they are), with no Python object made per item. Anything else is
// passed to the object path. Lookups run without the interpreter lock,
// registered at the encoder's gate; labels are learnt with the lock held,
// in order of first sight.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "columns/column.hpp"
#include "columns/dictionary_reader.hpp"
#include "columns/items.hpp"
#include "columns/parallel_reader.hpp"
#include "columns/plain_reader.hpp"
#include "columns/reader_base.hpp"
#include "objects.hpp"
#include "result_array.hpp"

namespace tarvik {

template <class T>
struct ColumnReader : ReadBase<T> {
  using Base = ReadBase<T>;
  using typename Base::Self;
  using typename Base::Place;
  using typename Base::Reading;
  using Base::kind;
  using Base::null_item;
  using Objects = ObjectPath<T>;
  using Plain = PlainReader<T>;
  using Dictionary = DictionaryReader<T>;
  using Parallel = ParallelReader<T>;

  // Learns `seq` under `rules`: read from its buffers when it holds its
  // labels in them, else on the object path. False with an exception set.
  // A column of plain chunks is read on up to `threads` threads.
  static bool learn_column(Self* self, PyObject* seq, const ReadRules& rules, MissingCount& missing,
                           size_t threads = 1) {
    Column column;
    switch (open_column(seq, kind, column)) {
      case Opened::failed: return false;
      case Opened::objects: return Objects::learn_objects(self, seq, rules, missing);
      case Opened::column: break;
    }
    Reading reading{column, null_item(column), rules};
    const bool ok = read(self, reading, nullptr, threads, Learn{});
    missing = reading.missing;
    return ok;
  }

  // The codes of `seq` under `rules`, new_array(length, array) making the
  // result: read from its buffers when it holds its labels in them, else on
  // the object path. Under Learn, the items are learnt as they are read (in
  // one pass, the codes that learning them and then encoding them would
  // give), and `missing` says what learning met. Null with an exception set.
  template <class Action>
  static PyObject* encode_column(Self* self, PyObject* seq, const ReadRules& rules,
                                 size_t* (*new_array)(Py_ssize_t, OwnedRef&), Action action, MissingCount& missing,
                                 size_t threads = 1) {
    Column column;
    switch (open_column(seq, kind, column)) {
      case Opened::failed: return nullptr;
      case Opened::objects: return Objects::encode_objects(self, seq, rules, new_array, action, missing);
      case Opened::column: break;
    }
    OwnedRef array;
    size_t* codes = new_array(column.length(), array);
    if (!array) return nullptr;
    Reading reading{column, null_item(column), rules};
    if (column.length() > 0 && !read(self, reading, codes, threads, action)) return nullptr;
    missing = reading.missing;
    if (reading.missing.stopped) {  // no codes past where learning ended: none are left unset
      std::fill(codes + reading.missing.first, codes + column.length(), size_t{0});
    }
    return hand_over(array.get());
  }

 private:
  // Reads every item in order under Action: learns (Learn), encodes into
  // codes[0 ..) (codes given), or both, up to where the rules stop learning.
  // False with an exception set; labels learnt before a failing item stay.
  template <class Action>
  static bool read(Self* self, Reading& reading, size_t* codes, size_t threads, Action action) {
    if (threads > 1) {
      threads = Parallel::threads_for(reading.column, threads);
      if (threads > 1) return Parallel::read(self, reading, codes, threads, action);
    }
    const std::vector<Chunk>& chunks = reading.column.chunks();
    size_t out = 0;  // where the next item's code goes
    for (size_t j = 0; j < chunks.size();) {
      const Chunk& chunk = chunks[j];
      if (!chunk.plain()) {
        size_t* at = codes == nullptr ? nullptr : codes + out;
        const auto base = static_cast<int64_t>(out);
        const bool ok = chunk.layout == Chunk::Layout::dictionary
                            ? Dictionary::read_dictionary(self, reading, chunk, at, base, action)
                            : read_objects(self, reading, chunk, at, base, action);
        if (!ok) return false;
        if (reading.missing.stopped) return true;
        out += static_cast<size_t>(chunk.length);
        ++j;
        continue;
      }
      // Plain chunks one after another, read in sections.
      size_t end = j;
      while (end < chunks.size() && chunks[end].plain()) ++end;
      for (Place place{j, 0}; place.chunk < end;) {
        if ((place.chunk != j || place.item != 0) && PyErr_CheckSignals() < 0) return false;
        if (!Plain::read_plain(self, reading, place, end, codes, out, action)) return false;
        if (reading.missing.stopped) return true;
      }
      j = end;
    }
    return true;
  }

  // -- objects ----------------------------------------------------------------

  // The object path's steps, a span of items at a time, with the lock held.
  template <class Action>
  static bool read_objects(Self* self, Reading& reading, const Chunk& c, size_t* codes, int64_t base, Action action) {
    if (!guarded([&] { reading.objects.resize(span_items); })) return false;
    RecallMode mode;
    for (int64_t s = 0; s < c.length; s += static_cast<int64_t>(span_items)) {
      if (s > 0 && PyErr_CheckSignals() < 0) return false;
      const auto n = static_cast<size_t>(std::min(static_cast<int64_t>(span_items), c.length - s));
      PyObject* const* items = objects_at(c, s, n, reading.objects);
      if (!Objects::read_span(self, items, n, reading.scratch, codes == nullptr ? nullptr : codes + s, reading.rules,
                              action, reading.missing, base + s, mode)) {
        return false;
      }
      if (reading.missing.stopped) return true;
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
};

}  // namespace tarvik
