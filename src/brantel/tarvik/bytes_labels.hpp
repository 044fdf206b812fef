// The vocabulary of BytesLabelEncoder: native copies of the labels in one
// arena (label_arena.hpp). It holds no Python object, so everything may run
// without the interpreter lock. Byte order (for the views that need it) is
// sorted when first asked for and kept until the next label is learnt.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "flat_table.hpp"
#include "label_arena.hpp"

namespace tarvik {

class BytesStore {
 public:
  using Key = std::string_view;  // borrowed from the item, valid while it is held

  BytesStore() noexcept = default;
  BytesStore(const BytesStore&) = delete;
  BytesStore& operator=(const BytesStore&) = delete;
  BytesStore(BytesStore&&) noexcept = default;
  BytesStore& operator=(BytesStore&&) noexcept = default;

  static Hash hash(Key key) noexcept { return hash_bytes(key.data(), key.size()); }

  size_t size() const noexcept { return arena_.size(); }
  const LabelArena& arena() const noexcept { return arena_; }
  Key key(Code code) const noexcept { return arena_.at(code); }

  bool equal(Code code, Key key) const noexcept {
    const Key label = arena_.at(code);
    return label.size() == key.size() && same_bytes(label.data(), key.data(), key.size());
  }

  // Bytes objects and buffers alike may be written by another thread while
  // they are read (a bytearray, a NumPy array): a new label is hashed again
  // from its stored copy.
  static constexpr bool volatile_source(Key) noexcept { return true; }
  // Any bytes are a label.
  static constexpr bool settle(Key) noexcept { return true; }

  // A label being learnt, copied to the arena's end: the store keeps it
  // with the next code when keep() is called, and drops it otherwise.
  class Staged {
   public:
    Staged(BytesStore& store, Key key) : store_(store) {  // throws std::bad_alloc, nothing changed
      char* at = store.arena_.stage(key.size());
      if (!key.empty()) std::memcpy(at, key.data(), key.size());
      copy_ = Key(at, key.size());
    }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    bool valid() const noexcept { return true; }
    const Key& key() const noexcept { return copy_; }
    Code keep() noexcept { return store_.arena_.keep(copy_.size()); }

   private:
    BytesStore& store_;
    Key copy_;
  };

  void append(Key key) { arena_.append(key); }

  // Puts label order[k] at position k, for a permutation of all codes.
  void reorder(const std::vector<Code>& order) {
    arena_ = arena_.reordered(order);
    byte_order_.clear();
  }

  // Are the labels in ascending byte order by code (as a state of byte
  // strings lists them, its labels view's order)?
  bool ascending() const noexcept {
    for (size_t code = 1; code < size(); ++code) {
      if (!(key(static_cast<Code>(code - 1)) < key(static_cast<Code>(code)))) return false;
    }
    return true;
  }

  // Takes `order` as the codes in byte order, when it has one per label:
  // byte_order() then needs no sort.
  void keep_byte_order(std::vector<Code>&& order) noexcept {
    if (order.size() == size()) byte_order_ = std::move(order);
  }

  // Room for `labels` labels of `bytes` bytes in all.
  void reserve(size_t labels, size_t bytes) { arena_.make_room(labels, bytes); }

  void reserve_like(const BytesStore& other) {
    arena_.make_room(size() + other.size(), arena_.bytes() + other.arena_.bytes());
  }

  // Calls visit(code) for each code of `order`, until it returns false
  // (LabelArena::visit_in).
  template <class Visit>
  bool visit_in(const std::vector<Code>& order, Visit&& visit) const {
    return arena_.visit_in(order, std::forward<Visit>(visit));
  }

  void prefetch(Code code) const noexcept { arena_.prefetch_end(code); }
  void prefetch_label(Code code) const noexcept { arena_.prefetch_bytes(code); }
  void prefetch_object(Code code) const noexcept { prefetch(code); }  // no objects: the label, as always

  // Byte strings are copies: no item is ever a stored label itself.
  static constexpr Code recall(PyObject*) noexcept { return CodeIndex::none; }
  static void remember(Key, Code) noexcept {}

  // The codes in ascending (unsigned, byte-wise) order of their labels.
  // Throws std::bad_alloc.
  const std::vector<Code>& byte_order() {
    if (byte_order_.size() != size()) {
      std::vector<Code> order(size());
      for (size_t code = 0; code < order.size(); ++code) order[code] = static_cast<Code>(code);
      // string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
      std::sort(order.begin(), order.end(), [this](Code a, Code b) { return key(a) < key(b); });
      byte_order_ = std::move(order);
    }
    return byte_order_;
  }

 private:
  LabelArena arena_;
  std::vector<Code> byte_order_;  // valid while it has one code per label
};

using BytesLabels = IndexedLabels<BytesStore>;

}  // namespace tarvik
