// Text labels as StringLabelEncoder keys them: by their UTF-8 form.
//
// A str label's form is its UTF-8 encoding, with one extension: a lone
// surrogate (U+D800..U+DFFF, which a str may hold and UTF-8 cannot) is
// written as its 3-byte sequence (ED A0..BF xx), each on its own, as
// Python's "surrogatepass" writes it. The form is then one-to-one with the
// str's characters, and the form of a label with a surrogate is never valid
// UTF-8: no item of a UTF-8 column can equal it.
//
// Column items are looked up by their bytes as read ("raw": not yet known
// to be UTF-8); they are checked only when they are new, or not found.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvik {

// The high bit of every byte of a word: the bytes that are not ASCII.
constexpr uint64_t high_bits = 0x8080808080808080ull;

// What is known of a text's bytes.
enum class Form : uint8_t {
  raw,        // as a buffer holds them: UTF-8 or not, and a thread may write them
  utf8,       // valid UTF-8, in memory nobody writes meanwhile
  surrogate,  // the form of a str with a lone surrogate (never valid UTF-8)
};

// A label as looked up: its form's bytes, and the str it was read from.
struct Text {
  const char* data;
  size_t size;
  PyObject* object;  // borrowed: the str the form was read from; null for a buffer's bytes
  Form form;
};

// Bytes of a form made for one lookup; grows to the longest, then stays.
class TextScratch {
 public:
  // Room for `bytes` bytes, or null when out of memory.
  char* reserve(size_t bytes) noexcept {
    if (bytes > bytes_.size() && !grow(bytes)) return nullptr;
    return bytes_.data();
  }

 private:
  bool grow(size_t bytes) noexcept;
  std::vector<char> bytes_;
};

// The UTF-8 form of a str (exact or subclass): an ASCII string's own
// characters, else encoded into `scratch`. False when out of memory (no
// error set).
bool text_of_str(PyObject* str, TextScratch& scratch, Text& text) noexcept;

// The form of `count` UCS-4 code units (NumPy's trailing NULs included,
// which are dropped), encoded into `scratch`. 0 on success; else the first
// unit beyond U+10FFFF, or UINT32_MAX when out of memory.
uint32_t text_of_ucs4(const char* data, size_t count, bool swapped, TextScratch& scratch, Text& text) noexcept;

// Are the n bytes at p valid UTF-8, as Python's strict decoder takes it?
bool valid_utf8(const char* p, size_t n) noexcept;

// A new exact str of a stored form. Null with an exception set.
PyObject* str_of_form(const char* data, size_t size, bool surrogate);

}  // namespace tarvik
