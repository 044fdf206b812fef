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
#include <utility>

#include "arguments.hpp"
#include "bytes_traits.hpp"
#include "native_errors.hpp"
#include "ownership.hpp"
#include "traceback.hpp"
#include "columns/arrow_abi.hpp"
#include "gate.hpp"
#include "hash.hpp"
#include "string_traits.hpp"
#include "text.hpp"

namespace tarvik {

namespace {

const Site export_site{nullptr, "brantel._kernels.export_labels"};
const Site from_buffers_site{nullptr, "brantel._kernels.labels_from_buffers"};
const Site buffers_site{nullptr, "brantel._kernels.labels_buffers"};
const Site length_site{nullptr, "brantel._kernels.labels_length"};
const Site capsules_site{nullptr, "brantel._kernels.arrow_capsules"};
const Site encoder_buffers_site{nullptr, "brantel._kernels.encoder_buffers"};
const Site load_site{nullptr, "brantel._kernels.load_labels"};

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

// A label lying in a caller's buffer, as the store takes it: text is raw
// bytes, checked once copied.
template <class T>
typename T::Key make_key(const char* at, size_t size) {
  if constexpr (std::is_same_v<T, StringTraits>) {
    return Text{at, size, nullptr, Form::raw};
  } else {
    return std::string_view(at, size);
  }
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

// The number of labels that a buffer of int64 offsets describes (one more
// offset than labels), within what a vocabulary holds. False with ValueError set.
bool label_count(const Py_buffer& offsets, size_t& count) {
  const size_t offset_bytes = static_cast<size_t>(offsets.len);
  if (offset_bytes == 0 || offset_bytes % sizeof(int64_t) != 0) {
    return refuse("the offsets must be int64 values, one more than the labels, not %zd bytes", offsets.len);
  }
  count = offset_bytes / sizeof(int64_t) - 1;
  if (count > CodeIndex::max_labels) return refuse("%zu labels are more than a vocabulary holds", count);
  return true;
}

// Labels given as Arrow buffers, int64 offsets and data, held while they
// are read: both C-contiguous, `count` the labels the offsets describe.
struct LabelBuffers {
  HeldBuffer offsets, data;
  size_t count = 0;

  // False with an exception set.
  bool hold(PyObject* offsets_object, PyObject* data_object) {
    return offsets.acquire(offsets_object, PyBUF_C_CONTIGUOUS) && data.acquire(data_object, PyBUF_C_CONTIGUOUS) &&
           label_count(offsets.view(), count);
  }
};

// Checks offsets (a copy nobody else writes) of `count` labels in data_size
// bytes: from 0, each within the one before and the data's end, the last at
// that end. False with ValueError set.
bool offsets_ok(const int64_t* offsets, size_t count, long long data_size) {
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
  return true;
}

// Copies offsets and data given by a caller into `labels` (made for their
// sizes), checking them as they lie in the copy: offsets_ok, and text that is
// UTF-8 label by label. False with ValueError set.
bool checked_copy(ExportedLabels& labels, const void* offsets_given, const void* data_given, long long data_size) {
  int64_t* offsets = labels.offsets.get();
  const size_t count = labels.count;
  std::memcpy(offsets, offsets_given, (count + 1) * sizeof(int64_t));
  if (!offsets_ok(offsets, count, data_size)) return false;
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

// Learns `count` labels (checked offsets into `data`, which another thread
// may be writing) into the empty vocabulary of `self`, label k with code k,
// sized once: each label is copied to the arena, checked (text) and hashed
// there, and indexed. The index finds a repeat when its hash matches, the
// only comparison made. Returns the position of the first repeat (its code
// in `earlier`), count when there is none, or -1 with an exception set.
template <class T>
Py_ssize_t load_into(Encoder<T>* self, const int64_t* offsets, size_t count, const char* data, Code& earlier) {
  using Store = std::remove_reference_t<decltype(self->_labels.store)>;
  Gate::Exclusive writing(self->gate, Gate::Lock::held);
  auto& labels = self->_labels;
  if (labels.size() != 0) {
    refuse("the encoder already holds %zu labels", labels.size());
    return -1;
  }
  size_t k = 0;
  bool utf8 = true;
  const bool ok = guarded([&] {
    labels.store.reserve(count, static_cast<size_t>(offsets[count]));
    labels.index.reserve(count);
    // The slot of a label some way ahead, hashed where it lies, is
    // prefetched: a hint only, what is indexed is hashed from its copy.
    const size_t ahead = labels.index.wants_prefetch() ? 16 : 0;
    for (; k < count; ++k) {
      if (ahead != 0 && k + ahead < count) {
        const int64_t later = offsets[k + ahead];
        labels.index.prefetch(hash_bytes(data + later, static_cast<size_t>(offsets[k + ahead + 1] - later)));
      }
      const char* at = data + offsets[k];
      const auto size = static_cast<size_t>(offsets[k + 1] - offsets[k]);
      typename Store::Staged staged(labels.store, make_key<T>(at, size));
      if (!staged.valid()) {
        utf8 = false;
        return;
      }
      const auto& copy = staged.key();
      earlier = labels.index.learn(Store::hash(copy), [&](Code code) { return labels.store.equal(code, copy); },
                                   [&] { return staged.keep(); });
      if (earlier != k) return;
    }
  });
  if (!ok) return -1;
  if (!utf8) {
    refuse("label %zu is not valid UTF-8", k);
    return -1;
  }
  return static_cast<Py_ssize_t>(k);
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

// Copies the labels of `self` from code `start` on, at the gate, into the
// buffers that room(count, bytes) makes (int64_t* offsets, char* data; null
// offsets with an exception set). False with an exception set. A str label
// with a lone surrogate has no UTF-8 form, which Arrow text must be:
// ValueError.
template <class T, class Room>
bool copy_out(Encoder<T>* self, size_t start, Room&& room) {
  Gate::Shared reading(self->gate, Gate::Lock::held);
  const auto& store = self->_labels.store;
  const LabelArena& arena = store.arena();
  const size_t size = store.size();
  start = std::min(start, size);
  if constexpr (std::is_same_v<T, StringTraits>) {
    const Code surrogate = store.first_surrogate(static_cast<Code>(start));
    if (surrogate != CodeIndex::none) {
      PyErr_Format(PyExc_ValueError, "the label of code %u holds a lone surrogate, which UTF-8 text cannot hold",
                   surrogate);
      return false;
    }
  }
  const size_t base = start == 0 ? 0 : arena.ends()[start - 1];
  const size_t bytes = arena.bytes() - base;
  const size_t count = size - start;
  const auto [offsets, data] = room(count, bytes);
  if (offsets == nullptr) return false;
  const size_t* ends = arena.ends() + start;
  offsets[0] = 0;
  for (size_t k = 0; k < count; ++k) offsets[k + 1] = static_cast<int64_t>(ends[k] - base);
  if (bytes > 0) std::memcpy(data, arena.data() + base, bytes);
  return true;
}

// Calls work(self) with the encoder record of its type; TypeError (false) for another type.
template <class Work>
bool with_encoder(PyObject* encoder, Work&& work) {
  if (PyObject_TypeCheck(encoder, &StringLabelEncoder_Type)) {
    return work(EncoderObject<StringTraits>::self_of(encoder));
  }
  if (PyObject_TypeCheck(encoder, &BytesLabelEncoder_Type)) return work(EncoderObject<BytesTraits>::self_of(encoder));
  PyErr_Format(PyExc_TypeError, "expected a StringLabelEncoder or BytesLabelEncoder, not %.200s",
               Py_TYPE(encoder)->tp_name);
  return false;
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
  ExportedLabels* labels = nullptr;
  const bool ok = with_encoder(encoder, [&](auto* self) {
    constexpr bool text = std::is_same_v<std::remove_pointer_t<decltype(self)>, Encoder<StringTraits>>;
    return copy_out(self, static_cast<size_t>(start), [&](size_t count, size_t bytes) {
      labels = new_labels(text, count, bytes);
      return labels == nullptr ? std::pair<int64_t*, char*>{} : std::pair{labels->offsets.get(), labels->data.get()};
    });
  });
  if (!ok && labels != nullptr) {
    labels->drop();
    labels = nullptr;
  }
  PyObject* handle = labels == nullptr ? nullptr : new_handle(labels);
  if (handle == nullptr) return TARVIK_FAIL(export_site);
  return handle;
}

PyObject* labels_from_buffers(PyObject*, PyObject* args, PyObject* kwargs) {
  static Keywords keywords({"text", "offsets", "data"});
  int text = 0;
  PyObject *offsets_object, *data_object;
  LabelBuffers buffers;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "pOO:labels_from_buffers", keywords.names, &text, &offsets_object,
                                   &data_object) ||
      !buffers.hold(offsets_object, data_object)) {
    return TARVIK_FAIL(from_buffers_site);
  }
  const Py_buffer& data_view = buffers.data.view();
  const auto data_size = static_cast<long long>(data_view.len);
  std::unique_ptr<ExportedLabels, Dropper> labels(new_labels(text != 0, buffers.count, static_cast<size_t>(data_size)));
  if (!labels || !checked_copy(*labels, buffers.offsets.view().buf, data_view.buf, data_size)) {
    return TARVIK_FAIL(from_buffers_site);
  }
  PyObject* handle = new_handle(labels.release());
  if (handle == nullptr) return TARVIK_FAIL(from_buffers_site);
  return handle;
}

PyObject* load_labels(PyObject*, PyObject* args, PyObject* kwargs) {
  static Keywords keywords({"encoder", "offsets", "data"});
  PyObject *encoder, *offsets_object, *data_object;
  LabelBuffers buffers;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:load_labels", keywords.names, &encoder, &offsets_object,
                                   &data_object) ||
      !buffers.hold(offsets_object, data_object)) {
    return TARVIK_FAIL(load_site);
  }
  const size_t count = buffers.count;
  // The offsets are read once, into a copy: checked there, they stay true.
  std::unique_ptr<int64_t[]> offsets(new (std::nothrow) int64_t[count + 1]);
  if (!offsets) {
    PyErr_NoMemory();
    return TARVIK_FAIL(load_site);
  }
  std::memcpy(offsets.get(), buffers.offsets.view().buf, (count + 1) * sizeof(int64_t));
  const auto data_size = static_cast<long long>(buffers.data.view().len);
  if (!offsets_ok(offsets.get(), count, data_size)) return TARVIK_FAIL(load_site);
  const char* data = static_cast<const char*>(buffers.data.view().buf);
  Code earlier = 0;
  Py_ssize_t end = -1;
  with_encoder(encoder, [&](auto* self) {
    end = load_into(self, offsets.get(), count, data, earlier);
    return end >= 0;
  });
  if (end < 0) return TARVIK_FAIL(load_site);
  if (static_cast<size_t>(end) == count) Py_RETURN_NONE;
  return Py_BuildValue("In", static_cast<unsigned int>(earlier), end);
}

PyObject* encoder_buffers(PyObject*, PyObject* encoder) {
  OwnedRef offsets, data;
  const bool ok = with_encoder(encoder, [&](auto* self) {
    return copy_out(self, 0, [&](size_t count, size_t bytes) {
      offsets.reset(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>((count + 1) * sizeof(int64_t))));
      data.reset(offsets ? PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)) : nullptr);
      if (!data) return std::pair<int64_t*, char*>{};
      // PyBytes data is aligned beyond 8 bytes; written before anyone sees it.
      return std::pair{reinterpret_cast<int64_t*>(PyBytes_AS_STRING(offsets.get())), PyBytes_AS_STRING(data.get())};
    });
  });
  PyObject* pair = ok ? PyTuple_Pack(2, offsets.get(), data.get()) : nullptr;
  if (pair == nullptr) return TARVIK_FAIL(encoder_buffers_site);
  return pair;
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
