// The bytes of every label, packed end to end in one arena in code order,
// with the end offset of each: the store both vocabularies keep their labels
// in (as UTF-8 forms for text, as themselves for byte strings). It holds no
// Python object: it may be read and grown without the interpreter lock.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "flat_table.hpp"

namespace tarvik {

class LabelArena {
 public:
  LabelArena() noexcept = default;
  LabelArena(const LabelArena&) = delete;
  LabelArena& operator=(const LabelArena&) = delete;
  LabelArena(LabelArena&&) noexcept = default;
  LabelArena& operator=(LabelArena&&) noexcept = default;

  size_t size() const noexcept { return ends_.size(); }
  size_t bytes() const noexcept { return used_; }
  // The labels' bytes and each one's end, in code order: the value and
  // offset buffers of an Arrow large-string array, but its leading 0.
  const char* data() const noexcept { return arena_.get(); }
  const size_t* ends() const noexcept { return ends_.data(); }

  std::string_view at(Code code) const noexcept {
    assert(code < ends_.size());
    const size_t begin = code == 0 ? 0 : ends_[code - 1];
    return std::string_view(arena_.get() + begin, ends_[code] - begin);
  }

  // Room for one more label of n bytes, at the arena's end: its bytes go
  // there, and keep() makes them the next label. Until then they are no
  // label, and the next stage() writes over them. Throws std::bad_alloc
  // (nothing changed).
  char* stage(size_t n) {
    make_room(ends_.size() + 1, used_ + n);
    return arena_.get() + used_;
  }
  // The n bytes staged become label size(); no allocation.
  Code keep(size_t n) noexcept {
    assert(ends_.size() < ends_.capacity() && used_ + n <= capacity_);  // room made by stage()
    used_ += n;
    ends_.push_back(used_);  // room made by stage()
    return static_cast<Code>(ends_.size() - 1);
  }
  Code append(std::string_view label) {
    char* at = stage(label.size());
    if (!label.empty()) std::memcpy(at, label.data(), label.size());
    return keep(label.size());
  }

  // Room for `labels` labels of `bytes` bytes in all; geometric growth.
  void make_room(size_t labels, size_t bytes) {
    if (labels > ends_.capacity()) {
      ends_.reserve(std::max(labels, std::max<size_t>(16, ends_.capacity() * 2)));
    }
    if (bytes > capacity_) {
      const size_t capacity = std::max(bytes, std::max<size_t>(256, capacity_ + capacity_ / 2));
      std::unique_ptr<char[]> arena(new char[capacity]);
      if (used_ > 0) std::memcpy(arena.get(), arena_.get(), used_);
      arena_ = std::move(arena);
      capacity_ = capacity;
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
        __builtin_prefetch(&ends_[later]);
        if (later > 0) __builtin_prefetch(&ends_[later - 1]);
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

  void prefetch_end(Code code) const noexcept { __builtin_prefetch(&ends_[code]); }
  void prefetch_bytes(Code code) const noexcept { __builtin_prefetch(at(code).data()); }

 private:
  std::unique_ptr<char[]> arena_;  // the labels, end to end, in code order
  size_t capacity_ = 0;
  size_t used_ = 0;
  std::vector<size_t> ends_;  // ends_[code]: where the label ends in the arena
};

}  // namespace tarvik
