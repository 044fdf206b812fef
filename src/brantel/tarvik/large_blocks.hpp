// The memory of a vocabulary's large arrays (its index's slots, its arena):
// a block of 2 MB or more is aligned to 2 MB and asked to lie on huge
// pages, where the kernel leaves that to the program (transparent huge
// pages in "madvise" mode): a lookup at random in a table that size then
// misses the TLB far less often. Smaller blocks come from malloc as usual.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace tarvik {

namespace detail {

inline constexpr size_t huge_page = size_t{2} << 20;

struct FreeBlock {
  void operator()(void* block) const noexcept { std::free(block); }
};

}  // namespace detail

// n elements of a trivial type, uninitialised, owned; freed with std::free.
template <class T>
using LargeBlock = std::unique_ptr<T[], detail::FreeBlock>;

// Throws std::bad_alloc.
template <class T>
LargeBlock<T> allocate_large(size_t n) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  using detail::huge_page;
  if (n > SIZE_MAX / sizeof(T) - huge_page) throw std::bad_alloc();
  const size_t bytes = n * sizeof(T);
  void* block = nullptr;
  if (bytes >= huge_page) {
    const size_t rounded = (bytes + huge_page - 1) & ~(huge_page - 1);
    block = std::aligned_alloc(huge_page, rounded);
#ifdef MADV_HUGEPAGE
    if (block != nullptr) madvise(block, rounded, MADV_HUGEPAGE);  // a hint: refused, the block is still good
#endif
  } else {
    block = std::malloc(bytes == 0 ? 1 : bytes);
  }
  if (block == nullptr) throw std::bad_alloc();
  return LargeBlock<T>(static_cast<T*>(block));
}

}  // namespace tarvik
