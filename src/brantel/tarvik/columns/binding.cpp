// Recognising and binding columnar inputs: NumPy arrays, pandas columns and
// Arrow producers become the chunks of a Column.
//
// Everything a producer says is checked before or while it is read: buffer
// counts, lengths, offsets (monotone within the data), view buffer indices,
// dictionary indices. A producer that lies is refused with ValueError; no
// input can make a read leave the buffers it describes.
#include "columns/column.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#include "columns/arrow_abi.hpp"
#include "columns/items.hpp"
#include "module_objects.hpp"
#include "native_errors.hpp"
#include "ownership.hpp"

namespace tarvik {

namespace {

// An Arrow structure moved out of its capsule or producer: released exactly
// once, when the column is destroyed. Producers' release callbacks are free
// of Python only by convention: they run with the lock held, and a thread
// the exiting interpreter unwinds leaves them be.
template <class Structure>
struct Released {
  // Value-initialised, so `release` starts null and an element can be appended to the holdings
  // before anything is moved into it. A null `release` means there is nothing to release.
  Structure value{};
  Released() noexcept = default;
  // A copy would release the same structure a second time. The type cannot move either, so its
  // elements are built in place, which a deque's emplace_back allows and a vector's does not.
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() {
    if (value.release != nullptr && thread_holds_interpreter()) value.release(&value);
  }
};

// A non-null address for chunks that have no bytes, so that their pointers need not be null.
const char empty_data[1] = {0};

// A new last element of `items`, or null with MemoryError set.
template <class Items, class... Args>
auto* append(Items& items, Args&&... args) {
  // Stays null if the allocation throws: guarded() turns the exception into the Python error and
  // the caller sees the null. In a deque the returned pointer survives later appends; in a vector
  // such as `refs` it holds until the next one.
  typename Items::value_type* element = nullptr;
  guarded([&] { element = &items.emplace_back(std::forward<Args>(args)...); });
  return element;
}

// Do entries [0, end) of `width` bytes each from `base` lie in the address
// space, with byte offsets that an int64 holds? The interface gives no buffer
// sizes: this is what can be checked of an extent before it is read.
bool addressable(const void* base, int64_t end, int64_t width) noexcept {
  // Dividing the limit comes before the product below, so `end * width` cannot overflow. With a
  // width of 8, the largest `end` let through is the int64 maximum divided by 8.
  if (end < 0 || end > std::numeric_limits<int64_t>::max() / width) return false;
  const auto bytes = static_cast<uintptr_t>(end * width);
  // Compares with the room left above `base` instead of forming `base + bytes`, which could wrap
  // around to a small address. A null `base` passes, so callers test for missing buffers
  // themselves.
  return bytes <= std::numeric_limits<uintptr_t>::max() - reinterpret_cast<uintptr_t>(base);
}

// Do the validity bits of items [0, offset + length) lie in the address space?
bool bits_addressable(const ArrowArray& array) noexcept {
  // Rounds up to whole bytes with one to spare at multiples of 8: 5 items give 5 / 8 + 1 = 1 byte,
  // 8 items give 2. The sum must already be known not to overflow, so both callers check length
  // and offset first. An absent validity buffer passes.
  return addressable(array.buffers[0], (array.offset + array.length) / 8 + 1, 1);
}

bool refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Sets ValueError and returns false, so that a bool function can write `return refuse(...)`; a
// function that returns Opened calls it and then returns failed. Text beyond 239 characters is cut
// off.
bool refuse(const char* format, ...) {
  char text[240];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  PyErr_SetString(PyExc_ValueError, text);
  return false;
}

}  // namespace

// Owns what the chunks of a Column point into: Python references, buffer views, Arrow structures
// and the tables built while binding. It must live as long as the chunks do. Most members are
// deques because chunks and callbacks keep addresses of elements while later appends still happen.
struct Column::Holdings {
  // Destroyed bottom-up: arrays before the streams they came from.
  std::vector<OwnedRef> refs;
  std::deque<HeldBuffer> buffers;
  std::deque<Released<ArrowArrayStream>> streams;
  std::deque<Released<ArrowSchema>> schemas;
  std::deque<Released<ArrowArray>> arrays;
  // One vector for each dictionary: the chunks of its values, to which the dictionary chunk points
  // through `entries`. Once that pointer is taken the vector must not grow, or its storage could
  // move.
  std::deque<std::vector<Chunk>> entries;
  // For each view array, the addresses of its data buffers, with their sizes at the same positions
  // in `variadic_sizes`.
  std::deque<std::vector<const char*>> variadic;
  std::deque<std::vector<int64_t>> variadic_sizes;
};

// Defined here, after Holdings is complete, because the compiler needs the complete type to
// destroy the unique_ptr that holds it.
Column::Column() noexcept = default;

// A producer's release callback may run Python code: never with an error pending.
Column::~Column() {
  if (!holdings_ || !thread_holds_interpreter()) return;
  PyObject* error = PyErr_GetRaisedException();
  // Reset by hand rather than left to member destruction, which would run after this body, when
  // the saved error is already back in place.
  holdings_.reset();
  if (error != nullptr) PyErr_SetRaisedException(error);
}

// -- binding ---------------------------------------------------------------------

struct ColumnBuilder {
  // `null_value_` may be set while the sources are still being opened, but the chunks gather in a
  // separate vector and reach the column in finish().
  Column& column;
  Column::Holdings& hold;

  // Adds the chunks of `seq` to `out`.
  Opened any(PyObject* seq, std::vector<Chunk>& out);
  // The openers share one protocol. `column` means the chunks were added; `objects` means no error
  // is set and the input is to be walked as ordinary Python objects; `failed` means a Python error
  // is set. After the last two `out` may hold partial results, which the callers do not use.
  Opened numpy(PyObject* array, std::vector<Chunk>& out);
  Opened pandas_objects(PyObject* object, std::vector<Chunk>& out);
  Opened categorical(PyObject* values, std::vector<Chunk>& out);
  Opened pandas_arrow(PyObject* values, std::vector<Chunk>& out);
  Opened arrow(PyObject* producer, std::vector<Chunk>& out);
  Opened arrow_stream(PyObject* capsule, std::vector<Chunk>& out);
  Opened arrow_array(PyObject* pair, std::vector<Chunk>& out);
  // Runs before the arrays are bound. It reports the layout of the values in `layout` and
  // describes the index type in `index`, which bind_array() then uses as the template for its
  // dictionary chunks.
  Opened bind_schema(const ArrowSchema& schema, Chunk::Layout& layout, Chunk& index);
  bool bind_array(const ArrowArray& array, const ArrowSchema& schema, Chunk::Layout layout, const Chunk& index,
                  std::vector<Chunk>& out);
  // Checks and binds the strings or bytes themselves, whether they are the array's own items or
  // the values of its dictionary.
  bool bind_values(const ArrowArray& array, Chunk::Layout layout, Chunk& chunk);

  // Takes over the reference it is given, also on failure, and holds it until the column is
  // destroyed. Null is accepted as the result of a failed call, whose error stays set.
  bool keep(PyObject* adopted) {
    OwnedRef owned(adopted);
    if (!owned) return false;
    OwnedRef* slot = append(hold.refs);
    if (slot != nullptr) *slot = std::move(owned);
    return slot != nullptr;
  }

  // The column stores a bare pointer, so a reference goes into the holdings first; without it the
  // value could be freed while the column still hands it out.
  void set_null_value(PyObject* value) {
    if (keep(Py_NewRef(value))) {
      column.null_value_ = value;
    } else {
      PyErr_Clear();  // None stays the null value
    }
  }

  bool finish(std::vector<Chunk>& chunks) {
    int64_t total = 0;
    for (Chunk& chunk : chunks) {
      // Compares before adding, so that `total` cannot overflow. Chunks of 3 and 2 items give a
      // column of length 5.
      if (chunk.length > std::numeric_limits<Py_ssize_t>::max() - total) return refuse("the column is too long");
      total += chunk.length;
      for (size_t j = 0; j < chunk.entry_chunks; ++j) {
        // One part of plain Python objects among the entries is enough to clear the flag for the
        // whole dictionary chunk.
        chunk.native_entries = chunk.native_entries && chunk.entries[j].layout != Chunk::Layout::objects;
      }
    }
    // The swap comes after the length checks, so a refused column never receives its chunks.
    column.chunks_.swap(chunks);
    column.length_ = static_cast<Py_ssize_t>(total);
    return true;
  }
};

namespace {

// A new reference to obj.<name>, or null with the error set.
PyObject* attribute(PyObject* object, PyObject* name) { return PyObject_GetAttr(object, name); }

bool has_type_attribute(PyObject* object, PyObject* name) {
  // Looks along the type's bases, as the interpreter does for special methods: an attribute set on
  // the instance does not count, no descriptor runs and no error is raised. The result is
  // borrowed, hence no release.
  return _PyType_Lookup(Py_TYPE(object), name) != nullptr;
}

// A module already imported (never imports): a new reference, or null without an error.
PyObject* imported(const char* name) {
  OwnedRef module_name(PyUnicode_FromString(name));
  if (!module_name) {
    PyErr_Clear();
    return nullptr;
  }
  // If the module has not been imported, no object can be an instance of its classes, so its
  // absence is an ordinary answer and costs no import.
  PyObject* module = PyImport_GetModule(module_name.get());
  if (module == nullptr) PyErr_Clear();
  return module;
}

// Is `object` exactly of the type module.<name>?
bool is_exactly(PyObject* object, PyObject* module, const char* name) {
  OwnedRef type(PyObject_GetAttrString(module, name));
  if (!type) {
    PyErr_Clear();
    return false;
  }
  // Compares identity with the class the module holds now. A subclass is not accepted, nor is an
  // unrelated class that merely has the same name.
  return reinterpret_cast<PyObject*>(Py_TYPE(object)) == type.get();
}

// Is `object` an instance of module.<name>? -1 with the error set.
int is_instance(PyObject* object, PyObject* module, const char* name) {
  OwnedRef type(PyObject_GetAttrString(module, name));
  if (!type) {
    // A module without that name, such as a pandas that lacks the dtype class, counts as "not an
    // instance". A negative result can come only from the instance check below.
    PyErr_Clear();
    return 0;
  }
  return PyObject_IsInstance(object, type.get());
}

// The layout of an Arrow value format for labels of `kind`.
bool value_layout(const char* format, LabelKind kind, Chunk::Layout& layout) noexcept {
  // The kind picks the spelling: text accepts u, U and vu, and the other kind accepts z, Z and vz.
  // A binary array is therefore not bound for text labels, nor a string array for bytes; both end
  // up as `objects`.
  const char* const names[3] = {kind == LabelKind::text ? "u" : "z", kind == LabelKind::text ? "U" : "Z",
                                kind == LabelKind::text ? "vu" : "vz"};
  const Chunk::Layout layouts[3] = {Chunk::Layout::offsets32, Chunk::Layout::offsets64, Chunk::Layout::views};
  for (int k = 0; k < 3; ++k) {
    if (std::strcmp(format, names[k]) == 0) {
      layout = layouts[k];
      return true;
    }
  }
  return false;
}

bool index_type(const char* format, Chunk& index) noexcept {
  // Index formats are a single character. The empty string is tested first, so that format[1] is
  // not read beyond the terminator.
  if (format[0] == '\0' || format[1] != '\0') return false;
  switch (format[0]) {
    // Lower case is signed and upper case unsigned, with c, s, i and l standing for 1, 2, 4 and 8
    // bytes. Other formats leave `index` untouched and the caller falls back to objects.
    case 'c': index.index_width = 1, index.index_signed = true; return true;
    case 'C': index.index_width = 1, index.index_signed = false; return true;
    case 's': index.index_width = 2, index.index_signed = true; return true;
    case 'S': index.index_width = 2, index.index_signed = false; return true;
    case 'i': index.index_width = 4, index.index_signed = true; return true;
    case 'I': index.index_width = 4, index.index_signed = false; return true;
    case 'l': index.index_width = 8, index.index_signed = true; return true;
    case 'L': index.index_width = 8, index.index_signed = false; return true;
    default: return false;
  }
}

constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

}  // namespace

namespace {

// Might `seq` offer its items as buffers? Cheap: lists, tuples and most
// iterables are told apart by their type alone.
bool may_be_column(PyObject* seq) {
  if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) return false;
  // NumPy's type carries its module in tp_name while classes written in Python have the bare name.
  // A match here makes only a candidate, since any class may be called Series; column_source()
  // confirms it by identity.
  const char* type_name = Py_TYPE(seq)->tp_name;
  for (const char* name :
       {"numpy.ndarray", "Series", "Index", "CategoricalIndex", "Categorical", "ArrowStringArray", "ArrowExtensionArray"}) {
    if (std::strcmp(type_name, name) == 0) return true;
  }
  return has_type_attribute(seq, names().arrow_c_stream) || has_type_attribute(seq, names().arrow_c_array);
}

// The source of a pandas Series or Index, by its dtype.
Source pandas_source(PyObject* object, PyObject* pandas_module) {
  OwnedRef dtype(attribute(object, names().dtype));
  if (!dtype) return Source::failed;
  const int is_categorical = is_instance(dtype.get(), pandas_module, "CategoricalDtype");
  const int arrow_dtype = is_categorical == 0 ? is_instance(dtype.get(), pandas_module, "ArrowDtype") : 0;
  const int string_dtype = arrow_dtype == 0 ? is_instance(dtype.get(), pandas_module, "StringDtype") : 0;
  if (is_categorical < 0 || arrow_dtype < 0 || string_dtype < 0) return Source::failed;
  if (is_categorical) return Source::pandas_categorical;
  if (arrow_dtype) return Source::pandas_arrow;
  if (string_dtype) {
    OwnedRef storage(attribute(dtype.get(), names().storage));
    if (!storage) return Source::failed;
    const bool arrow_backed =
        PyUnicode_Check(storage.get()) && PyUnicode_CompareWithASCIIString(storage.get(), "pyarrow") == 0;
    // Otherwise its strings are Python objects in a NumPy array (missing
    // ones its na_value), which iteration yields as they are.
    return arrow_backed ? Source::pandas_arrow : Source::pandas_objects;
  }
  // An object column is read as its NumPy array, whose items are what iteration yields.
  const int is_object = PyObject_RichCompareBool(dtype.get(), reinterpret_cast<PyObject*>(&PyBaseObject_Type), Py_EQ);
  if (is_object < 0) return Source::failed;
  return is_object ? Source::pandas_objects : Source::objects;
}

}  // namespace

// Decides how an input will be read, without reading its items. The exact NumPy and pandas types
// are tested before the Arrow methods, because pandas objects may offer an Arrow export too and
// would otherwise take that path. `failed` leaves an error set.
Source column_source(PyObject* seq) {
  if (!may_be_column(seq)) return Source::objects;
  const char* type_name = Py_TYPE(seq)->tp_name;
  if (std::strcmp(type_name, "numpy.ndarray") == 0) {
    OwnedRef np(module_global(names().np));
    if (!np) return Source::failed;
    return is_exactly(seq, np.get(), "ndarray") ? Source::numpy : Source::objects;
  }
  if (OwnedRef pandas_module(imported("pandas")); pandas_module) {
    for (const char* name : {"Series", "Index", "CategoricalIndex"}) {
      if (std::strcmp(type_name, name) == 0 && is_exactly(seq, pandas_module.get(), name)) {
        return pandas_source(seq, pandas_module.get());
      }
    }
    // pandas' own arrays, bare: a Categorical, and Arrow-backed arrays.
    if (std::strcmp(type_name, "Categorical") == 0 && is_exactly(seq, pandas_module.get(), "Categorical")) {
      return Source::categorical;
    }
    if (OwnedRef arrays(imported("pandas.arrays")); arrays) {
      for (const char* name : {"ArrowStringArray", "ArrowExtensionArray"}) {
        if (std::strcmp(type_name, name) == 0 && is_exactly(seq, arrays.get(), name)) return Source::arrow_array;
      }
    }
    // Their subclasses iterate as they choose, frames by column: as objects.
    for (const char* name : {"Series", "Index", "DataFrame"}) {
      const int instance = is_instance(seq, pandas_module.get(), name);
      // An instance that gets this far is not one of the exact types handled above, or is a
      // DataFrame. Returning here keeps it from being taken for an Arrow producer below.
      if (instance != 0) return instance < 0 ? Source::failed : Source::objects;
    }
  }
  // A frame's Arrow export converts every column: iterate it as before.
  if (std::strcmp(type_name, "DataFrame") == 0) return Source::objects;
  const bool arrow = has_type_attribute(seq, names().arrow_c_stream) || has_type_attribute(seq, names().arrow_c_array);
  return arrow ? Source::arrow : Source::objects;
}

// A label for each source. `objects` and `failed` share one, as neither is read as a column.
const char* source_name(Source source) noexcept {
  switch (source) {
    case Source::numpy: return "numpy";
    case Source::pandas_objects: return "pandas objects";
    case Source::pandas_categorical: return "pandas categorical";
    case Source::pandas_arrow: return "pandas arrow";
    case Source::categorical: return "categorical";
    case Source::arrow_array: return "arrow array";
    case Source::arrow: return "arrow";
    case Source::objects:
    case Source::failed: break;
  }
  return "objects";
}

Opened ColumnBuilder::any(PyObject* seq, std::vector<Chunk>& out) {
  // Every source is named, so that a new one is a compiler warning here
  // rather than read as another.
  const Source source = column_source(seq);
  switch (source) {
    case Source::objects: return Opened::objects;
    case Source::failed: return Opened::failed;
    case Source::numpy: return numpy(seq, out);
    case Source::categorical: return categorical(seq, out);
    case Source::arrow_array: return pandas_arrow(seq, out);
    case Source::arrow: return arrow(seq, out);
    case Source::pandas_objects: return pandas_objects(seq, out);
    case Source::pandas_categorical:
    case Source::pandas_arrow: {
      // A pandas column's values: its Categorical or its Arrow-backed array.
      OwnedRef values(attribute(seq, names().array));
      if (!values) return Opened::failed;
      return source == Source::pandas_categorical ? categorical(values.get(), out) : pandas_arrow(values.get(), out);
    }
  }
  __builtin_unreachable();  // column_source gives one of the above
}

// -- NumPy ------------------------------------------------------------------------

Opened ColumnBuilder::numpy(PyObject* array, std::vector<Chunk>& out) {
  // The view goes into the holdings before it is acquired, because the chunk points straight into
  // the array's memory. It stays held when the array turns out to be unsuitable.
  HeldBuffer* buffer = append(hold.buffers);
  if (buffer == nullptr) return Opened::failed;
  if (!buffer->acquire(array, PyBUF_RECORDS_RO)) {
    // Dtypes that export no buffer (datetimes, ...) are walked as objects.
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_BufferError) &&
        !PyErr_ExceptionMatches(PyExc_TypeError)) {
      return Opened::failed;
    }
    PyErr_Clear();
    return Opened::objects;
  }
  const Py_buffer& view = buffer->view();
  // Only one-dimensional arrays become a chunk: iterating over a 2-D array yields rows, not
  // labels.
  if (view.ndim != 1 || view.shape == nullptr || view.strides == nullptr) return Opened::objects;
  const char* format = view.format != nullptr ? view.format : "B";
  char order = '@';
  // Splits the byte-order mark from the format; the loop below then skips the item length. On a
  // little-endian machine, ">5w" gives order '>' and leaves "w", with an itemsize of 20 for five
  // UCS-4 characters. strchr also finds the terminator, so an empty format is excluded separately.
  if (std::strchr("@=<>!|", format[0]) != nullptr && format[0] != '\0') order = *format++;
  while (*format >= '0' && *format <= '9') ++format;
  Chunk chunk;
  chunk.length = view.shape[0];
  chunk.values = static_cast<const char*>(view.buf);
  // The distance between items, not their size: it is larger for a slice with a step and negative
  // for a reversed view, where `buf` points to the first item in iteration order.
  chunk.stride = view.strides[0];
  chunk.itemsize = view.itemsize;
  if (std::strcmp(format, "O") == 0 && view.itemsize == static_cast<Py_ssize_t>(sizeof(PyObject*))) {
    chunk.layout = Chunk::Layout::objects;
  } else if (std::strcmp(format, column.kind_ == LabelKind::text ? "w" : "s") == 0) {
    chunk.layout = Chunk::Layout::fixed;
    chunk.ucs4 = column.kind_ == LabelKind::text;
    // Byte order matters for UCS-4 text alone; bytes items are read one byte at a time.
    chunk.swapped = chunk.ucs4 && (order == '!' || order == (little_endian ? '>' : '<'));
    if (chunk.ucs4 && view.itemsize % 4 != 0) return Opened::objects;
  } else {
    return Opened::objects;
  }
  return append(out, chunk) != nullptr ? Opened::column : Opened::failed;
}

// -- pandas ------------------------------------------------------------------------

Opened ColumnBuilder::pandas_objects(PyObject* object, std::vector<Chunk>& out) {
  OwnedRef array(PyObject_CallMethodNoArgs(object, names().to_numpy));
  // The array may be a fresh one that nobody else refers to, so it is kept before its memory is
  // used. keep() appends, which is why the next line finds it at the back of `refs`.
  if (!array || !keep(array.release())) return Opened::failed;
  PyObject* ndarray = hold.refs.back().get();
  if (std::strcmp(Py_TYPE(ndarray)->tp_name, "numpy.ndarray") != 0) return Opened::objects;
  return numpy(ndarray, out);
}

// A pandas array that holds an Arrow array: read as that array, its missing
// value pandas' own.
Opened ColumnBuilder::pandas_arrow(PyObject* values, std::vector<Chunk>& out) {
  OwnedRef chunked(PyObject_CallMethodNoArgs(values, names().arrow_array));
  if (!chunked || !keep(chunked.release())) return Opened::failed;
  // arrow() falls back to None as the null value. The dtype's own na_value replaces it afterwards,
  // so the order of the two steps matters.
  const Opened opened = arrow(hold.refs.back().get(), out);
  if (opened == Opened::column) {
    OwnedRef dtype(attribute(values, names().dtype));
    OwnedRef na_value(dtype ? attribute(dtype.get(), names().na_value) : nullptr);
    if (!na_value) return Opened::failed;
    set_null_value(na_value.get());
  }
  return opened;
}

// Codes and categories: the categories become the entries of one dictionary
// chunk over the codes, so each is looked up once, at its first use.
Opened ColumnBuilder::categorical(PyObject* values, std::vector<Chunk>& out) {
  OwnedRef codes(attribute(values, names().codes));
  if (!codes) return Opened::failed;
  OwnedRef categories(attribute(values, names().categories));
  if (!categories) return Opened::failed;
  std::vector<Chunk>* entries = append(hold.entries);
  if (entries == nullptr) return Opened::failed;
  const Opened opened = any(categories.get(), *entries);
  if (opened != Opened::column) return opened;
  for (const Chunk& part : *entries) {
    if (part.layout == Chunk::Layout::dictionary) return Opened::objects;  // no dictionary of dictionaries
  }
  if (std::strcmp(Py_TYPE(codes.get())->tp_name, "numpy.ndarray") != 0) return Opened::objects;
  HeldBuffer* buffer = append(hold.buffers);
  if (buffer == nullptr || !buffer->acquire(codes.get(), PyBUF_RECORDS_RO)) return Opened::failed;
  const Py_buffer& view = buffer->view();
  const char* format = view.format != nullptr ? view.format : "B";
  if (format[0] == '@' || format[0] == '=' || format[0] == (little_endian ? '<' : '>')) ++format;
  Chunk chunk;
  chunk.layout = Chunk::Layout::dictionary;
  chunk.negative_null = true;
  chunk.index_signed = true;
  if (view.ndim != 1 || view.shape == nullptr || view.strides == nullptr || format[0] == '\0' || format[1] != '\0' ||
      std::strchr("bhilq", format[0]) == nullptr ||
      (view.itemsize != 1 && view.itemsize != 2 && view.itemsize != 4 && view.itemsize != 8)) {
    return Opened::objects;
  }
  chunk.index_width = static_cast<uint8_t>(view.itemsize);
  chunk.length = view.shape[0];
  chunk.values = static_cast<const char*>(view.buf);
  chunk.stride = view.strides[0];
  chunk.entries = entries->data();
  chunk.entry_chunks = entries->size();
  for (const Chunk& part : *entries) chunk.entry_count += part.length;
  // What iteration yields for code -1: the categories' missing value, or NaN.
  OwnedRef dtype(attribute(categories.get(), names().dtype));
  if (!dtype) return Opened::failed;
  OwnedRef na_value(attribute(dtype.get(), names().na_value));
  if (!na_value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Opened::failed;
    PyErr_Clear();
    na_value.reset(PyFloat_FromDouble(Py_NAN));
    if (!na_value) return Opened::failed;
  }
  set_null_value(na_value.get());
  return append(out, chunk) != nullptr ? Opened::column : Opened::failed;
}

// -- Arrow -----------------------------------------------------------------------

Opened ColumnBuilder::arrow(PyObject* producer, std::vector<Chunk>& out) {
  // A producer that offers both methods is read as a stream, which can deliver several chunks; the
  // array method yields one.
  const bool stream = has_type_attribute(producer, names().arrow_c_stream);
  OwnedRef exported(PyObject_CallMethodNoArgs(producer, stream ? names().arrow_c_stream : names().arrow_c_array));
  if (!exported) return Opened::failed;
  const Opened opened = stream ? arrow_stream(exported.get(), out) : arrow_array(exported.get(), out);
  // Set only when nothing else has chosen a null value. None is not put into the holdings.
  if (opened == Opened::column && column.null_value_ == nullptr) column.null_value_ = Py_None;
  return opened;
}

// Moves the structure out of a capsule: the capsule's destructor then has
// nothing to release.
template <class Structure>
static bool take_capsule(PyObject* capsule, const char* name, Released<Structure>& owner) {
  // Checks the name before the pointer is cast, since the name is what tells which structure the
  // capsule carries.
  if (!PyCapsule_IsValid(capsule, name)) {
    return refuse("the Arrow export is not a PyCapsule named '%s'", name);
  }
  auto* source = static_cast<Structure*>(PyCapsule_GetPointer(capsule, name));
  if (source == nullptr) return false;
  if (source->release == nullptr) return refuse("the Arrow export in '%s' is already released", name);
  // The bytes are copied first and the source is marked released next. Without the second step,
  // the capsule's destructor and `owner` would both release the same structure.
  owner.value = *source;
  source->release = nullptr;
  return true;
}

Opened ColumnBuilder::arrow_stream(PyObject* capsule, std::vector<Chunk>& out) {
  // Both slots are made before the capsule is emptied, so running out of memory here leaves the
  // stream with its capsule.
  Released<ArrowArrayStream>* stream = append(hold.streams);
  Released<ArrowSchema>* schema = stream != nullptr ? append(hold.schemas) : nullptr;
  if (schema == nullptr || !take_capsule(capsule, "arrow_array_stream", *stream)) return Opened::failed;
  ArrowArrayStream& s = stream->value;
  if (s.get_schema == nullptr || s.get_next == nullptr) {
    refuse("invalid Arrow stream: it has no get_schema or get_next");
    return Opened::failed;
  }
  auto stream_error = [&](int code) {
    const char* text = s.get_last_error != nullptr ? s.get_last_error(&s) : nullptr;
    // The message belongs to the stream and may change with the next call on it, so it is copied
    // into the exception at once. The 160-character limit leaves room for the rest of the text in
    // refuse()'s buffer.
    refuse("the Arrow stream failed (error %d): %.160s", code, text != nullptr ? text : "no message");
    return Opened::failed;
  };
  if (const int code = s.get_schema(&s, &schema->value); code != 0) return stream_error(code);
  if (schema->value.release == nullptr) {
    refuse("invalid Arrow stream: its schema is released");
    return Opened::failed;
  }
  Chunk::Layout layout{};
  Chunk index;
  // One schema serves the whole stream, so it is bound once, before any array is fetched. A type
  // without usable labels ends here with `objects`.
  const Opened bound = bind_schema(schema->value, layout, index);
  if (bound != Opened::column) return bound;
  for (;;) {
    // Each array gets its own slot before it is fetched, because its chunk points into the buffers
    // until the column goes. The last slot stays empty: a stream signals its end with success and
    // a null `release`.
    Released<ArrowArray>* array = append(hold.arrays);
    if (array == nullptr) return Opened::failed;
    if (const int code = s.get_next(&s, &array->value); code != 0) return stream_error(code);
    if (array->value.release == nullptr) break;  // the end of the stream
    if (!bind_array(array->value, schema->value, layout, index, out)) return Opened::failed;
  }
  return Opened::column;
}

Opened ColumnBuilder::arrow_array(PyObject* pair, std::vector<Chunk>& out) {
  if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
    refuse("__arrow_c_array__ must return a (schema, array) pair of PyCapsules");
    return Opened::failed;
  }
  // Both slots exist before either capsule is emptied. If the second capsule is refused, the
  // schema already moved is released together with the holdings.
  Released<ArrowSchema>* schema = append(hold.schemas);
  Released<ArrowArray>* array = schema != nullptr ? append(hold.arrays) : nullptr;
  if (array == nullptr || !take_capsule(PyTuple_GET_ITEM(pair, 0), "arrow_schema", *schema) ||
      !take_capsule(PyTuple_GET_ITEM(pair, 1), "arrow_array", *array)) {
    return Opened::failed;
  }
  Chunk::Layout layout{};
  Chunk index;
  const Opened bound = bind_schema(schema->value, layout, index);
  if (bound != Opened::column) return bound;
  return bind_array(array->value, schema->value, layout, index, out) ? Opened::column : Opened::failed;
}

// The value layout of a schema, and for a dictionary type its index type.
// objects when the type holds no labels of the wanted kind.
Opened ColumnBuilder::bind_schema(const ArrowSchema& schema, Chunk::Layout& layout, Chunk& index) {
  if (schema.format == nullptr) {
    refuse("invalid Arrow schema: it has no format");
    return Opened::failed;
  }
  const ArrowSchema* values = &schema;
  // Doubles as the "not a dictionary" marker that bind_array() tests.
  index.layout = Chunk::Layout::objects;  // no dictionary
  if (schema.dictionary != nullptr) {
    // For a dictionary type the schema's own format describes the indices, and the format of the
    // labels is found in the nested schema.
    if (!index_type(schema.format, index)) return Opened::objects;
    index.layout = Chunk::Layout::dictionary;
    values = schema.dictionary;
    if (values->format == nullptr) {
      refuse("invalid Arrow schema: its dictionary has no format");
      return Opened::failed;
    }
    // A dictionary whose values are dictionary-encoded again is left to iteration.
    if (values->dictionary != nullptr) return Opened::objects;
  }
  return value_layout(values->format, column.kind_, layout) ? Opened::column : Opened::objects;
}

bool ColumnBuilder::bind_array(const ArrowArray& array, const ArrowSchema& schema, Chunk::Layout layout,
                               const Chunk& index, std::vector<Chunk>& out) {
  Chunk chunk;
  // Without a dictionary, the array's items are the labels themselves. With one, the array holds
  // indices and the labels are bound from `array.dictionary`.
  if (index.layout != Chunk::Layout::dictionary) {
    if (!bind_values(array, layout, chunk)) return false;
  } else {
    (void)schema;
    // The signs are tested first, so the subtraction cannot overflow; after this check `offset +
    // length` is a valid int64 and may be used below.
    if (array.length < 0 || array.offset < 0 || array.length > std::numeric_limits<int64_t>::max() - array.offset) {
      return refuse("invalid Arrow array: length %lld at offset %lld", static_cast<long long>(array.length),
                    static_cast<long long>(array.offset));
    }
    if (array.n_buffers != 2 || array.buffers == nullptr) {
      return refuse("invalid Arrow array: a dictionary array has 2 buffers, not %lld",
                    static_cast<long long>(array.n_buffers));
    }
    // The extent starts at the buffer's beginning, not at the offset: offset 2 and length 3 with
    // 2-byte indices cover 5 entries, or 10 bytes.
    if (!bits_addressable(array) || !addressable(array.buffers[1], array.offset + array.length, index.index_width)) {
      return refuse("invalid Arrow array: length %lld at offset %lld", static_cast<long long>(array.length),
                    static_cast<long long>(array.offset));
    }
    if (array.dictionary == nullptr || array.dictionary->release == nullptr) {
      return refuse("invalid Arrow array: a dictionary array without its dictionary");
    }
    // Copies the layout, width and signedness found by bind_schema(); the fields below are this
    // array's own.
    chunk = index;
    chunk.length = array.length;
    chunk.offset = array.offset;
    chunk.validity = static_cast<const uint8_t*>(array.buffers[0]);
    chunk.values = static_cast<const char*>(array.buffers[1]);
    chunk.stride = index.index_width;
    if (chunk.values == nullptr && chunk.length > 0) return refuse("invalid Arrow array: no index buffer");
    // A vector of exactly one chunk, as an Arrow dictionary is a single array. It goes into the
    // holdings because the chunk refers to it by pointer.
    std::vector<Chunk>* entries = append(hold.entries, 1);
    if (entries == nullptr || !bind_values(*array.dictionary, layout, entries->front())) return false;
    chunk.entries = entries->data();
    chunk.entry_chunks = 1;
    chunk.entry_count = entries->front().length;
  }
  // An empty array is valid but adds no chunk, so a stream may contain empty batches.
  return chunk.length == 0 || append(out, chunk) != nullptr;
}

bool ColumnBuilder::bind_values(const ArrowArray& array, Chunk::Layout layout, Chunk& chunk) {
  using column_detail::load;
  // One stricter than the check for indices: n items have n + 1 offsets, so `offset + length + 1`
  // must fit as well.
  if (array.length < 0 || array.offset < 0 || array.length > std::numeric_limits<int64_t>::max() - array.offset - 1) {
    return refuse("invalid Arrow array: length %lld at offset %lld", static_cast<long long>(array.length),
                  static_cast<long long>(array.offset));
  }
  const bool views = layout == Chunk::Layout::views;
  // A view names its buffer with an int32: at most 2**31 data buffers.
  constexpr int64_t most_view_buffers = 3 + (int64_t{1} << 31);
  // String and binary arrays have three buffers: validity, offsets and data. A view array has
  // validity, views, any number of data buffers and finally their sizes, hence at least three.
  if ((views ? array.n_buffers < 3 || array.n_buffers > most_view_buffers : array.n_buffers != 3) ||
      array.buffers == nullptr) {
    return refuse("invalid Arrow array: %lld buffers for a %s array", static_cast<long long>(array.n_buffers),
                  views ? "view" : "string or binary");
  }
  const int64_t width = views ? 16 : layout == Chunk::Layout::offsets64 ? 8 : 4;
  // `!views` adds the closing offset. For offset 2 and length 3, 32-bit offsets need 6 entries of
  // 4 bytes, or 24 bytes, while views need 5 entries of 16, or 80.
  if (!bits_addressable(array) || !addressable(array.buffers[1], array.offset + array.length + !views, width)) {
    return refuse("invalid Arrow array: length %lld at offset %lld", static_cast<long long>(array.length),
                  static_cast<long long>(array.offset));
  }
  chunk.layout = layout;
  chunk.length = array.length;
  chunk.offset = array.offset;
  chunk.validity = static_cast<const uint8_t*>(array.buffers[0]);
  chunk.values = static_cast<const char*>(array.buffers[1]);
  // Must come before anything is read: an empty array may come without an offsets buffer, so even
  // its first offset can't be relied upon.
  if (chunk.length == 0) {
    chunk.values = chunk.data = empty_data;
    return true;
  }
  if (chunk.values == nullptr) return refuse("invalid Arrow array: no offsets or views buffer");
  if (views) {
    // The data buffers lie between the views and the sizes. With n_buffers 5 there are two, in
    // buffers[2] and buffers[3], and buffers[4] holds their sizes as two int64 values. The count
    // may be 0 when all the strings are short enough to sit inside their views.
    const int64_t count = array.n_buffers - 3;
    const char* sizes = static_cast<const char*>(array.buffers[array.n_buffers - 1]);
    if (count > 0 && sizes == nullptr) return refuse("invalid Arrow array: no variadic buffer sizes");
    std::vector<const char*>* pointers = append(hold.variadic, static_cast<size_t>(count));
    std::vector<int64_t>* lengths = pointers != nullptr ? append(hold.variadic_sizes, static_cast<size_t>(count)) : nullptr;
    if (lengths == nullptr) return false;
    for (int64_t k = 0; k < count; ++k) {
      const int64_t size = load<int64_t>(sizes + 8 * k);
      const char* data = static_cast<const char*>(array.buffers[2 + k]);
      // A null data buffer is accepted if its size is 0.
      if (size < 0 || (size > 0 && data == nullptr)) {
        return refuse("invalid Arrow array: variadic buffer %lld has size %lld", static_cast<long long>(k),
                      static_cast<long long>(size));
      }
      (*pointers)[static_cast<size_t>(k)] = data;
      (*lengths)[static_cast<size_t>(k)] = size;
    }
    chunk.variadic = pointers->data();
    chunk.variadic_sizes = lengths->data();
    chunk.variadic_count = count;
    return true;
  }
  const bool wide = layout == Chunk::Layout::offsets64;
  auto offset_at = [&](int64_t i) -> int64_t {
    const char* at = chunk.values + i * width;
    return wide ? load<int64_t>(at) : load<int32_t>(at);
  };
  // Reads the offsets at both ends of the slice. With offsets 0, 3, 5, 9, offset 1 and length 2,
  // `first` is 3 and `last` is 9.
  chunk.first = offset_at(array.offset);
  chunk.last = offset_at(array.offset + array.length);
  if (chunk.first < 0 || chunk.last < chunk.first) {
    return refuse("invalid Arrow array: offsets run from %lld to %lld", static_cast<long long>(chunk.first),
                  static_cast<long long>(chunk.last));
  }
  const char* data = static_cast<const char*>(array.buffers[2]);
  // If all items are empty the data buffer may be null; empty_data stands in for it below.
  if (data == nullptr && chunk.last > chunk.first) return refuse("invalid Arrow array: no data buffer");
  // Points to the first byte of the slice, not of the buffer, so `first` must be subtracted from
  // an offset before it is applied here: with `first` 3, offset 5 lies at data + 2.
  chunk.data = data == nullptr ? empty_data : data + chunk.first;
  return true;
}

// -- the entry point ---------------------------------------------------------------

Opened open_column(PyObject* seq, LabelKind kind, Column& column) {
  // Plain lists and tuples leave here before anything is allocated, with the column untouched.
  if (!may_be_column(seq)) return Opened::objects;
  if (!guarded([&] { column.holdings_ = std::make_unique<Column::Holdings>(); })) return Opened::failed;
  column.kind_ = kind;
  ColumnBuilder builder{column, *column.holdings_};
  // Gathered locally so that a failed or unsuitable input gives the column no chunks. Whatever was
  // acquired on the way stays in the column's holdings until the column is destroyed.
  std::vector<Chunk> chunks;
  const Opened opened = builder.any(seq, chunks);
  if (opened != Opened::column) return opened;
  // Sources that name no missing value of their own, such as NumPy arrays, get None.
  if (column.null_value_ == nullptr) column.null_value_ = Py_None;
  return builder.finish(chunks) ? Opened::column : Opened::failed;
}

}  // namespace tarvik
