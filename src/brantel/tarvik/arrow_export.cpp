// A vocabulary's labels as an Arrow array: see arrow_export.hpp.
#include "arrow_export.hpp"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "bytes_encoder.hpp"
#include "native_errors.hpp"
#include "ownership.hpp"
#include "traceback.hpp"
#include "columns/arrow_abi.hpp"
#include "gate.hpp"
#include "string_encoder.hpp"
#include "text.hpp"

namespace tarvik {

namespace {

const Site export_site{nullptr, "brantel._kernels.export_labels"};
const Site from_buffers_site{nullptr, "brantel._kernels.labels_from_buffers"};
const Site buffers_site{nullptr, "brantel._kernels.labels_buffers"};
const Site length_site{nullptr, "brantel._kernels.labels_length"};
const Site capsules_site{nullptr, "brantel._kernels.arrow_capsules"};

// The two buffers of exported labels, shared (counted) by their handle and
// every array made from it; the last one to let go frees them.
struct ExportedLabels {
  std::atomic<size_t> references{1};
  bool text = false;
  size_t count = 0;
  std::unique_ptr<int64_t[]> offsets;  // count + 1 of them, from 0
  std::unique_ptr<char[]> data;        // offsets[count] bytes; never null

  // Throws std::bad_alloc.
  ExportedLabels(bool is_text, size_t labels, size_t bytes)
      : text(is_text), count(labels), offsets(new int64_t[labels + 1]), data(new char[bytes == 0 ? 1 : bytes]) {
    offsets[0] = 0;
  }
  void hold() noexcept { references.fetch_add(1, std::memory_order_relaxed); }
  void drop() noexcept {
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

// The new labels, or null with MemoryError set.
ExportedLabels* new_labels(bool text, size_t count, size_t bytes) {
  ExportedLabels* labels = nullptr;
  if (!guarded([&] { labels = new ExportedLabels(text, count, bytes); })) return nullptr;
  return labels;
}

struct Dropper {
  void operator()(ExportedLabels* labels) const noexcept { labels->drop(); }
};

// ValueError with a formatted text; false.
bool refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool refuse(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyErr_FormatV(PyExc_ValueError, format, args);
  va_end(args);
  return false;
}

// Copies offsets and data given by a caller into `labels` (made for their
// sizes), checking them as they lie in the copy, which nobody else writes:
// offsets from 0, each within the one before and the data's end, the last at
// that end; text that is UTF-8 label by label. False with ValueError set.
bool checked_copy(ExportedLabels& labels, const void* offsets_given, const void* data_given, long long data_size) {
  int64_t* offsets = labels.offsets.get();
  const size_t count = labels.count;
  std::memcpy(offsets, offsets_given, (count + 1) * sizeof(int64_t));
  if (offsets[0] != 0) return refuse("the first offset is %lld, not 0", static_cast<long long>(offsets[0]));
  for (size_t k = 0; k < count; ++k) {
    if (offsets[k + 1] < offsets[k] || offsets[k + 1] > data_size) {
      return refuse("offset %zu is %lld, outside %lld .. %lld", k + 1, static_cast<long long>(offsets[k + 1]),
                    static_cast<long long>(offsets[k]), data_size);
    }
  }
  if (offsets[count] != data_size) {
    return refuse("the labels end at byte %lld of %lld bytes of data", static_cast<long long>(offsets[count]),
                  data_size);
  }
  char* data = labels.data.get();
  if (data_size > 0) std::memcpy(data, data_given, static_cast<size_t>(data_size));
  if (labels.text) {
    for (size_t k = 0; k < count; ++k) {
      if (!valid_utf8(data + offsets[k], static_cast<size_t>(offsets[k + 1] - offsets[k]))) {
        return refuse("label %zu is not valid UTF-8", k);
      }
    }
  }
  return true;
}

constexpr const char* handle_name = "brantel.labels";

void free_handle(PyObject* capsule) {
  static_cast<ExportedLabels*>(PyCapsule_GetPointer(capsule, handle_name))->drop();
}

// Adopts `labels` (dropped on failure).
PyObject* new_handle(ExportedLabels* labels) {
  PyObject* handle = PyCapsule_New(labels, handle_name, free_handle);
  if (handle == nullptr) labels->drop();
  return handle;
}

ExportedLabels* labels_of(PyObject* handle) {
  if (!PyCapsule_IsValid(handle, handle_name)) {
    PyErr_Format(PyExc_TypeError, "expected exported labels, not %.200s", Py_TYPE(handle)->tp_name);
    return nullptr;
  }
  return static_cast<ExportedLabels*>(PyCapsule_GetPointer(handle, handle_name));
}

// The labels of `self` from code `start` on, copied at the gate; null with
// an exception set. A str label with a lone surrogate has no UTF-8 form,
// which Arrow text must be: ValueError.
template <class T>
ExportedLabels* exported(Encoder<T>* self, size_t start) {
  constexpr bool text = std::is_same_v<T, StringTraits>;
  Gate::Shared reading(self->gate, Gate::Lock::held);
  const auto& store = self->_labels.store;
  const LabelArena& arena = store.arena();
  const size_t size = store.size();
  start = std::min(start, size);
  if constexpr (text) {
    const Code surrogate = store.first_surrogate(static_cast<Code>(start));
    if (surrogate != CodeIndex::none) {
      PyErr_Format(PyExc_ValueError, "the label of code %u holds a lone surrogate, which UTF-8 text cannot hold",
                   surrogate);
      return nullptr;
    }
  }
  const size_t base = start == 0 ? 0 : arena.ends()[start - 1];
  const size_t bytes = arena.bytes() - base;
  ExportedLabels* labels = new_labels(text, size - start, bytes);
  if (labels == nullptr) return nullptr;
  const size_t* ends = arena.ends() + start;
  for (size_t k = 0; k < labels->count; ++k) labels->offsets[k + 1] = static_cast<int64_t>(ends[k] - base);
  if (bytes > 0) std::memcpy(labels->data.get(), arena.data() + base, bytes);
  return labels;
}

// -- Arrow arrays of exported labels ------------------------------------------

struct ArrayHold {
  ExportedLabels* labels;
  const void* buffers[3];
};

void release_array(ArrowArray* array) {
  auto* hold = static_cast<ArrayHold*>(array->private_data);
  hold->labels->drop();
  delete hold;
  array->release = nullptr;
}

void release_schema(ArrowSchema* schema) { schema->release = nullptr; }  // owns nothing: its texts are static

void free_schema_capsule(PyObject* capsule) {
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
  if (schema->release != nullptr) schema->release(schema);
  delete schema;
}

void free_array_capsule(PyObject* capsule) {
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
  if (array->release != nullptr) array->release(array);
  delete array;
}

}  // namespace

PyObject* export_labels(PyObject*, PyObject* args) {
  PyObject* encoder;
  Py_ssize_t start = 0;
  if (!PyArg_ParseTuple(args, "O|n:export_labels", &encoder, &start)) return TARVIK_FAIL(export_site);
  if (start < 0) {
    PyErr_Format(PyExc_ValueError, "start must not be negative, not %zd", start);
    return TARVIK_FAIL(export_site);
  }
  ExportedLabels* labels;
  if (PyObject_TypeCheck(encoder, &StringLabelEncoder_Type)) {
    labels = exported(EncoderObject<StringTraits>::self_of(encoder), static_cast<size_t>(start));
  } else if (PyObject_TypeCheck(encoder, &BytesLabelEncoder_Type)) {
    labels = exported(EncoderObject<BytesTraits>::self_of(encoder), static_cast<size_t>(start));
  } else {
    PyErr_Format(PyExc_TypeError, "expected a StringLabelEncoder or BytesLabelEncoder, not %.200s",
                 Py_TYPE(encoder)->tp_name);
    labels = nullptr;
  }
  PyObject* handle = labels == nullptr ? nullptr : new_handle(labels);
  if (handle == nullptr) return TARVIK_FAIL(export_site);
  return handle;
}

PyObject* labels_from_buffers(PyObject*, PyObject* args) {
  int text = 0;
  PyObject *offsets_object, *data_object;
  HeldBuffer offsets_held, data_held;
  if (!PyArg_ParseTuple(args, "pOO:labels_from_buffers", &text, &offsets_object, &data_object) ||
      !offsets_held.acquire(offsets_object, PyBUF_C_CONTIGUOUS) || !data_held.acquire(data_object, PyBUF_C_CONTIGUOUS)) {
    return TARVIK_FAIL(from_buffers_site);
  }
  const Py_buffer& offsets_view = offsets_held.view();
  const Py_buffer& data_view = data_held.view();
  const size_t offset_bytes = static_cast<size_t>(offsets_view.len);
  if (offset_bytes == 0 || offset_bytes % sizeof(int64_t) != 0) {
    refuse("the offsets must be int64 values, one more than the labels, not %zd bytes", offsets_view.len);
    return TARVIK_FAIL(from_buffers_site);
  }
  const size_t count = offset_bytes / sizeof(int64_t) - 1;
  if (count > CodeIndex::max_labels) {
    refuse("%zu labels are more than a vocabulary holds", count);
    return TARVIK_FAIL(from_buffers_site);
  }
  const auto data_size = static_cast<long long>(data_view.len);
  std::unique_ptr<ExportedLabels, Dropper> labels(new_labels(text != 0, count, static_cast<size_t>(data_size)));
  if (!labels || !checked_copy(*labels, offsets_view.buf, data_view.buf, data_size)) {
    return TARVIK_FAIL(from_buffers_site);
  }
  PyObject* handle = new_handle(labels.release());
  if (handle == nullptr) return TARVIK_FAIL(from_buffers_site);
  return handle;
}

PyObject* labels_buffers(PyObject*, PyObject* handle) {
  ExportedLabels* labels = labels_of(handle);
  if (labels == nullptr) return TARVIK_FAIL(buffers_site);
  const auto offset_bytes = static_cast<Py_ssize_t>((labels->count + 1) * sizeof(int64_t));
  const auto data_size = static_cast<Py_ssize_t>(labels->offsets[labels->count]);
  OwnedRef offsets(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(labels->offsets.get()), offset_bytes));
  OwnedRef data(offsets ? PyBytes_FromStringAndSize(labels->data.get(), data_size) : nullptr);
  PyObject* pair = data ? PyTuple_Pack(2, offsets.get(), data.get()) : nullptr;
  if (pair == nullptr) return TARVIK_FAIL(buffers_site);
  return pair;
}

PyObject* labels_length(PyObject*, PyObject* handle) {
  ExportedLabels* labels = labels_of(handle);
  PyObject* length = labels == nullptr ? nullptr : PyLong_FromSize_t(labels->count);
  if (length == nullptr) return TARVIK_FAIL(length_site);
  return length;
}

PyObject* arrow_capsules(PyObject*, PyObject* handle) {
  ExportedLabels* labels = labels_of(handle);
  if (labels == nullptr) return TARVIK_FAIL(capsules_site);
  auto* schema = new (std::nothrow) ArrowSchema{};
  auto* array = new (std::nothrow) ArrowArray{};
  auto* hold = new (std::nothrow) ArrayHold{labels, {nullptr, labels->offsets.get(), labels->data.get()}};
  if (schema == nullptr || array == nullptr || hold == nullptr) {
    delete schema;
    delete array;
    delete hold;
    PyErr_NoMemory();
    return TARVIK_FAIL(capsules_site);
  }
  *schema = ArrowSchema{.format = labels->text ? "U" : "Z",
                        .name = "",
                        .metadata = nullptr,
                        .flags = 0,
                        .n_children = 0,
                        .children = nullptr,
                        .dictionary = nullptr,
                        .release = release_schema,
                        .private_data = nullptr};
  labels->hold();
  *array = ArrowArray{.length = static_cast<int64_t>(labels->count),
                      .null_count = 0,
                      .offset = 0,
                      .n_buffers = 3,
                      .n_children = 0,
                      .buffers = hold->buffers,
                      .children = nullptr,
                      .dictionary = nullptr,
                      .release = release_array,
                      .private_data = hold};
  // Each capsule frees its struct, released first unless a consumer moved it out.
  OwnedRef schema_capsule(PyCapsule_New(schema, "arrow_schema", free_schema_capsule));
  if (!schema_capsule) {
    release_schema(schema);
    delete schema;
  }
  OwnedRef array_capsule(PyCapsule_New(array, "arrow_array", free_array_capsule));
  if (!array_capsule) {
    release_array(array);
    delete array;
  }
  if (!schema_capsule || !array_capsule) return TARVIK_FAIL(capsules_site);
  return PyTuple_Pack(2, schema_capsule.get(), array_capsule.get());
}

}  // namespace tarvik
