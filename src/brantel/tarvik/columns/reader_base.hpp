// ReadBase, the base the plain-chunk, dictionary and parallel readers share:
// what a column read keeps while it runs (Reading), where it stands (Place),
// and the steps those readers have in common.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "columns/column.hpp"
#include "columns/memo.hpp"
#include "encoder.hpp"
#include "lookup.hpp"
#include "rules.hpp"
#include "text.hpp"
#include "without_gil.hpp"

namespace tarvik {

template <class T>
struct ReadBase {
  using Self = Encoder<T>;
  using Labels = typename T::Labels;
  using Key = typename T::Key;
  using Store = decltype(Labels::store);
  using Block = tarvik::Block<Key>;

  static constexpr LabelKind kind = std::is_same_v<Key, Text> ? LabelKind::text : LabelKind::bytes;
  // Items read per section: a plain chunk's items are read a section at a
  // time without the interpreter lock, inside the gate; between sections
  // the gate is left, the lock taken back and signals checked.
  static constexpr int64_t section_items = int64_t{1} << 16;

  // Item `item` of chunk `chunk` of a chunk array.
  struct Place {
    size_t chunk;
    int64_t item;
  };

  // What one call keeps while it reads a column; allocated once.
  struct Reading {
    Reading(const Column& column, PyObject* null_item, const ReadRules& rules) noexcept
        : column(column), null_item(null_item), rules(rules) {}
    const Column& column;
    PyObject* null_item;  // what a missing item is refused as (borrowed)
    const ReadRules& rules;
    MissingCount missing;  // what learning met, under rules with `missing` set
    Failure failure;
    TextScratch scratch[block_items];
    std::unique_ptr<int64_t[]> offsets;  // a section's offsets, copied to be vetted (section_items + 1)
    std::vector<uint64_t> entries;  // per dictionary entry: a code or a column_detail::entry_* mark
    std::vector<uint64_t> used;     // the entries used, in order of first use
    size_t used_count = 0;
    std::vector<PyObject*> objects;
    const Chunk* dictionary = nullptr;  // the chunk whose entries `entries` describes
    Memos memos;
    // An item the memo may keep, copied once when the memo misses it: what
    // it is looked up, learnt, remembered (and refused) as.
    char item_copy[WideWords::most];
    int64_t long_items = 0;   // items the memo looked up among labels of 17 to 32 bytes
    bool mostly_long = false;  // most of the last section the memo read were such
    int memo_rests = 0;       // sections to read in blocks before the memo is tried again
  };


  // The column's missing value, unless it is a label itself: then None.
  static PyObject* null_item(const Column& column) {
    Key key;
    TextScratch scratch;
    const bool label = T::key_of(column.null_value(), key, scratch);
    return label || PyUnicode_Check(column.null_value()) ? Py_None : column.null_value();
  }

  // Learns `key`, hashed as `hash` (`copied`: from a copy no thread writes,
  // in one probe): its code, or none with the failure recorded when it is
  // no label (raw text that is not UTF-8).
  static Code learn_key(Labels& labels, const Key& key, Hash hash, bool copied, Failure& failure) {
    const Code code = copied ? labels.learn_copy(key, hash) : labels.learn(key, hash);
    if constexpr (std::is_same_v<Key, Text>) {
      if (code == CodeIndex::none) failure.utf8(key.data, key.size);
    }
    return code;
  }

  // Lock held: sets the Python exception for the recorded failure.
  static void raise(const Failure& failure) { tarvik::raise<T>(failure); }

  // Runs `work` (native, noexcept) without the interpreter lock, as the
  // gate's writer or as one of its readers.
  template <class Work>
  static void unlocked(Self* self, bool exclusive, Work&& work) {
    without_gil([&]() noexcept {
      if (exclusive) {
        Gate::Exclusive writing(self->gate, Gate::Lock::released);
        work();
      } else {
        Gate::Shared reading(self->gate, Gate::Lock::released);
        work();
      }
    });
  }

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
};

}  // namespace tarvik
