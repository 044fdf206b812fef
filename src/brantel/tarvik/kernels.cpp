// brantel._kernels: the native paths of the encoder layer, a second module in
// the shared object of brantel.tarvik so that it reaches the encoder records.
// brantel._native loads it from that file once brantel.tarvik is imported.
#include "kernels.hpp"

#include "arguments.hpp"
#include "arrow_export.hpp"
#include "hash.hpp"
#include "module_objects.hpp"
#include "ownership.hpp"
#include "state.hpp"
#include "traceback.hpp"

#include <utility>

namespace tarvik {

PyObject* empty_code_array() {
  OwnedRef np(module_global(names().np));
  if (!np) return nullptr;
  return PyObject_CallMethod(np.get(), "empty", "ns", Py_ssize_t{0}, "uint64");
}

namespace {

// The caller's array that a call writes its codes into, in place of a new
// one: set around the call, and taken by the first result array the call
// asks for (in the calling thread, before any item is read).
struct CodesInto {
  PyObject* array;  // borrowed: the caller holds it, and its buffer, for the call
  size_t* codes;
  Py_ssize_t length;
};
thread_local const CodesInto* codes_into = nullptr;

}  // namespace

size_t* call_codes(Py_ssize_t length, OwnedRef& array, size_t* (*new_array)(Py_ssize_t, OwnedRef&)) {
  if (const CodesInto* into = std::exchange(codes_into, nullptr); into != nullptr) {
    if (into->length != length) {
      PyErr_Format(PyExc_ValueError, "out has room for %zd codes, not the %zd of seq", into->length, length);
      return nullptr;
    }
    array.reset(Py_NewRef(into->array));
    return into->codes;
  }
  if (length == 0) {
    array.reset(empty_code_array());
    return nullptr;
  }
  return new_array(length, array);
}

namespace {

const Site learn_site{nullptr, "brantel._kernels.learn"};
const Site encode_site{nullptr, "brantel._kernels.encode"};
const Site learn_encode_site{nullptr, "brantel._kernels.learn_encode"};
const Site size_site{nullptr, "brantel._kernels.size"};
const Site hash_site{nullptr, "brantel._kernels.hash_bytes"};
const Site threads_site{nullptr, "brantel._kernels.items_per_thread"};
const Site memo_site{nullptr, "brantel._kernels.memo_labels"};
const Site state_limit_site{nullptr, "brantel._kernels.state_label_limit"};
const Site source_site{nullptr, "brantel._kernels.source"};
const Site read_unlocked_site{nullptr, "brantel._kernels.read_unlocked"};
const Site init_site{nullptr, "init brantel._kernels"};

// The table for the encoder's type (or a subclass of it); TypeError otherwise.
const KernelTable* kernels_of(PyObject* encoder) {
  if (PyObject_TypeCheck(encoder, &StringLabelEncoder_Type)) return &string_kernels;
  if (PyObject_TypeCheck(encoder, &BytesLabelEncoder_Type)) return &bytes_kernels;
  PyErr_Format(PyExc_TypeError, "expected a StringLabelEncoder or BytesLabelEncoder, not %.200s",
               Py_TYPE(encoder)->tp_name);
  return nullptr;
}

MissingSet missing_of(PyObject* tuple) {
  return MissingSet(&PyTuple_GET_ITEM(tuple, 0), PyTuple_GET_SIZE(tuple));
}

// A code argument: an int in [0, 2**64), for PyArg_ParseTuple's "O&".
int code_converter(PyObject* object, void* code) {
  if (!PyLong_Check(object)) {
    PyErr_Format(PyExc_TypeError, "a code must be an int, not %.200s", Py_TYPE(object)->tp_name);
    return 0;
  }
  const size_t value = PyLong_AsSize_t(object);
  if (value == static_cast<size_t>(-1) && PyErr_Occurred()) return 0;
  *static_cast<size_t*>(code) = value;
  return 1;
}

// How many threads a call may read a column on: 1 .. 1024.
bool threads_ok(Py_ssize_t threads) {
  if (threads >= 1 && threads <= 1024) return true;
  PyErr_Format(PyExc_ValueError, "threads must be 1 to 1024, not %zd", threads);
  return false;
}

// The caller's `out` (None: none) that one call writes its codes into: a
// writable, C-contiguous, one-dimensional buffer of size_t, held for the
// call. A call whose Python code (a __len__) runs this one may have set its
// own, not yet taken: it is set again when this call ends.
class CodesIntoScope {
 public:
  CodesIntoScope() = default;
  CodesIntoScope(const CodesIntoScope&) = delete;
  CodesIntoScope& operator=(const CodesIntoScope&) = delete;
  ~CodesIntoScope() { codes_into = before_; }

  bool bind(PyObject* out) {
    codes_into = nullptr;
    if (out == Py_None) return true;
    const char* codes = nullptr;
    Py_ssize_t length = 0;
    if (!bind_codes(out, buffer_, codes, length)) return false;
    into_ = {out, reinterpret_cast<size_t*>(const_cast<char*>(codes)), length};
    codes_into = &into_;
    return true;
  }

 private:
  const CodesInto* before_ = codes_into;
  HeldBuffer buffer_;
  CodesInto into_{};
};

// learn(encoder, seq, missing, stop_at_missing, threads=1) -> (first_missing_position, missing_count)
PyObject* learn(PyObject*, PyObject* args, PyObject* kwargs) {
  static Keywords keywords({"encoder", "seq", "missing", "stop_at_missing", "threads"});
  PyObject *encoder, *seq, *missing;
  int stop_at_missing = 0;
  Py_ssize_t threads = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO!p|n:learn", keywords.names, &encoder, &seq, &PyTuple_Type,
                                   &missing, &stop_at_missing, &threads) ||
      !threads_ok(threads)) {
    return TARVIK_FAIL(learn_site);
  }
  const KernelTable* kernels = kernels_of(encoder);
  MissingCount result;
  if (kernels == nullptr ||
      !kernels->learn(encoder, seq, missing_of(missing), stop_at_missing, result, static_cast<size_t>(threads))) {
    return TARVIK_FAIL(learn_site);
  }
  PyObject* pair = Py_BuildValue("LL", static_cast<long long>(result.first), static_cast<long long>(result.count));
  if (pair == nullptr) return TARVIK_FAIL(learn_site);
  return pair;
}

// encode(encoder, seq, missing, unknown_code, missing_code, threads=1, out=None)
//   -> (uint64 array, items given missing_code, items given unknown_code);
//   the array is `out` where it is given.
PyObject* encode(PyObject*, PyObject* args, PyObject* kwargs) {
  static Keywords keywords({"encoder", "seq", "missing", "unknown_code", "missing_code", "threads", "out"});
  PyObject *encoder, *seq, *missing, *out = Py_None;
  size_t unknown_code = 0, missing_code = 0;
  Py_ssize_t threads = 1;
  CodesIntoScope into;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO!O&O&|nO:encode", keywords.names, &encoder, &seq,
                                   &PyTuple_Type, &missing, code_converter, &unknown_code, code_converter,
                                   &missing_code, &threads, &out) ||
      !threads_ok(threads) || !into.bind(out)) {
    return TARVIK_FAIL(encode_site);
  }
  const KernelTable* kernels = kernels_of(encoder);
  ReadRules::Tally tally;
  PyObject* codes = kernels == nullptr ? nullptr
                                       : kernels->encode(encoder, seq, missing_of(missing), unknown_code,
                                                         missing_code, tally, static_cast<size_t>(threads));
  if (codes == nullptr) return TARVIK_FAIL(encode_site);
  PyObject* result = Py_BuildValue("Nnn", codes, static_cast<Py_ssize_t>(tally.missing),
                                   static_cast<Py_ssize_t>(tally.unknown));
  if (result == nullptr) return TARVIK_FAIL(encode_site);
  return result;
}

// learn_encode(encoder, seq, missing, stop_at_missing, missing_code, threads=1, out=None)
//   -> (uint64 array, first_missing_position, missing_count); the array is
//   `out` where it is given.
PyObject* learn_encode(PyObject*, PyObject* args, PyObject* kwargs) {
  static Keywords keywords({"encoder", "seq", "missing", "stop_at_missing", "missing_code", "threads", "out"});
  PyObject *encoder, *seq, *missing, *out = Py_None;
  int stop_at_missing = 0;
  size_t missing_code = 0;
  Py_ssize_t threads = 1;
  CodesIntoScope into;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO!pO&|nO:learn_encode", keywords.names, &encoder, &seq,
                                   &PyTuple_Type, &missing, &stop_at_missing, code_converter, &missing_code,
                                   &threads, &out) ||
      !threads_ok(threads) || !into.bind(out)) {
    return TARVIK_FAIL(learn_encode_site);
  }
  const KernelTable* kernels = kernels_of(encoder);
  MissingCount counted;
  PyObject* codes = kernels == nullptr
                        ? nullptr
                        : kernels->learn_encode(encoder, seq, missing_of(missing), stop_at_missing, missing_code,
                                                counted, static_cast<size_t>(threads));
  if (codes == nullptr) return TARVIK_FAIL(learn_encode_site);
  PyObject* result = Py_BuildValue("NLL", codes, static_cast<long long>(counted.first),
                                   static_cast<long long>(counted.count));
  if (result == nullptr) return TARVIK_FAIL(learn_encode_site);
  return result;
}

// size(encoder) -> the number of labels learnt
PyObject* size(PyObject*, PyObject* encoder) {
  const KernelTable* kernels = kernels_of(encoder);
  PyObject* count = kernels == nullptr ? nullptr : PyLong_FromSize_t(kernels->size(encoder));
  if (count == nullptr) return TARVIK_FAIL(size_site);
  return count;
}

// hash_bytes(data, key=None) -> the labels' 32-bit hash of the bytes of
// `data`, under the process's key or under `key` (four ints below 2**64).
// For tests: that every byte and every key word reaches the hash.
PyObject* hash_bytes(PyObject*, PyObject* args) {
  Py_buffer data;
  PyObject* key_words = Py_None;
  if (!PyArg_ParseTuple(args, "y*|O:hash_bytes", &data, &key_words)) return TARVIK_FAIL(hash_site);
  HashKey key = hash_key;
  bool ok = true;
  if (key_words != Py_None) {
    if (!PyTuple_Check(key_words) || PyTuple_GET_SIZE(key_words) != 4) {
      PyErr_SetString(PyExc_TypeError, "key must be a tuple of 4 ints");
      ok = false;
    }
    for (Py_ssize_t i = 0; ok && i < 4; ++i) {
      key.word[i] = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(key_words, i));
      ok = !PyErr_Occurred();
    }
  }
  const tarvik::Hash hash = ok ? tarvik::hash_bytes(data.buf, static_cast<size_t>(data.len), key) : 0;
  PyBuffer_Release(&data);
  if (!ok) return TARVIK_FAIL(hash_site);
  return PyLong_FromUnsignedLong(hash);
}

// items_per_thread(n) -> the number before: the fewest items a column read
// gives a thread of its own. For tests, that small columns take every path.
PyObject* set_items_per_thread(PyObject*, PyObject* arg) {
  const Py_ssize_t n = PyLong_AsSsize_t(arg);
  if (n == -1 && PyErr_Occurred()) return TARVIK_FAIL(threads_site);
  if (n < 1) {
    PyErr_SetString(PyExc_ValueError, "items_per_thread must be at least 1");
    return TARVIK_FAIL(threads_site);
  }
  return PyLong_FromLongLong(items_per_thread.exchange(n));
}

// Sets a count that tests lower to the int `arg`, 0 to `most`; the count before.
PyObject* exchange_count(PyObject* arg, std::atomic<size_t>& count, size_t most, const char* name, const Site& site) {
  const Py_ssize_t n = PyLong_AsSsize_t(arg);
  if (n == -1 && PyErr_Occurred()) return TARVIK_FAIL(site);
  if (n < 0 || static_cast<size_t>(n) > most) {
    PyErr_Format(PyExc_ValueError, "%s must be 0 to %zu", name, most);
    return TARVIK_FAIL(site);
  }
  return PyLong_FromSize_t(count.exchange(static_cast<size_t>(n)));
}

// memo_labels(n) -> the number before: the vocabulary size from which a
// column is read in prefetched blocks rather than through the memo, at most
// what the memo holds. For tests, that small vocabularies take both paths.
PyObject* set_memo_labels(PyObject*, PyObject* arg) {
  return exchange_count(arg, memo_labels, ShortMemo::most_labels, "memo_labels", memo_site);
}

// state_label_limit(n) -> the limit before: the most labels an encoder's
// __getstate__ writes (2**31, as a state's codes are signed 32-bit). For
// tests, that the refusal is seen without 2**31 labels.
PyObject* set_state_label_limit(PyObject*, PyObject* arg) {
  return exchange_count(arg, state_label_limit, size_t{1} << 31, "state_label_limit", state_limit_site);
}

// source(seq) -> what reads `seq`: "objects" (its own iteration), "numpy",
// "pandas objects", "pandas categorical", "pandas arrow", "categorical",
// "arrow array" or "arrow". The layer asks it rather than guessing.
PyObject* source(PyObject*, PyObject* seq) {
  const Source found = column_source(seq);
  if (found == Source::failed) return TARVIK_FAIL(source_site);
  return PyUnicode_FromString(source_name(found));
}

// read_unlocked(seq) -> whether brantel's readers read `seq` from its buffers,
// mostly without the interpreter lock: Arrow data and Categoricals. NumPy
// arrays and pandas object columns are read with it, as their items are.
PyObject* read_unlocked(PyObject*, PyObject* seq) {
  switch (column_source(seq)) {
    case Source::failed: return TARVIK_FAIL(read_unlocked_site);
    case Source::arrow:
    case Source::arrow_array:
    case Source::pandas_arrow:
    case Source::categorical:
    case Source::pandas_categorical: Py_RETURN_TRUE;
    case Source::objects:
    case Source::numpy:
    case Source::pandas_objects: break;
  }
  Py_RETURN_FALSE;
}

// The module objects it reads belong to brantel.tarvik: refuse to run without it, or
// in an interpreter other than the one that loaded it.
int kernels_exec(PyObject*) {
  const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (module_objects.module == nullptr || module_objects.first_interpreter != current) {
    PyErr_SetString(PyExc_ImportError, "brantel._kernels needs brantel.tarvik imported in this interpreter");
    TARVIK_FAIL(init_site);
    return -1;
  }
  return 0;
}

// The signatures lead the docstrings, so that inspect.signature (and with
// it the check of the stub, _kernels.pyi) reads them.
PyMethodDef kernel_functions[] = {
    {"learn", as_method(learn), METH_VARARGS | METH_KEYWORDS,
     "learn($module, /, encoder, seq, missing, stop_at_missing, threads=1)\n--\n\n"
     "partial_fit with missing items left out: (first missing position or -1, missing count)."},
    {"encode", as_method(encode), METH_VARARGS | METH_KEYWORDS,
     "encode($module, /, encoder, seq, missing, unknown_code, missing_code, threads=1, out=None)\n--\n\n"
     "The codes (in out, where given), and how many items were given missing_code and unknown_code."},
    {"learn_encode", as_method(learn_encode), METH_VARARGS | METH_KEYWORDS,
     "learn_encode($module, /, encoder, seq, missing, stop_at_missing, missing_code, threads=1, out=None)\n--\n\n"
     "learn, then encode, in one pass: (codes (in out, where given), first missing position or -1, missing "
     "count)."},
    {"size", as_method(size), METH_O, "size($module, encoder, /)\n--\n\nThe number of labels learnt."},
    {"hash_bytes", as_method(hash_bytes), METH_VARARGS,
     "hash_bytes($module, data, key=None, /)\n--\n\nThe labels' hash of data, under the process's key or key."},
    {"items_per_thread", as_method(set_items_per_thread), METH_O,
     "items_per_thread($module, n, /)\n--\n\nSets the fewest items a thread reads; returns the number before."},
    {"state_label_limit", as_method(set_state_label_limit), METH_O,
     "state_label_limit($module, n, /)\n--\n\nSets the most labels a state holds; returns the limit before."},
    {"memo_labels", as_method(set_memo_labels), METH_O,
     "memo_labels($module, n, /)\n--\n\nSets the vocabulary size from which columns are read in blocks; returns the "
     "number before."},
    {"source", as_method(source), METH_O, "source($module, seq, /)\n--\n\nThe name of what reads seq."},
    {"read_unlocked", as_method(read_unlocked), METH_O,
     "read_unlocked($module, seq, /)\n--\n\nWhether seq is read from its buffers, mostly without the lock."},
    {"export_labels", as_method(export_labels), METH_VARARGS,
     "export_labels($module, encoder, start=0, /)\n--\n\nA handle on the labels from code start on, copied."},
    {"labels_from_buffers", as_method(labels_from_buffers), METH_VARARGS | METH_KEYWORDS,
     "labels_from_buffers($module, /, text, offsets, data)\n--\n\nA handle on labels given as Arrow buffers."},
    {"labels_buffers", as_method(labels_buffers), METH_O,
     "labels_buffers($module, handle, /)\n--\n\nThe handle's offsets and data, as bytes."},
    {"encoder_buffers", as_method(encoder_buffers), METH_O,
     "encoder_buffers($module, encoder, /)\n--\n\nThe encoder's labels as Arrow's offsets and data, in one copy."},
    {"load_labels", as_method(load_labels), METH_VARARGS | METH_KEYWORDS,
     "load_labels($module, /, encoder, offsets, data)\n--\n\nLoads labels given as Arrow buffers into an empty "
     "encoder: "
     "None, or (earlier, position) of the first repeat."},
    {"labels_length", as_method(labels_length), METH_O,
     "labels_length($module, handle, /)\n--\n\nThe number of labels of the handle."},
    {"arrow_capsules", as_method(arrow_capsules), METH_O,
     "arrow_capsules($module, handle, /)\n--\n\nThe schema and array capsules of a new Arrow array of them."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot kernel_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(kernels_exec)},
    {0, nullptr},
};

PyModuleDef kernels_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_kernels",
    .m_doc = "Native paths of brantel's encoder layer; private.",
    .m_size = 0,
    .m_methods = kernel_functions,
    .m_slots = kernel_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace tarvik

PyMODINIT_FUNC PyInit__kernels(void) { return PyModuleDef_Init(&tarvik::kernels_definition); }
