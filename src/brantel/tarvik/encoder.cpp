// The non-template helpers of the shared encoder logic: binding code buffers,
// the empty classes, the undecodable code's error, presized dicts.
#include "encoder.hpp"


#include <cstring>

namespace tarvik {

namespace {

// Decides which explicit byte-order prefix is_size_t_format accepts: '<' on a little-endian build,
// '>' or '!' on a big-endian one.
constexpr bool little_endian() {
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
}

// Does a struct-module format describe exactly one size_t?
bool is_size_t_format(const char* format) {
  char mode = '@';
  // strchr also matches the terminating null, so an empty format needs the second test; without it
  // the pointer would step past the end of the string.
  if (std::strchr("@=<>!", format[0]) != nullptr && format[0] != '\0') {
    mode = *format++;
  }
  // Exactly one type character may remain: "Q" passes, while "", "QQ" and "2Q" are refused.
  if (format[0] == '\0' || format[1] != '\0') {
    return false;
  }
  const char c = format[0];
  if (mode == '@') {
    // Native sizes follow the platform's C types, so 'L' counts only where unsigned long is as
    // wide as size_t.
    return (c == 'L' && sizeof(unsigned long) == sizeof(size_t)) || c == 'Q';
  }
  // Standard sizes: only Q is 8 bytes; the byte order must be ours.
  const bool native_order = mode == '=' || (mode == '<') == little_endian();
  // On a little-endian machine "<Q" gives true == true and is accepted, while ">Q" gives false ==
  // true and is refused.
  return native_order && c == 'Q';
}

// The element type named in a dtype mismatch message.
const char* describe_format(const char* format) {
  if (format[0] != '\0' && std::strchr("@=<>!", format[0]) != nullptr) ++format;
  // Only the first type character is examined (two after 'Z'), so "QQ" is named like a single 'Q'.
  switch (format[0]) {
    case 'c': return "'char'";
    case 'b': return "'signed char'";
    case 'B': return "'unsigned char'";
    case '?': return "'bool'";
    case 'h': return "'short'";
    case 'H': return "'unsigned short'";
    case 'i': return "'int'";
    case 'I': return "'unsigned int'";
    case 'l': return "'long'";
    case 'L': return "'unsigned long'";
    case 'q': return "'long long'";
    case 'Q': return "'unsigned long long'";
    case 'n': return "'Py_ssize_t'";
    case 'N': return "'size_t'";
    case 'e': return "'half'";
    case 'f': return "'float'";
    case 'd': return "'double'";
    case 'g': return "'long double'";
    case 'Z':
      switch (format[1]) {
        case 'f': return "'complex float'";
        case 'd': return "'complex double'";
        case 'g': return "'complex long double'";
        default: return "unparseable format string";
      }
    case 'T': return "a struct";
    case 'O': return "Python object";
    case 'P': return "a pointer";
    case 's':
    case 'p': return "a string";
    case '\0': return "end";
    default: return "unparseable format string";
  }
}

}  // namespace

// On success `codes` points into the memory `buffer` holds, so the caller must keep `buffer` alive
// while reading. None succeeds with a null pointer and a count of 0.
bool bind_codes(PyObject* seq, HeldBuffer& buffer, const char*& codes, Py_ssize_t& count) {
  codes = nullptr;
  count = 0;
  if (seq == Py_None) {
    return true;
  }
  if (!buffer.acquire(seq, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) {
    return false;
  }
  const Py_buffer& view = buffer.view();
  if (view.ndim != 1) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 1, view.ndim);
    return false;
  }
  // Under the buffer protocol a null format means unsigned bytes, which the next check then
  // refuses.
  const char* format = view.format != nullptr ? view.format : "B";
  if (!is_size_t_format(format)) {
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'", "size_t", "'",
                 describe_format(format));
    return false;
  }
  // load_code() steps by sizeof(size_t), so the exporter's item size must agree with its format.
  // Past this check the size is also nonzero, which the division below relies on.
  if (view.itemsize != static_cast<Py_ssize_t>(sizeof(size_t))) {
    PyErr_Format(PyExc_ValueError, "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                 static_cast<size_t>(view.itemsize), view.itemsize == 1 ? "" : "s", "size_t", sizeof(size_t),
                 sizeof(size_t) == 1 ? "" : "s");
    return false;
  }
  count = view.shape != nullptr ? view.shape[0] : view.len / view.itemsize;
  // With zero or one item the stride is never used to reach another, so its value does not matter.
  if (count >= 2 && view.strides != nullptr && view.strides[0] != view.itemsize) {
    PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
    return false;
  }
  codes = static_cast<const char*>(view.buf);
  return true;
}

PyObject* empty_numpy_array() {
  OwnedRef np(module_global(names().np));
  if (!np) return nullptr;
  OwnedRef array(PyObject_GetAttr(np.get(), names().array));
  if (!array) return nullptr;
  OwnedRef empty(PyList_New(0));
  if (!empty) return nullptr;
  return PyObject_CallOneArg(array.get(), empty.get());
}

// With 5 labels and 3 classes, code 5 gets the first message and code 4 the second.
void raise_undecodable_code(size_t code, size_t label_count, size_t class_count) {
  if (code >= label_count) {
    PyErr_Format(PyExc_IndexError, "code %zu is out of range for an encoder with %zu labels", code, label_count);
  } else {
    // Only a finalize() override that leaves classes unbuilt gets here.
    PyErr_Format(PyExc_IndexError, "code %zu is not in classes (length %zu): finalize() did not rebuild it",
                 code, class_count);
  }
}

PyObject* new_dict(size_t n) {
  // The size is only a hint to CPython: the dict starts empty and can still grow beyond n.
  return _PyDict_NewPresized(static_cast<Py_ssize_t>(n));
}

}  // namespace tarvik
