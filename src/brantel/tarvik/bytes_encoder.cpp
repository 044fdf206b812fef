// BytesLabelEncoder: labels are native copies of byte strings, keyed in an
// ordered map (unsigned byte-wise order). The encoder holds no Python object.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "encoder.hpp"

namespace tarvik {

namespace {

struct BytesTraits {
  using Self = Encoder<BytesTraits>;
  using Labels = std::map<std::string, size_t, std::less<>>;  // lookups by string_view
  using Classes = std::vector<std::string>;
  using Gate = FinalizeGate;
  using Key = std::string_view;  // borrowed from the item, valid while it is held
  using View = BytesView;
  static constexpr LabelKind label_kind = LabelKind::bytes;
  static constexpr bool unlocked_reads = true;

  static constexpr const char* name = "BytesLabelEncoder";
  static constexpr const char* missing_label = "map::at";  // the text of std::map::at
  static constexpr const char* state_key_type = "bytes";
  static constexpr bool exact_state_copies = false;  // views make new bytes anyway

  static PyTypeObject& type() noexcept { return BytesLabelEncoder_Type; }

  // bytes, bytearray and their subclasses; anything else gets the
  // interpreter's TypeError ("expected bytes, NoneType found").
  static bool key_of(PyObject* item, Key& key) noexcept {
    if (PyBytes_CheckExact(item)) {
      key = Key(PyBytes_AS_STRING(item), static_cast<size_t>(PyBytes_GET_SIZE(item)));
      return true;
    }
    if (PyByteArray_Check(item)) {
      key = Key(PyByteArray_AS_STRING(item), static_cast<size_t>(PyByteArray_GET_SIZE(item)));
      return true;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(item, &data, &size) < 0) {
      return false;
    }
    key = Key(data, static_cast<size_t>(size));
    return true;
  }

  // One search: the lower bound is both the answer and the insertion hint.
  template <Gil gil = Gil::held>
  static bool learn(Labels& labels, Key key) noexcept {
    return guarded<gil>([&] {
      const auto hint = labels.lower_bound(key);
      if (hint == labels.end() || hint->first != key) {
        const size_t code = labels.size();
        labels.emplace_hint(hint, std::string(key), code);
      }
    });
  }

  static const size_t* find(const Labels& labels, Key key) noexcept {
    const auto it = labels.find(key);
    return it == labels.end() ? nullptr : &it->second;
  }

  static bool insert_new(Labels& labels, Key key, size_t code) noexcept {
    return guarded([&] { labels.emplace(std::string(key), code); });
  }

  // Rebuilds _classes without the interpreter lock; other calls on this
  // encoder wait at its gate meanwhile.
  static bool rebuild(Self* self) noexcept {
    return self->gate.run_unlocked([self] {
      return guarded<Gil::released>([self] {
        const Labels& labels = self->_labels;
        Classes& classes = self->_classes;
        classes.resize(labels.size());
        for (const auto& [label, code] : labels) {
          if (code < classes.size()) classes[code] = label;  // dense codes: always
        }
      });
    });
  }

  static PyObject* decode(const Classes& classes, size_t code) noexcept {
    const std::string& label = classes[code];
    return PyBytes_FromStringAndSize(label.data(), static_cast<Py_ssize_t>(label.size()));
  }

  // A new dict {bytes: int} in key order.
  static PyObject* labels_view(Self* self, bool) noexcept {
    OwnedRef dict(PyDict_New());
    if (!dict) return nullptr;
    self->gate.wait_idle();  // creating the dict may have run a collection
    for (const auto& [label, code] : self->_labels) {
      OwnedRef key(PyBytes_FromStringAndSize(label.data(), static_cast<Py_ssize_t>(label.size())));
      OwnedRef value(PyLong_FromSize_t(code));
      if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
  }

  // A new list of bytes in code order.
  static PyObject* classes_view(Self* self, bool) noexcept {
    for (;;) {
      self->gate.wait_idle();
      const size_t count = self->_classes.size();
      OwnedRef list(PyList_New(static_cast<Py_ssize_t>(count)));
      if (!list) return nullptr;
      self->gate.wait_idle();  // creating the list may have run a collection
      if (self->_classes.size() != count) continue;
      for (size_t k = 0; k < count; ++k) {
        PyObject* item = decode(self->_classes, k);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), item);
      }
      return list.release();
    }
  }

  static bool state_key_ok(PyObject* key) noexcept { return key == Py_None || PyBytes_CheckExact(key); }
  static bool state_key_of(PyObject* key_object, Key& key) noexcept { return key_of(key_object, key); }
};

}  // namespace

PyTypeObject BytesLabelEncoder_Type = EncoderType<BytesTraits>::make("brantel.tarvik.BytesLabelEncoder");

}  // namespace tarvik
