// UTF-8 forms of text labels: encoding str and UCS-4 code units, checking
// UTF-8, and making a str of a stored form.
#include "text.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TARVIK_UTF8_AVX2 1
#endif

namespace tarvik {

bool TextScratch::grow(size_t bytes) noexcept {
  try {
    bytes_.resize(std::max(bytes, 2 * bytes_.size()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

namespace {

inline uint64_t load64(const void* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline bool is_surrogate(uint32_t c) noexcept { return (c & 0xFFFFF800u) == 0xD800; }

// Writes the UTF-8 sequence of one code point (at most U+10FFFF; a
// surrogate gets its 3-byte sequence) as one 4-byte word, so `out` needs 3
// bytes of room past the last sequence; returns where the next one goes.
inline char* put_code_point(char* out, uint32_t c) noexcept {
  if (c < 0x80) {
    *out = static_cast<char>(c);
    return out + 1;
  }
  uint32_t word;
  size_t length;
  if (c < 0x800) {
    word = (0xC0 | (c >> 6)) | (0x80 | (c & 0x3F)) << 8;
    length = 2;
  } else if (c < 0x10000) {
    word = (0xE0 | (c >> 12)) | (0x80 | ((c >> 6) & 0x3F)) << 8 | (0x80 | (c & 0x3F)) << 16;
    length = 3;
  } else {
    word = (0xF0 | (c >> 18)) | (0x80 | ((c >> 12) & 0x3F)) << 8 | (0x80 | ((c >> 6) & 0x3F)) << 16 |
           (0x80 | (c & 0x3F)) << 24;
    length = 4;
  }
  std::memcpy(out, &word, 4);
  return out + length;
}

// Encodes `count` characters of `Unit` at `data` (put_code_point's room
// past the end included); sets `surrogate` when one of them is a lone
// surrogate. Returns the end of what it wrote.
template <class Unit>
char* encode_units(const void* data, size_t count, char* out, bool& surrogate) noexcept {
  const auto* units = static_cast<const Unit*>(data);
  bool odd = false;
  for (size_t k = 0; k < count; ++k) {
    if constexpr (sizeof(Unit) > 1) odd |= is_surrogate(units[k]);
    out = put_code_point(out, units[k]);
  }
  surrogate = odd;
  return out;
}

inline uint32_t ucs4_at(const char* data, size_t k, bool swapped) noexcept {
  uint32_t unit;
  std::memcpy(&unit, data + 4 * k, 4);
  return swapped ? __builtin_bswap32(unit) : unit;
}

// text_of_ucs4 for one byte order: the widest unit is found without a branch
// per unit, and ASCII is narrowed the same way (vector code, both).
template <bool swapped>
uint32_t ucs4_text(const char* data, size_t count, TextScratch& scratch, Text& text) noexcept {
  // NumPy's element: its trailing NULs dropped, four units at a time first
  // (an element is as wide as the column's longest).
  while (count >= 4 && (load64(data + 4 * (count - 4)) | load64(data + 4 * (count - 2))) == 0) count -= 4;
  while (count > 0 && ucs4_at(data, count - 1, swapped) == 0) --count;
  // ASCII, the most common, is told by the units' bits together: in
  // either byte order, swapped once.
  uint32_t bits = 0;
  for (size_t k = 0; k < count; ++k) bits |= ucs4_at(data, k, false);
  uint32_t widest = swapped ? __builtin_bswap32(bits) : bits;
  if (widest >= 0x80) {
    widest = 0;
    for (size_t k = 0; k < count; ++k) widest = std::max(widest, ucs4_at(data, k, swapped));
  }
  if (widest > 0x10FFFF) {
    size_t k = 0;
    while (ucs4_at(data, k, swapped) <= 0x10FFFF) ++k;
    return ucs4_at(data, k, swapped);
  }
  char* out = scratch.reserve(4 * count + 3);
  if (out == nullptr) return UINT32_MAX;
  if (widest < 0x80) {
    for (size_t k = 0; k < count; ++k) out[k] = static_cast<char>(ucs4_at(data, k, swapped));
    text = Text{out, count, nullptr, Form::utf8};
    return 0;
  }
  char* end = out;
  bool surrogate = false;
  for (size_t k = 0; k < count; ++k) {
    const uint32_t c = ucs4_at(data, k, swapped);
    surrogate |= is_surrogate(c);
    end = put_code_point(end, c);
  }
  text = Text{out, static_cast<size_t>(end - out), nullptr, surrogate ? Form::surrogate : Form::utf8};
  return 0;
}

// The length of the valid UTF-8 sequence at s (left > 0 bytes, s[0] not
// ASCII), or 0 when Python's strict decoder refuses it: overlong forms,
// surrogates, beyond U+10FFFF, truncated or stray continuation bytes.
inline size_t sequence_length(const unsigned char* s, size_t left) noexcept {
  const unsigned char b0 = s[0];
  auto tail = [&](size_t k) { return left > k && (s[k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return tail(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    if ((b0 == 0xE0 && s[1] < 0xA0) || (b0 == 0xED && s[1] > 0x9F)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if ((b0 == 0xF0 && s[1] < 0x90) || (b0 == 0xF4 && s[1] > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// valid_utf8 one sequence at a time: short texts, and where the vector
// check is not available.
bool valid_utf8_bytewise(const unsigned char* s, size_t n) noexcept {
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && (load64(s + i) & high_bits) == 0) {
      i += 8;
      continue;
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t step = sequence_length(s + i, n - i);
    if (step == 0) return false;
    i += step;
  }
  return true;
}

#ifdef TARVIK_UTF8_AVX2

// valid_utf8 32 bytes at a time, by Keiser and Lemire's lookup method
// ("Validating UTF-8 in less than one instruction per byte", 2021): each
// byte and the one before it are classified by three 16-entry tables
// (the earlier byte's high and low nibbles, this byte's high nibble), each
// giving the errors the pair could be; an error is real where all three
// agree. What pairs cannot tell (a third or fourth byte that must be a
// continuation, and is; or is not) is checked against the bytes two and
// three back.
namespace avx2 {

constexpr char too_short = 1 << 0;   // a lead, or ASCII, then a continuation missing: 11______ 0_______, 11______ 11______
constexpr char too_long = 1 << 1;    // ASCII, then a continuation: 0_______ 10______
constexpr char overlong_3 = 1 << 2;  // 11100000 100_____
constexpr char too_large = 1 << 3;   // 11110100 1001____, 11110100 101_____, 111101__ 10______ and above
constexpr char surrogate = 1 << 4;   // 11101101 101_____
constexpr char overlong_2 = 1 << 5;  // 1100000_ 10______
constexpr char too_large_1000 = 1 << 6;  // 11110101 1000____ and above
constexpr char overlong_4 = 1 << 6;      // 11110000 1000____
constexpr char two_continuations = static_cast<char>(1 << 7);  // 10______ 10______
constexpr char carry = too_short | too_long | two_continuations;  // no matter the earlier byte's low nibble

// A 16-entry table in both lanes.
#define TARVIK_TABLE(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i nibbles_high(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// The 32 bytes that end `back` bytes before the end of `input`, `prev`
// being the 32 bytes before it.
template <int back>
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i earlier(__m256i input, __m256i prev) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - back);
}

// What the check knows after a block: the errors found, the block, and
// where its last bytes began sequences that it does not end.
struct Check {
  __m256i error, prev, incomplete;

  [[gnu::target("avx2"), gnu::always_inline]] inline void block(__m256i input) noexcept {
    if (_mm256_movemask_epi8(input) == 0) {  // ASCII: only the sequences begun before can be wrong
      error = _mm256_or_si256(error, incomplete);
      incomplete = _mm256_setzero_si256();
      prev = input;
      return;
    }
    const __m256i prev1 = earlier<1>(input, prev);
    const __m256i byte_1_high = _mm256_shuffle_epi8(
        TARVIK_TABLE(too_long, too_long, too_long, too_long, too_long, too_long, too_long, too_long,  //
                     two_continuations, two_continuations, two_continuations, two_continuations,       //
                     too_short | overlong_2, too_short, too_short | overlong_3 | surrogate,             //
                     too_short | too_large | too_large_1000 | overlong_4),
        nibbles_high(prev1));
    const __m256i byte_1_low = _mm256_shuffle_epi8(
        TARVIK_TABLE(carry | overlong_3 | overlong_2 | overlong_4, carry | overlong_2, carry, carry,
                     carry | too_large, carry | too_large | too_large_1000, carry | too_large | too_large_1000,
                     carry | too_large | too_large_1000, carry | too_large | too_large_1000,
                     carry | too_large | too_large_1000, carry | too_large | too_large_1000,
                     carry | too_large | too_large_1000, carry | too_large | too_large_1000,
                     carry | too_large | too_large_1000 | surrogate, carry | too_large | too_large_1000,
                     carry | too_large | too_large_1000),
        _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
    const __m256i byte_2_high = _mm256_shuffle_epi8(
        TARVIK_TABLE(too_short, too_short, too_short, too_short, too_short, too_short, too_short, too_short,
                     too_long | overlong_2 | two_continuations | overlong_3 | too_large_1000 | overlong_4,
                     too_long | overlong_2 | two_continuations | overlong_3 | too_large,
                     too_long | overlong_2 | two_continuations | surrogate | too_large,
                     too_long | overlong_2 | two_continuations | surrogate | too_large,  //
                     too_short, too_short, too_short, too_short),
        nibbles_high(input));
    const __m256i pairs = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
    // The bytes that must be continuations of a 3- or 4-byte sequence:
    // those that a pair takes for a second continuation in a row.
    const __m256i third = _mm256_subs_epu8(earlier<2>(input, prev), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(earlier<3>(input, prev), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(two_continuations));
    error = _mm256_or_si256(error, _mm256_xor_si256(must_continue, pairs));
    // A lead in the last three bytes whose sequence goes past them.
    const __m256i ends = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                          -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,             //
                                          static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
                                          static_cast<char>(0xC0 - 1));
    incomplete = _mm256_subs_epu8(input, ends);
    prev = input;
  }

  [[gnu::target("avx2"), gnu::always_inline]] inline bool valid() const noexcept {
    const __m256i all = _mm256_or_si256(error, incomplete);
    return _mm256_testz_si256(all, all) != 0;
  }
};

#undef TARVIK_TABLE

[[gnu::target("avx2")]] bool valid_utf8(const unsigned char* s, size_t n) noexcept {
  Check check{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) check.block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
  if (i < n) {
    // The rest, followed by NULs: ASCII, which ends no sequence.
    alignas(32) unsigned char last[32] = {};
    std::memcpy(last, s + i, n - i);
    check.block(_mm256_load_si256(reinterpret_cast<const __m256i*>(last)));
  }
  return check.valid();
}

}  // namespace avx2

// Whether this processor, and its system, run AVX2 code.
const bool has_avx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

#endif

// From this many bytes on, the vector check is the faster.
constexpr size_t vector_utf8_from = 16;

}  // namespace

bool text_of_str(PyObject* str, TextScratch& scratch, Text& text) noexcept {
  const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(str));
  const void* data = PyUnicode_DATA(str);
  if (PyUnicode_IS_ASCII(str)) {
    text = Text{static_cast<const char*>(data), length, str, Form::utf8};
    return true;
  }
  const int kind = PyUnicode_KIND(str);
  char* out = scratch.reserve(length * (kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4) + 3);
  if (out == nullptr) return false;
  bool surrogate = false;
  char* end = kind == PyUnicode_1BYTE_KIND   ? encode_units<uint8_t>(data, length, out, surrogate)
              : kind == PyUnicode_2BYTE_KIND ? encode_units<uint16_t>(data, length, out, surrogate)
                                             : encode_units<uint32_t>(data, length, out, surrogate);
  text = Text{out, static_cast<size_t>(end - out), str, surrogate ? Form::surrogate : Form::utf8};
  return true;
}

uint32_t text_of_ucs4(const char* data, size_t count, bool swapped, TextScratch& scratch, Text& text) noexcept {
  return swapped ? ucs4_text<true>(data, count, scratch, text) : ucs4_text<false>(data, count, scratch, text);
}

bool valid_utf8(const char* p, size_t n) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
#ifdef TARVIK_UTF8_AVX2
  if (n >= vector_utf8_from && has_avx2) return avx2::valid_utf8(s, n);
#endif
  return valid_utf8_bytewise(s, n);
}

PyObject* str_of_form(const char* data, size_t size, bool surrogate) {
  return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), surrogate ? "surrogatepass" : nullptr);
}

}  // namespace tarvik
