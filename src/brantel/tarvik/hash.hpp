// The keyed hash of labels, and the per-process key it is keyed with.
//
// A label's bytes are folded, 8 bytes at a time, by 64 x 64 -> 128-bit
// multiplies (the product's halves XORed). Why no input can collapse it:
// every multiply operand is an input word XORed with a secret word (a key
// word, or the running state, which derives from the key). A multiply loses
// its input only when an operand is zero, and an operand is zero only when
// an input word equals a secret word, which whoever chooses the labels
// cannot know: the key is 256 random bits drawn per process. No fixed
// constant is ever XORed with input before a multiply (that is what let a
// chosen word zero a product, whatever the seed). The cost is that of an
// unkeyed multiply hash: two multiplies for a label of up to 16 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvik {

struct HashKey {
  uint64_t word[4];
};

// The process's key: drawn once at import, before any table exists.
extern HashKey hash_key;
void draw_hash_key() noexcept;

namespace detail {

inline uint64_t load64(const void* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t load32(const void* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The 128-bit product, its halves folded: every input bit reaches every
// output bit.
inline uint64_t fold(uint64_t a, uint64_t b) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// The last step of every length: the length enters with a key word.
inline uint32_t finish(uint64_t h, size_t n, const HashKey& key) noexcept {
  h = fold(h ^ key.word[2], static_cast<uint64_t>(n) ^ key.word[3]);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// More than 32 bytes: two lanes of 32 bytes a step, so that a long label is
// not one chain of multiplies, then the last 16 bytes (overlapping what came
// before when need be).
[[gnu::noinline]] inline uint32_t hash_long(const unsigned char* p, size_t n, const HashKey& key) noexcept {
  const unsigned char* const tail = p + n - 16;
  uint64_t h = key.word[0] ^ static_cast<uint64_t>(n);
  uint64_t h2 = key.word[3] ^ static_cast<uint64_t>(n);
  for (size_t left = n; left > 32; left -= 32, p += 32) {
    h = fold(load64(p) ^ key.word[1], load64(p + 8) ^ h);
    h2 = fold(load64(p + 16) ^ key.word[2], load64(p + 24) ^ h2);
  }
  h ^= h2;
  if (tail - p > 0) h = fold(load64(p) ^ key.word[1], load64(p + 8) ^ h);
  h = fold(load64(tail) ^ key.word[0], load64(tail + 8) ^ h);
  return finish(h, n, key);
}

}  // namespace detail

// A 32-bit hash of n bytes under `key`. Labels of up to 32 bytes, the most
// common, are hashed inline: their bytes are read as two words (overlapping
// for fewer than 16), or four (first and last 16, overlapping), which with
// the length are the whole label.
[[gnu::always_inline]] inline uint32_t hash_bytes(const void* data, size_t n, const HashKey& key) noexcept {
  using namespace detail;
  const auto* p = static_cast<const unsigned char*>(data);
  if (n > 16) {
    if (n > 32) return hash_long(p, n, key);
    // Two products side by side, their inputs keyed apart.
    const unsigned char* tail = p + n - 16;
    const uint64_t h = fold(load64(p) ^ key.word[0], load64(p + 8) ^ key.word[1]) ^
                       fold(load64(tail) ^ key.word[2], load64(tail + 8) ^ key.word[3]);
    return finish(h, n, key);
  }
  uint64_t a, b;
  if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else if (n > 0) {
    a = (uint64_t{p[0]} << 16) | (uint64_t{p[n >> 1]} << 8) | p[n - 1];
    b = 0;
  } else {
    a = b = 0;
  }
  return finish(fold(a ^ key.word[0], b ^ key.word[1]), n, key);
}

// hash_bytes under the process's key.
[[gnu::always_inline]] inline uint32_t hash_bytes(const void* data, size_t n) noexcept {
  return hash_bytes(data, n, hash_key);
}

}  // namespace tarvik
