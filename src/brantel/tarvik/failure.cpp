// Raising the failures a read recorded, once the interpreter lock is held.
#include "failure.hpp"

#include <cassert>
#include <cstdarg>
#include <cstdio>

#include "native_errors.hpp"
#include "ownership.hpp"

namespace tarvik {

namespace {

const char empty_data[1] = {0};

}  // namespace

void Failure::message(PyObject* type, const char* format, ...) noexcept {
  kind_ = Kind::message;
  type_ = type;
  va_list args;
  va_start(args, format);
  std::vsnprintf(text_, sizeof text_, format, args);
  va_end(args);
}

void Failure::raise() const {
  assert(kind_ != Kind::none && kind_ != Kind::not_label && kind_ != Kind::unknown);  // those are the encoder's
  switch (kind_) {
    case Kind::memory:
      PyErr_NoMemory();
      return;
    case Kind::message:
      PyErr_SetString(type_, text_);
      return;
    case Kind::utf8: {
      // The very error that decoding these bytes in Python raises.
      OwnedRef text(PyUnicode_DecodeUTF8(size_ == 0 ? empty_data : data_, static_cast<Py_ssize_t>(size_), "strict"));
      if (text) PyErr_SetString(PyExc_ValueError, "invalid UTF-8 text");
      return;
    }
    case Kind::native:
      guarded([&] { std::rethrow_exception(native_); });
      return;
    default:
      PyErr_SetString(PyExc_SystemError, "a read failed without a reason");
      return;
  }
}

}  // namespace tarvik
