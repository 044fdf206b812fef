// The vocabulary of StringLabelEncoder: the label objects themselves, one
// owned reference each, in code order, keyed by their characters.
//
// Equality and hash look only at a string's characters (its canonical
// PEP 393 form: kind, length, data), never at its type: a str subclass's
// __eq__ and __hash__ never run, so no Python code runs inside a probe. Every
// operation that creates or releases a reference needs the interpreter lock;
// find() and equal() read only characters of labels the store owns, so they
// may run without it while no call changes the vocabulary.
#pragma once

#include <Python.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "flat_table.hpp"

namespace tarvik {

// A label as looked up: a str, or characters read from a buffer (object null).
struct Text {
  PyObject* object;  // borrowed; null for characters from a buffer
  const void* data;
  Py_ssize_t length;
  int kind;  // 1, 2 or 4 bytes per character, the narrowest that holds them
};

// Callers guarantee a str (exact or subclass).
inline Text text_of(PyObject* str) noexcept {
  return Text{str, PyUnicode_DATA(str), PyUnicode_GET_LENGTH(str), static_cast<int>(PyUnicode_KIND(str))};
}

class StringStore {
 public:
  using Key = Text;

  StringStore() noexcept = default;
  StringStore(const StringStore&) = delete;
  StringStore& operator=(const StringStore&) = delete;
  StringStore(StringStore&&) noexcept = default;
  StringStore& operator=(StringStore&& other) noexcept {
    StringStore old(std::move(*this));
    objects_ = std::move(other.objects_);
    recent_ = std::move(other.recent_);
    recent_mask_ = other.recent_mask_;
    staging_ = std::move(other.staging_);
    return *this;
  }
  ~StringStore() {
    for (PyObject* object : objects_) Py_DECREF(object);
  }

  static uint32_t hash(const Text& text) noexcept {
    return hash_bytes(text.data, static_cast<size_t>(text.length) * static_cast<size_t>(text.kind));
  }

  size_t size() const noexcept { return objects_.size(); }
  size_t memory() const noexcept {
    return objects_.capacity() * sizeof(PyObject*) + (recent_ ? (recent_mask_ + 1) * sizeof(Code) : 0);
  }

  // The label of `code`, borrowed: the store keeps it while it lives.
  PyObject* object(Code code) const noexcept { return objects_[code]; }
  Text key(Code code) const noexcept { return text_of(objects_[code]); }

  bool equal(Code code, const Text& text) const noexcept {
    PyObject* label = objects_[code];
    if (label == text.object) return true;  // same object, same characters
    return static_cast<int>(PyUnicode_KIND(label)) == text.kind && PyUnicode_GET_LENGTH(label) == text.length &&
           same_bytes(PyUnicode_DATA(label), text.data, static_cast<size_t>(text.length) * static_cast<size_t>(text.kind));
  }

  // Stores the label: the object itself, or a new exact str made from the
  // characters. Interpreter lock held.
  void append(const Text& text) {
    if (copies(text)) {
      Staged(*this, text).keep();
      return;
    }
    make_room(objects_.size() + 1);
    objects_.push_back(Py_NewRef(text.object));
  }

  // Characters from a buffer are copied into a label of their own before
  // they are looked for again; a str object cannot change, and is kept.
  static bool copies(const Text& text) noexcept { return text.object == nullptr; }

  // A label being learnt from characters in a buffer: a new exact str made
  // from a private copy of them (the interpreter reads its source twice, to
  // size the string and to fill it). The store keeps it with the next code
  // when keep() is called, and drops it otherwise. Interpreter lock held.
  class Staged {
   public:
    Staged(StringStore& store, const Text& text) : store_(store) {  // throws; nothing changed then
      store.make_room(store.objects_.size() + 1);
      const size_t bytes = static_cast<size_t>(text.length) * static_cast<size_t>(text.kind);
      if (store.staging_.size() < bytes) store.staging_.resize(bytes);
      if (bytes > 0) std::memcpy(store.staging_.data(), text.data, bytes);
      made_ = PyUnicode_FromKindAndData(text.kind, store.staging_.data(), text.length);
      if (made_ == nullptr) throw std::bad_alloc();  // the pending MemoryError wins
      copy_ = text_of(made_);
    }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    ~Staged() { Py_XDECREF(made_); }
    const Text& key() const noexcept { return copy_; }
    Code keep() noexcept {
      store_.objects_.push_back(std::exchange(made_, nullptr));  // room made: no allocation
      return static_cast<Code>(store_.objects_.size() - 1);
    }

   private:
    StringStore& store_;
    PyObject* made_ = nullptr;
    Text copy_{};
  };

  // Puts label order[k] at position k, for a permutation of all codes.
  void reorder(const std::vector<Code>& order) {
    std::vector<PyObject*> objects(order.size());
    for (size_t k = 0; k < order.size(); ++k) objects[k] = objects_[order[k]];
    objects_.swap(objects);
    recent_.reset();
  }

  void reserve_like(const StringStore& other) { make_room(objects_.size() + other.objects_.size()); }

  void prefetch(Code code) const noexcept { __builtin_prefetch(&objects_[code]); }
  // The label itself: its object's header and a short label's characters.
  void prefetch_label(Code code) const noexcept {
    const char* object = reinterpret_cast<const char*>(objects_[code]);
    __builtin_prefetch(object);
    __builtin_prefetch(object + 48);
  }

  // The code of `item` when it is the very object stored for a label, from a
  // cache of recently used labels by address; none otherwise. No false
  // answer is possible: the answer is checked against the stored object,
  // which this store owns, so its address is nobody else's.
  Code recall(PyObject* item) const noexcept {
    if (!recent_) return CodeIndex::none;
    const Code code = recent_[slot_of(item)];
    return code < objects_.size() && objects_[code] == item ? code : CodeIndex::none;
  }

  // Remembers `text` for recall() when it is the object stored for `code`.
  // The cache grows with the vocabulary, up to a size that stays in the
  // processor's caches.
  void remember(const Text& text, Code code) noexcept {
    if (text.object == nullptr || objects_[code] != text.object) return;
    if (!recent_ || recent_mask_ + 1 < std::min(2 * objects_.size(), max_recent)) {
      const size_t slots = std::clamp(std::bit_ceil(2 * objects_.size()), min_recent, max_recent);
      Code* fresh = new (std::nothrow) Code[slots];
      if (fresh == nullptr) return;  // a cache only
      std::fill_n(fresh, slots, CodeIndex::none);
      recent_.reset(fresh);
      recent_mask_ = slots - 1;
    }
    recent_[slot_of(text.object)] = code;
  }

 private:
  static constexpr size_t min_recent = 1024;
  static constexpr size_t max_recent = size_t{1} << 17;

  size_t slot_of(PyObject* object) const noexcept {
    // Objects lie a few cache lines apart: spread their addresses.
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object));
    return static_cast<size_t>((address * 0x9e3779b97f4a7c15ull) >> 40) & recent_mask_;
  }

  // Geometric growth: reserve() alone would grow by one each time.
  void make_room(size_t wanted) {
    if (wanted <= objects_.capacity()) return;
    objects_.reserve(std::max(wanted, std::max<size_t>(16, objects_.capacity() * 2)));
  }

  std::vector<PyObject*> objects_;  // owned references, in code order
  std::unique_ptr<Code[]> recent_;  // codes by address of the stored object
  size_t recent_mask_ = 0;
  std::vector<unsigned char> staging_;  // a label's characters, copied before its str is made
};

using StringVocabulary = Vocabulary<StringStore>;

}  // namespace tarvik
