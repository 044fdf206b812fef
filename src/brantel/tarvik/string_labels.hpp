// The vocabulary of StringLabelEncoder: the labels' UTF-8 forms (text.hpp)
// in one arena in code order (label_arena.hpp), and the str object of each.
//
// A label learnt from a str keeps that object, one owned reference; a label
// learnt from a buffer gets its str when something first asks for it, and
// keeps it: the object handed out for a label is always the same one. The
// forms alone decide equality and hashing, so no Python code runs in a
// probe, and lookups, learning from buffers and the forms themselves need no
// interpreter lock. The objects (and the cache of recently used ones) are
// only made, read and released with the lock held.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cassert>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "flat_table.hpp"
#include "label_arena.hpp"
#include "text.hpp"

namespace tarvik {

class StringStore {
 public:
  using Key = Text;

  StringStore() noexcept = default;
  StringStore(const StringStore&) = delete;
  StringStore& operator=(const StringStore&) = delete;
  StringStore(StringStore&& other) noexcept { *this = std::move(other); }
  StringStore& operator=(StringStore&& other) noexcept {
    StringStore old;
    swap(old);        // released when `old` goes
    swap(other);
    return *this;
  }
  ~StringStore() {
    for (PyObject* object : objects_) Py_XDECREF(object);
  }

  static Hash hash(const Text& text) noexcept { return hash_bytes(text.data, text.size); }

  size_t size() const noexcept { return arena_.size(); }
  const LabelArena& arena() const noexcept { return arena_; }

  // The first code from `from` on whose form holds a lone surrogate (which
  // no UTF-8 text holds), or none.
  Code first_surrogate(Code from) const noexcept {
    for (size_t word = from / 64; word < surrogate_bits_.size(); ++word) {
      uint64_t bits = surrogate_bits_[word];
      if (word == from / 64) bits &= ~uint64_t{0} << (from % 64);
      if (bits != 0) return static_cast<Code>(word * 64 + static_cast<size_t>(std::countr_zero(bits)));
    }
    return CodeIndex::none;
  }

  // The stored label of `code`: its form, and its object if it has one yet.
  Text key(Code code) const noexcept {
    const std::string_view form = arena_.at(code);
    return Text{form.data(), form.size(), code < objects_.size() ? objects_[code] : nullptr,
                has_surrogate(code) ? Form::surrogate : Form::utf8};
  }

  // Raw bytes never equal a surrogate form: bytes that do are no UTF-8,
  // and the label they would find is a str's, not a column item's.
  // A label's own object is equal to it without reading its form.
  bool equal(Code code, const Text& text) const noexcept {
    if (text.object != nullptr && code < objects_.size() && objects_[code] == text.object) return true;
    const std::string_view form = arena_.at(code);
    return form.size() == text.size && same_bytes(form.data(), text.data, text.size) &&
           (text.form != Form::raw || !has_surrogate(code));
  }

  // Raw bytes lie in a buffer that a thread may write: a new label is
  // hashed again from its stored copy. A str's form cannot change.
  static bool volatile_source(const Text& text) noexcept { return text.form == Form::raw; }
  // Makes raw bytes that no thread can change a label of checked form:
  // false when they are not UTF-8.
  static bool settle(Text& text) noexcept {
    if (text.form != Form::raw) return true;
    if (!valid_utf8(text.data, text.size)) return false;
    text.form = Form::utf8;
    return true;
  }

  // A label being learnt: its form copied to the arena's end, checked there
  // when it is raw. The store keeps it with the next code (and the object
  // it was read from, if any) when keep() is called, and drops it
  // otherwise. Keeping an object needs the interpreter lock.
  class Staged {
   public:
    Staged(StringStore& store, const Text& text) : store_(store) {  // throws std::bad_alloc, nothing changed
      const size_t code = store.size();
      if (text.object != nullptr) store.make_object_room(code + 1);
      if (text.form == Form::surrogate) store.make_surrogate_room(code + 1);
      char* at = store.arena_.stage(text.size);
      if (text.size > 0) std::memcpy(at, text.data, text.size);
      const Form form = text.form == Form::raw ? (valid_utf8(at, text.size) ? Form::utf8 : Form::raw) : text.form;
      copy_ = Text{at, text.size, text.object, form};
    }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    // False for raw bytes that are not UTF-8: no label.
    bool valid() const noexcept { return copy_.form != Form::raw; }
    const Text& key() const noexcept { return copy_; }
    Code keep() noexcept {
      const Code code = store_.arena_.keep(copy_.size);
      if (copy_.form == Form::surrogate) {
        store_.surrogate_bits_[code / 64] |= uint64_t{1} << (code % 64);
      }
      if (copy_.object != nullptr) {
        assert(code < store_.objects_.capacity());
        std::vector<PyObject*>& objects = store_.objects_;
        if (objects.size() < code) objects.resize(code, nullptr);  // room made
        objects.push_back(Py_NewRef(copy_.object));  // room made
      }
      return code;
    }

   private:
    StringStore& store_;
    Text copy_{};
  };

  void append(const Text& text) { Staged(*this, text).keep(); }

  // The label of `code`, borrowed (the store keeps it): made now from its
  // form if it has none yet. Null with an exception set. Interpreter lock
  // held. A label that has its object is found without reading the arena,
  // which a writer without the lock may be growing: views outside the gate
  // take that path only.
  PyObject* object(Code code) {
    if (code < objects_.size() && objects_[code] != nullptr) return objects_[code];
    assert(code < size());
    if (!make_object_room_noexcept(code + 1)) return PyErr_NoMemory();
    const std::string_view form = arena_.at(code);
    PyObject* made = str_of_form(form.data(), form.size(), has_surrogate(code));
    if (made == nullptr) return nullptr;
    if (objects_.size() <= code) objects_.resize(code + 1, nullptr);  // room made
    objects_[code] = made;
    return made;
  }

  // Puts label order[k] at position k, for a permutation of all codes.
  void reorder(const std::vector<Code>& order) {
    LabelArena arena = arena_.reordered(order);
    std::vector<PyObject*> objects(objects_.empty() ? 0 : order.size(), nullptr);
    std::vector<uint64_t> bits(surrogate_bits_.empty() ? 0 : surrogate_bits_.size(), 0);
    for (size_t k = 0; k < order.size(); ++k) {
      if (!objects.empty() && order[k] < objects_.size()) objects[k] = objects_[order[k]];
      if (!bits.empty() && has_surrogate(order[k])) bits[k / 64] |= uint64_t{1} << (k % 64);
    }
    arena_ = std::move(arena);
    objects_.swap(objects);  // the same references, moved
    surrogate_bits_.swap(bits);
    recent_.reset();
  }

  // Room for `labels` labels in all, each with its object, and for
  // `bytes` bytes of their forms.
  void reserve(size_t labels, size_t bytes) {
    arena_.make_room(labels, bytes);
    make_object_room(labels);
  }

  void reserve_like(const StringStore& other) {
    arena_.make_room(size() + other.size(), arena_.bytes() + other.arena_.bytes());
    if (!other.objects_.empty()) make_object_room(size() + other.size());
  }

  void prefetch(Code code) const noexcept { arena_.prefetch_end(code); }
  void prefetch_label(Code code) const noexcept { arena_.prefetch_bytes(code); }
  // Where the label's object is kept, which an item that is that object
  // is compared by.
  void prefetch_object(Code code) const noexcept {
    if (code < objects_.size()) __builtin_prefetch(&objects_[code]);
  }

  // The code of `item` when it is the very object kept for a label, from a
  // cache of recently used labels by address; none otherwise. No false
  // answer is possible: the answer is checked against the kept object,
  // which this store owns, so its address is nobody else's.
  Code recall(PyObject* item) const noexcept {
    if (!recent_) return CodeIndex::none;
    const Code code = recent_[slot_of(item)];
    return code < objects_.size() && objects_[code] == item ? code : CodeIndex::none;
  }

  // Remembers `text` for recall() when it is the object kept for `code`.
  // The cache grows with the vocabulary, up to a size that stays in the
  // processor's caches.
  void remember(const Text& text, Code code) noexcept {
    if (text.object == nullptr || code >= objects_.size() || objects_[code] != text.object) return;
    if (!recent_ || recent_mask_ + 1 < std::min(4 * size(), max_recent)) {
      const size_t slots = std::clamp(std::bit_ceil(8 * size()), min_recent, max_recent);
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
  static constexpr size_t max_recent = size_t{1} << 18;

  bool has_surrogate(Code code) const noexcept {
    return code / 64 < surrogate_bits_.size() && ((surrogate_bits_[code / 64] >> (code % 64)) & 1) != 0;
  }

  size_t slot_of(PyObject* object) const noexcept {
    // Objects lie a few cache lines apart: spread their addresses.
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object));
    return static_cast<size_t>((address * 0x9e3779b97f4a7c15ull) >> 40) & recent_mask_;
  }

  // Geometric growth: reserve() alone would grow by one each time.
  void make_object_room(size_t wanted) {
    if (wanted > objects_.capacity()) objects_.reserve(std::max(wanted, std::max<size_t>(16, 2 * objects_.capacity())));
  }
  bool make_object_room_noexcept(size_t wanted) noexcept {
    try {
      make_object_room(wanted);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  void make_surrogate_room(size_t labels) {
    if (surrogate_bits_.size() * 64 < labels) surrogate_bits_.resize(std::max((labels + 63) / 64, 2 * surrogate_bits_.size()), 0);
  }

  void swap(StringStore& other) noexcept {
    std::swap(arena_, other.arena_);
    objects_.swap(other.objects_);
    surrogate_bits_.swap(other.surrogate_bits_);
    recent_.swap(other.recent_);
    std::swap(recent_mask_, other.recent_mask_);
  }

  LabelArena arena_;                    // the forms, in code order
  std::vector<PyObject*> objects_;      // owned references or null, by code; may be shorter than the arena
  std::vector<uint64_t> surrogate_bits_;  // bit c: label c's form holds a surrogate; may be shorter
  std::unique_ptr<Code[]> recent_;      // codes by address of the kept object
  size_t recent_mask_ = 0;
};

using StringLabels = IndexedLabels<StringStore>;

}  // namespace tarvik
