// The bytes of every label, packed end to end in one arena in code order,
// with the end offset of each: the store both vocabularies keep their labels
// in (as UTF-8 forms for text, as themselves for byte strings). It holds no
// Python object: it may be read and grown without the interpreter lock.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "flat_table.hpp"

namespace tarvik {

// An array of trivially copyable T in memory from malloc, sized by the
// caller, which keeps count of the elements in use. It grows by realloc:
// a large block is moved by remapping its pages, not copied and touched
// again, as a new block and a copy would be.
template <class T>
class GrownArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  GrownArray() noexcept = default;
  GrownArray(const GrownArray&) = delete;
  GrownArray& operator=(const GrownArray&) = delete;
  GrownArray(GrownArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  GrownArray& operator=(GrownArray&& other) noexcept {
    std::free(std::exchange(data_, std::exchange(other.data_, nullptr)));
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }
  ~GrownArray() { std::free(data_); }

  T* data() const noexcept { return data_; }
  size_t capacity() const noexcept { return capacity_; }

  // Room for `capacity` elements (more than those in use, which are kept).
  // Throws std::bad_alloc, nothing changed.
  void resize(size_t capacity) {
    if (!try_resize(capacity)) throw std::bad_alloc();
  }
  // resize() that says false instead of throwing.
  bool try_resize(size_t capacity) noexcept {
    assert(capacity > 0);
    if (capacity > SIZE_MAX / sizeof(T)) return false;
    void* moved = std::realloc(data_, capacity * sizeof(T));
    if (moved == nullptr) return false;
    data_ = static_cast<T*>(moved);
    capacity_ = capacity;
    return true;
  }

 private:
  T* data_ = nullptr;
  size_t capacity_ = 0;
};

class LabelArena {
 public:
  LabelArena() noexcept = default;
  LabelArena(const LabelArena&) = delete;
  LabelArena& operator=(const LabelArena&) = delete;
  // What is moved from is left empty.
  LabelArena(LabelArena&& other) noexcept
      : arena_(std::move(other.arena_)),
        used_(std::exchange(other.used_, 0)),
        ends_(std::move(other.ends_)),
        count_(std::exchange(other.count_, 0)) {}
  LabelArena& operator=(LabelArena&& other) noexcept {
    arena_ = std::move(other.arena_);
    used_ = std::exchange(other.used_, 0);
    ends_ = std::move(other.ends_);
    count_ = std::exchange(other.count_, 0);
    return *this;
  }

  size_t size() const noexcept { return count_; }
  size_t bytes() const noexcept { return used_; }
  // The labels' bytes and each one's end, in code order: the value and
  // offset buffers of an Arrow large-string array, but its leading 0.
  const char* data() const noexcept { return arena_.data(); }
  const size_t* ends() const noexcept { return ends_.data(); }

  std::string_view at(Code code) const noexcept {
    assert(code < count_);
    const size_t* ends = ends_.data();
    const size_t begin = code == 0 ? 0 : ends[code - 1];
    return std::string_view(arena_.data() + begin, ends[code] - begin);
  }

  // Room for one more label of n bytes, at the arena's end: its bytes go
  // there, and keep() makes them the next label. Until then they are no
  // label, and the next stage() writes over them. Throws std::bad_alloc
  // (nothing changed).
  char* stage(size_t n) {
    make_room(count_ + 1, used_ + n);
    return arena_.data() + used_;
  }
  // The n bytes staged become label size(); no allocation.
  Code keep(size_t n) noexcept {
    assert(count_ < ends_.capacity() && used_ + n <= arena_.capacity());  // room made by stage()
    used_ += n;
    ends_.data()[count_] = used_;
    return static_cast<Code>(count_++);
  }
  Code append(std::string_view label) {
    char* at = stage(label.size());
    if (!label.empty()) std::memcpy(at, label.data(), label.size());
    return keep(label.size());
  }

  // Room for `labels` labels of `bytes` bytes in all; geometric growth.
  void make_room(size_t labels, size_t bytes) {
    if (labels > ends_.capacity()) ends_.resize(std::max(labels, std::max(least_ends, ends_.capacity() * 2)));
    if (bytes > arena_.capacity()) {
      arena_.resize(std::max(bytes, std::max(least_bytes, arena_.capacity() + arena_.capacity() / 2)));
    }
  }

  // Calls visit(code) for each code of `order` in turn, until it returns
  // false; returns whether it never did. Labels visited so are read at
  // random: each one's offsets, then its bytes, are prefetched some labels
  // ahead.
  template <class Visit>
  bool visit_in(const std::vector<Code>& order, Visit&& visit) const {
    constexpr size_t ahead = 16;
    const size_t n = order.size();
    for (size_t k = 0; k < n; ++k) {
      if (k + 2 * ahead < n) {
        const Code later = order[k + 2 * ahead];
        __builtin_prefetch(ends_.data() + later);
        if (later > 0) __builtin_prefetch(ends_.data() + later - 1);
      }
      if (k + ahead < n) {
        const std::string_view later = at(order[k + ahead]);
        __builtin_prefetch(later.data());
        __builtin_prefetch(later.data() + later.size());  // its last line, or the next label's first
      }
      if (!visit(order[k])) return false;
    }
    return true;
  }

  // The labels order[0], order[1], ... of this arena, in that order.
  LabelArena reordered(const std::vector<Code>& order) const {
    LabelArena sorted;
    sorted.make_room(order.size(), used_);
    visit_in(order, [&](Code code) {
      sorted.append(at(code));
      return true;
    });
    return sorted;
  }

  void prefetch_end(Code code) const noexcept { __builtin_prefetch(ends_.data() + code); }
  void prefetch_bytes(Code code) const noexcept { __builtin_prefetch(at(code).data()); }

 private:
  static constexpr size_t least_ends = 16, least_bytes = 256;  // what growth starts from

  GrownArray<char> arena_;     // the labels, end to end, in code order
  size_t used_ = 0;            // bytes of arena_ they take
  GrownArray<size_t> ends_;    // ends_[code]: where the label ends in the arena
  size_t count_ = 0;           // labels: ends_ in use
};

}  // namespace tarvik
