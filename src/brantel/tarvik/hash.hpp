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

// A label's 32-bit hash: what a vocabulary's index keeps of it.
using Hash = uint32_t;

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
inline Hash finish(uint64_t h, size_t n, const HashKey& key) noexcept {
  h = fold(h ^ key.word[2], static_cast<uint64_t>(n) ^ key.word[3]);
  return static_cast<Hash>(h ^ (h >> 32));
}

// More than 32 bytes: two lanes of 32 bytes a step, so that a long label is
// not one chain of multiplies, then the last 16 bytes (overlapping what came
// before when need be).
[[gnu::noinline]] inline Hash hash_long(const unsigned char* p, size_t n, const HashKey& key) noexcept {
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

// A label of up to 8 bytes as one word (two overlapping halves for 4 to
// 7), which with its length is the whole label.
struct TinyWords {
  static constexpr size_t fewest = 0, most = 8;
  uint64_t a;

  [[gnu::always_inline]] static TinyWords of(const unsigned char* p, size_t n) noexcept {
    using detail::load32;
    using detail::load64;
    if (n == 8) return {load64(p)};
    if (n >= 4) return {load32(p) | (load32(p + n - 4) << 32)};
    if (n > 0) return {(uint64_t{p[0]} << 16) | (uint64_t{p[n >> 1]} << 8) | p[n - 1]};
    return {0};
  }
  bool operator==(const TinyWords&) const noexcept = default;
  // The word mixed under `key`, `salt` with it: one multiply.
  [[gnu::always_inline]] uint64_t mix(const HashKey& key, uint64_t salt) const noexcept {
    return detail::fold(a ^ key.word[0], salt ^ key.word[1]);
  }
};

// A label of up to 16 bytes as two words (overlapping for fewer than 16),
// which with its length are the whole label.
struct ShortWords {
  static constexpr size_t fewest = 0, most = 16;
  uint64_t a, b;

  [[gnu::always_inline]] static ShortWords of(const unsigned char* p, size_t n) noexcept {
    using detail::load32;
    using detail::load64;
    if (n >= 8) return {load64(p), load64(p + n - 8)};
    if (n >= 4) return {load32(p), load32(p + n - 4)};
    if (n > 0) return {(uint64_t{p[0]} << 16) | (uint64_t{p[n >> 1]} << 8) | p[n - 1], 0};
    return {0, 0};
  }
  bool operator==(const ShortWords&) const noexcept = default;
  // The words mixed under `key`, `salt` with them: one multiply.
  [[gnu::always_inline]] uint64_t mix(const HashKey& key, uint64_t salt) const noexcept {
    return detail::fold(a ^ key.word[0], b ^ salt ^ key.word[1]);
  }
};

// A label of 17 to 24 bytes as three words (its first 16 bytes and its
// last 8, overlapping), which with its length are the whole label.
struct MediumWords {
  static constexpr size_t fewest = 17, most = 24;
  uint64_t a, b, c;

  [[gnu::always_inline]] static MediumWords of(const unsigned char* p, size_t n) noexcept {
    using detail::load64;
    return {load64(p), load64(p + 8), load64(p + n - 8)};
  }
  bool operator==(const MediumWords&) const noexcept = default;
  // Two products side by side, their inputs keyed apart.
  [[gnu::always_inline]] uint64_t mix(const HashKey& key, uint64_t salt) const noexcept {
    using detail::fold;
    return fold(a ^ key.word[0], b ^ salt ^ key.word[1]) ^ fold(c ^ key.word[2], key.word[3]);
  }
};

// A label of 17 to 32 bytes as four words (its first and last 16 bytes,
// overlapping), which with its length are the whole label.
struct WideWords {
  static constexpr size_t fewest = 17, most = 32;
  uint64_t a, b, c, d;

  [[gnu::always_inline]] static WideWords of(const unsigned char* p, size_t n) noexcept {
    using detail::load64;
    return {load64(p), load64(p + 8), load64(p + n - 16), load64(p + n - 8)};
  }
  bool operator==(const WideWords&) const noexcept = default;
  // Two products side by side, their inputs keyed apart.
  [[gnu::always_inline]] uint64_t mix(const HashKey& key, uint64_t salt) const noexcept {
    using detail::fold;
    return fold(a ^ key.word[0], b ^ salt ^ key.word[1]) ^ fold(c ^ key.word[2], d ^ key.word[3]);
  }
};

// A 32-bit hash of n bytes under `key`. Labels of up to 32 bytes, the most
// common, are hashed inline, from their words.
[[gnu::always_inline]] inline Hash hash_bytes(const void* data, size_t n, const HashKey& key) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  if (n > ShortWords::most) {
    if (n > WideWords::most) return detail::hash_long(p, n, key);
    return detail::finish(WideWords::of(p, n).mix(key, 0), n, key);
  }
  return detail::finish(ShortWords::of(p, n).mix(key, 0), n, key);
}

// hash_bytes under the process's key.
[[gnu::always_inline]] inline Hash hash_bytes(const void* data, size_t n) noexcept {
  return hash_bytes(data, n, hash_key);
}

}  // namespace tarvik
