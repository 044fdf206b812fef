// UTF-8 forms of text labels: encoding str and UCS-4 code units, checking
// UTF-8, and making a str of a stored form.
#include "text.hpp"

#include <algorithm>
#include <cstring>
#include <new>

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
  while (count > 0 && ucs4_at(data, count - 1, swapped) == 0) --count;  // NumPy's element
  uint32_t widest = 0;
  for (size_t k = 0; k < count; ++k) widest = std::max(widest, ucs4_at(data, k, swapped));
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

PyObject* str_of_form(const char* data, size_t size, bool surrogate) {
  return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), surrogate ? "surrogatepass" : nullptr);
}

}  // namespace tarvik
