// StringLabelEncoder: labels are the str objects themselves, held through
// PyUnicodeSmartPtr handles in a hash map keyed by their characters. The
// interpreter lock is held throughout, finalize included: placing labels in
// _classes changes reference counts.
#include <unordered_map>
#include <utility>
#include <vector>

#include "encoder.hpp"
#include "pyunicode.hpp"

namespace tarvik {

namespace {

struct StringTraits {
  using Self = Encoder<StringTraits>;
  using Labels = std::unordered_map<PyUnicodeSmartPtr, size_t>;
  using Classes = std::vector<PyUnicodeSmartPtr>;
  using Gate = NoGate;
  using Key = PyObject*;  // a str (exact or subclass), borrowed
  using View = TextView;
  static constexpr LabelKind label_kind = LabelKind::text;
  static constexpr bool unlocked_reads = false;  // a lookup makes a str

  static constexpr const char* name = "StringLabelEncoder";
  static constexpr const char* missing_label = "_Map_base::at";  // the text of unordered_map::at
  static constexpr const char* state_key_type = "unicode";
  // Pickles hold exact str copies of str-subclass labels (numpy.str_ among
  // them), so that every pickle written here can be loaded again.
  static constexpr bool exact_state_copies = true;

  static PyTypeObject& type() noexcept { return StringLabelEncoder_Type; }

  // "expected str, <type __name__> found"
  static void raise_not_str(PyObject* item) noexcept {
    OwnedRef type_name(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(item)), names().dunder_name));
    if (!type_name) return;
    OwnedRef text(PyObject_Format(type_name.get(), names().empty_str));
    if (!text) return;
    OwnedRef message(PyUnicode_FromFormat("expected str, %U found", text.get()));
    if (message) PyErr_SetObject(PyExc_TypeError, message.get());
  }

  static bool key_of(PyObject* item, Key& key) noexcept {
    if (!PyUnicode_Check(item)) {
      raise_not_str(item);
      return false;
    }
    key = item;
    return true;
  }

  // One probe; a node is made only for a label not seen before.
  static bool learn(Labels& labels, Key key) noexcept {
    return guarded([&] {
      const size_t code = labels.size();
      labels.try_emplace(PyUnicodeSmartPtr(key), code);
    });
  }

  static const size_t* find(const Labels& labels, Key key) noexcept {
    const auto it = labels.find(PyUnicodeSmartPtr(key));
    return it == labels.end() ? nullptr : &it->second;
  }

  // Text read from a buffer, looked up as the exact str it spells.
  static bool learn_text(Labels& labels, const TextView& text) noexcept {
    OwnedRef label(PyUnicode_FromKindAndData(text.kind, text.data, text.length));
    return label && learn(labels, label.get());
  }

  // Null with an exception set when the str cannot be made.
  static const size_t* find_text(const Labels& labels, const TextView& text) noexcept {
    OwnedRef label(PyUnicode_FromKindAndData(text.kind, text.data, text.length));
    return label ? find(labels, label.get()) : nullptr;
  }

  static bool insert_new(Labels& labels, Key key, size_t code) noexcept {
    return guarded([&] { labels.emplace(PyUnicodeSmartPtr(key), code); });
  }

  // Builds the new table aside and swaps it in: the old handles are released
  // after the walk over _labels ends, so a release that runs Python code (a
  // str subclass's __del__) never meets a walk in progress.
  static bool rebuild(Self* self) noexcept {
    return guarded([self] {
      Classes fresh(self->_labels.size());
      for (const auto& [label, code] : self->_labels) {
        if (code < fresh.size()) fresh[code] = label;  // dense codes: always
      }
      self->_classes.swap(fresh);
    });
  }

  // A new reference to the encoder's own label; null (no error) for an empty
  // element, which a dense table never has.
  static PyObject* decode(const Classes& classes, size_t code) noexcept {
    PyObject* label = classes[code].get();
    return label == nullptr ? nullptr : Py_NewRef(label);
  }

  static PyObject* label_object(PyObject* label, bool exact) noexcept {
    return exact ? PyUnicode_FromObject(label) : Py_NewRef(label);
  }

  // A new dict {label: int} in table order. Inserting a str-subclass key can
  // run its __hash__ or __eq__, which may learn into this encoder: the walk
  // goes over a snapshot, never over the live table.
  static PyObject* labels_view(Self* self, bool exact) noexcept {
    std::vector<std::pair<PyUnicodeSmartPtr, size_t>> entries;
    if (!guarded([&] { entries.assign(self->_labels.begin(), self->_labels.end()); })) return nullptr;
    OwnedRef dict(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [label, code] : entries) {
      OwnedRef key(label_object(label.get(), exact));
      OwnedRef value(PyLong_FromSize_t(code));
      if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
  }

  // The labels in code order as a NumPy object array, or np.array([]).
  static PyObject* classes_view(Self* self, bool exact) noexcept {
    const Classes& classes = self->_classes;
    if (classes.empty()) return empty_numpy_array();
    PyObject** items = nullptr;
    OwnedRef array(new_object_array(static_cast<Py_ssize_t>(classes.size()), &items));
    if (!array) return nullptr;
    for (size_t k = 0; k < classes.size(); ++k) {
      if (classes[k].get() == nullptr) continue;  // stays None
      PyObject* label = label_object(classes[k].get(), exact);
      if (label == nullptr) return nullptr;
      Py_SETREF(items[k], label);
    }
    return hand_over(array.get());
  }

  static bool state_key_ok(PyObject* key) noexcept { return key == Py_None || PyUnicode_CheckExact(key); }

  static bool state_key_of(PyObject* key_object, Key& key) noexcept {
    if (key_object == Py_None) {
      // None passes the type test of the state format, but is no label.
      PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", state_key_type, Py_TYPE(key_object)->tp_name);
      return false;
    }
    key = key_object;
    return true;
  }
};

}  // namespace

PyTypeObject StringLabelEncoder_Type = EncoderType<StringTraits>::make("brantel.tarvik.StringLabelEncoder");

}  // namespace tarvik
