// BytesLabelEncoder: labels are native copies of byte strings in one arena
// (bytes_labels.hpp). The encoder holds no Python object.
#include "bytes_traits.hpp"

#include <vector>

#include "methods.hpp"
#include "kernels.hpp"

namespace tarvik {

namespace {

using Self = BytesTraits::Self;

// The views read the labels inside the gate: byte strings run no Python
// code as they are made, hashed and put in a dict or list.

// The codes in byte order.
bool byte_order(Self* self, std::vector<Code>& order) {
  return guarded([&] { order = self->_labels.store.byte_order(); });
}

// A new dict {bytes: int} in byte order; with `classes` (a new list of
// `count` slots), the same bytes objects also fill it in code order.
PyObject* labels_dict(Self* self, PyObject* classes) {
  std::vector<Code> order;
  if (!byte_order(self, order)) return nullptr;
  OwnedRef dict(new_dict(order.size()));
  if (!dict) return nullptr;
  const auto shown = classes != nullptr ? static_cast<size_t>(PyList_GET_SIZE(classes)) : 0;
  // In byte order, labels are read at random: visit_in() prefetches them.
  const bool made = self->_labels.store.visit_in(order, [&](Code code) {
    OwnedRef key(BytesTraits::decode(self->_labels, code));
    OwnedRef value(PyLong_FromSize_t(code));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return false;
    if (code < shown) PyList_SET_ITEM(classes, code, key.release());
    return true;
  });
  return made ? dict.release() : nullptr;
}

PyObject* new_classes_list(Self* self) { return PyList_New(static_cast<Py_ssize_t>(self->_classes)); }

}  // namespace

PyObject* BytesTraits::labels_view(Self* self) {
  Gate::Shared reading(self->gate, Gate::Lock::held);
  return labels_dict(self, nullptr);
}

// A new list of bytes in code order.
PyObject* BytesTraits::classes_view(Self* self) {
  Gate::Shared reading(self->gate, Gate::Lock::held);
  OwnedRef list(new_classes_list(self));
  if (!list) return nullptr;
  for (Py_ssize_t code = 0; code < PyList_GET_SIZE(list.get()); ++code) {
    PyObject* item = decode(self->_labels, static_cast<Code>(code));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), code, item);
  }
  return list.release();
}

// Both views at once, sharing their bytes objects: a pickle then holds each
// label once.
bool BytesTraits::state_views(Self* self, OwnedRef& labels, OwnedRef& classes) {
  Gate::Shared reading(self->gate, Gate::Lock::held);
  classes.reset(new_classes_list(self));
  if (!classes) return false;
  labels.reset(labels_dict(self, classes.get()));
  return static_cast<bool>(labels);
}

constinit const KernelTable bytes_kernels = Kernels<BytesTraits>::table;

PyTypeObject BytesLabelEncoder_Type = Methods<BytesTraits>::make_type("brantel.tarvik.BytesLabelEncoder");

}  // namespace tarvik
