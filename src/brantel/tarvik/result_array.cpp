// The result array type "brantel.tarvik.array": a minimal buffer exporter.
#include "result_array.hpp"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "module_objects.hpp"
#include "ownership.hpp"

namespace tarvik {

namespace {

// Shape and stride live inside the record, so an exported view points at
// storage that lives exactly as long as the exporter.
struct ResultArray {
  PyObject ob_base;
  Py_ssize_t shape;
  Py_ssize_t stride;  // == item size: mode "c"
  char* data;         // malloc'd, owned
  const char* format; // "Q"-like code format or "O"
  bool holds_objects;
};

constexpr char code_format_string[] = "Q";  // size_t: 8 bytes (encoder.hpp)

void result_array_dealloc(PyObject* self) {
  auto* array = reinterpret_cast<ResultArray*>(self);
  if (array->holds_objects && array->data != nullptr) {
    auto** items = reinterpret_cast<PyObject**>(array->data);
    for (Py_ssize_t i = 0; i < array->shape; ++i) {
      Py_XDECREF(items[i]);
    }
  }
  std::free(array->data);
  Py_TYPE(self)->tp_free(self);
}

int result_array_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* array = reinterpret_cast<ResultArray*>(self);
  view->buf = array->data;
  view->obj = Py_NewRef(self);
  view->len = array->shape * array->stride;
  view->itemsize = array->stride;
  view->readonly = 0;
  view->ndim = 1;
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(array->format) : nullptr;
  view->shape = (flags & PyBUF_ND) ? &array->shape : nullptr;
  view->strides = (flags & PyBUF_STRIDES) ? &array->stride : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

PyBufferProcs result_array_buffer = {
    .bf_getbuffer = result_array_getbuffer,
    .bf_releasebuffer = nullptr,
};

// A large block comes fresh from the system, and a page fault per 4 KiB of
// it would cost more than filling it: ask for huge pages, as NumPy does for
// its own large arrays. Only whole pages inside the block are advised.
void advise_huge_pages([[maybe_unused]] char* data, [[maybe_unused]] size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr size_t large = size_t{1} << 22, page = 4096;
  if (size < large) return;
  const auto start = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~uintptr_t{page - 1};
  const auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~uintptr_t{page - 1};
  (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // a hint: failure changes nothing
#endif
}

PyObject* new_result_array(Py_ssize_t n, Py_ssize_t item_size, const char* format) {
  if (n <= 0) {
    PyErr_Format(PyExc_ValueError, "Invalid shape in axis %d: %zd.", 0, n);
    return nullptr;
  }
  OwnedRef self(ResultArray_Type.tp_alloc(&ResultArray_Type, 0));
  if (!self) {
    return nullptr;
  }
  auto* array = reinterpret_cast<ResultArray*>(self.get());
  array->shape = n;
  array->stride = item_size;
  array->format = format;
  array->holds_objects = format[0] == 'O';
  array->data = n > PY_SSIZE_T_MAX / item_size ? nullptr
                                               : static_cast<char*>(std::malloc(static_cast<size_t>(n * item_size)));
  if (array->data == nullptr) {
    array->shape = 0;  // nothing for the release to visit
    PyErr_SetString(PyExc_MemoryError, "unable to allocate array data.");
    return nullptr;
  }
  advise_huge_pages(array->data, static_cast<size_t>(n * item_size));
  return self.release();
}

}  // namespace

PyTypeObject ResultArray_Type = static_type({
    .name = "brantel.tarvik.array",
    .basic_size = sizeof(ResultArray),
    .dealloc = result_array_dealloc,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,  // made only by the methods
    .buffer = &result_array_buffer,
});

PyObject* new_code_array(Py_ssize_t n, size_t** codes) {
  PyObject* array = new_result_array(n, sizeof(size_t), code_format_string);
  if (array != nullptr) {
    *codes = reinterpret_cast<size_t*>(reinterpret_cast<ResultArray*>(array)->data);
  }
  return array;
}

PyObject* new_object_array(Py_ssize_t n, PyObject*** items) {
  PyObject* array = new_result_array(n, sizeof(PyObject*), "O");
  if (array != nullptr) {
    auto** slots = reinterpret_cast<PyObject**>(reinterpret_cast<ResultArray*>(array)->data);
    for (Py_ssize_t i = 0; i < n; ++i) {
      slots[i] = Py_NewRef(Py_None);
    }
    *items = slots;
  }
  return array;
}

PyObject* hand_over(PyObject* array) {
  OwnedRef np(module_global(names().np));
  if (!np) {
    return nullptr;
  }
  OwnedRef asarray(PyObject_GetAttr(np.get(), names().asarray));
  if (!asarray) {
    return nullptr;
  }
  return PyObject_CallOneArg(asarray.get(), array);
}

}  // namespace tarvik
