// The Python-visible methods and properties of both encoders, and the type
// object that carries them. Each method binds its arguments (arguments.hpp)
// and hands the work on: learning and encoding to the column readers, which
// read an input that holds its labels in buffers and pass anything else to
// the object path (objects.hpp); the persisted state to state.hpp.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>

#include "arguments.hpp"
#include "columns/reader.hpp"
#include "encoder.hpp"
#include "gate.hpp"
#include "module_objects.hpp"
#include "objects.hpp"
#include "ownership.hpp"
#include "result_array.hpp"
#include "rules.hpp"
#include "state.hpp"
#include "traceback.hpp"
#include "vocabulary_check.hpp"

namespace tarvik {

template <class T>
struct Methods {
  using Self = Encoder<T>;
  using Read = ColumnReader<T>;
  using S = State<T>;

  // Traceback entry names, one per method and property.
  static constexpr Site partial_fit_site{T::name, "partial_fit"};
  static constexpr Site fit_site{T::name, "fit"};
  static constexpr Site transform_site{T::name, "transform"};
  static constexpr Site finalize_site{T::name, "finalize"};
  static constexpr Site inverse_transform_site{T::name, "inverse_transform"};
  static constexpr Site labels_site{T::name, "labels.__get__"};
  static constexpr Site classes_site{T::name, "classes.__get__"};

  static Self* self_of(PyObject* object) { return EncoderObject<T>::self_of(object); }
  static PyObject* object_of(Self* self) { return EncoderObject<T>::object_of(self); }

  // -- learning --------------------------------------------------------------

  // Borrows `seq`.
  static PyObject* partial_fit(Self* self, PyObject* seq) {
    MissingCount missing;
    const bool learnt = Read::learn_column(self, seq, core_rules, missing);
    check_vocabulary(self);
    if (!learnt) return TARVIK_FAIL(partial_fit_site);
    Py_RETURN_NONE;
  }

  // Through attribute lookup, so that a subclass's partial_fit is what runs.
  static PyObject* fit(Self* self, PyObject* seq) {
    OwnedRef result(PyObject_CallMethodOneArg(object_of(self), names().partial_fit, seq));
    if (!result) return TARVIK_FAIL(fit_site);
    Py_RETURN_NONE;
  }

  // The code -> label table is the vocabulary itself: finalize shows all of it.
  static PyObject* finalize(Self* self) {
    self->_classes = size_of(self);
    Py_RETURN_NONE;
  }

  // The number of labels, read at the gate.
  static size_t size_of(Self* self) {
    Gate::Shared reading(self->gate, Gate::Lock::held);
    return self->_labels.size();
  }

  // -- encoding and decoding ------------------------------------------------

  // Borrows `seq`; returns the codes as a new NumPy array.
  static PyObject* transform(Self* self, PyObject* seq) {
    MissingCount none;  // nothing is missing under the core's rules
    PyObject* result = Read::encode_column(self, seq, core_rules, result_codes, Encode{}, none);
    if (result == nullptr) return TARVIK_FAIL(transform_site);
    return result;
  }

  // transform's result array: ValueError for no items.
  static size_t* result_codes(Py_ssize_t length, OwnedRef& array) {
    size_t* codes = nullptr;
    array.reset(new_code_array(length, &codes));
    return codes;
  }

  // Borrows `seq` (a buffer of codes, or None); returns the labels as a new
  // NumPy object array.
  static PyObject* inverse_transform(Self* self, PyObject* seq) {
    static constexpr const Site& site = inverse_transform_site;
    HeldBuffer buffer;
    const char* codes = nullptr;
    Py_ssize_t count = 0;
    if (!bind_codes(seq, buffer, codes, count)) return TARVIK_FAIL(site);
    if (self->_classes == 0 && size_of(self) != 0) {
      if (!call_finalize(self)) return TARVIK_FAIL(site);
    }
    PyObject** items = nullptr;
    OwnedRef array(new_object_array(count, &items));
    if (!array) return TARVIK_FAIL(site);
    bool rebuilt = false;
    for (Py_ssize_t i = 0; i < count;) {
      if (i > 0 && PyErr_CheckSignals() < 0) return TARVIK_FAIL(site);
      // A span at a time inside the gate, left where Python code may run.
      bool decodable = true;
      size_t refused = 0, labels = 0;
      {
        Gate::Shared reading(self->gate, Gate::Lock::held);
        labels = self->_labels.size();
        for (const Py_ssize_t end = std::min(count, i + static_cast<Py_ssize_t>(span_items)); i < end; ++i) {
          const size_t code = load_code(codes, i);
          if (code >= self->_classes || code >= labels) {
            decodable = false;
            refused = code;
            break;
          }
          PyObject* label = T::decode(self->_labels, static_cast<Code>(code));
          if (label == nullptr) return TARVIK_FAIL(site);
          Py_SETREF(items[i], label);
        }
      }
      if (decodable) continue;
      // A code learnt since the last finalize: finalize once, then decode, so
      // that whatever transform returned can always be decoded.
      if (refused < labels && !rebuilt) {
        if (!call_finalize(self)) return TARVIK_FAIL(site);
        rebuilt = true;
        continue;
      }
      raise_undecodable_code(refused, labels, self->_classes);
      return TARVIK_FAIL(site);
    }
    PyObject* result = hand_over(array.get());
    if (result == nullptr) return TARVIK_FAIL(site);
    return result;
  }

  // -- views ----------------------------------------------------------------

  static PyObject* get_labels(PyObject* object, void*) {
    PyObject* result = T::labels_view(self_of(object));
    if (result == nullptr) return TARVIK_FAIL(labels_site);
    return result;
  }

  static PyObject* get_classes(PyObject* object, void*) {
    PyObject* result = T::classes_view(self_of(object));
    if (result == nullptr) return TARVIK_FAIL(classes_site);
    return result;
  }

  // -- the type object -----------------------------------------------------

  // A method of one parameter, named by `site` and keyed by the interned
  // name `param`; a binding failure gets the method's traceback entry.
  template <const Site& site, PyObject* Names::*param, PyObject* (*work)(Self*, PyObject*)>
  static PyObject* one_parameter(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* argument = bind_one(site.member, names().*param, args, nargs, kwnames);  // borrowed
    if (argument == nullptr) return TARVIK_FAIL(site);
    return work(self_of(object), argument);
  }

  // A method without parameters; argument errors get no traceback entry.
  template <const Site& site, PyObject* (*work)(Self*)>
  static PyObject* no_parameter(PyObject* object, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!check_no_args(site.member, nargs, kwnames)) return nullptr;
    return work(self_of(object));
  }

  // __setstate__, then the debug check of what it loaded.
  static PyObject* setstate(Self* self, PyObject* given) {
    PyObject* result = S::setstate(self, given);
    check_vocabulary(self);
    return result;
  }

  static constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;
  static constexpr auto seq = &Names::seq;
  static constexpr auto state = &Names::state;

  static inline PyMethodDef methods[] = {
      {"partial_fit", as_method(one_parameter<partial_fit_site, seq, partial_fit>), fastcall, nullptr},
      {"fit", as_method(one_parameter<fit_site, seq, fit>), fastcall, nullptr},
      {"transform", as_method(one_parameter<transform_site, seq, transform>), fastcall, nullptr},
      {"finalize", as_method(no_parameter<finalize_site, finalize>), fastcall, nullptr},
      {"inverse_transform", as_method(one_parameter<inverse_transform_site, seq, inverse_transform>), fastcall,
       nullptr},
      {"__getstate__", as_method(no_parameter<S::getstate_site, S::getstate>), fastcall, nullptr},
      {"__setstate__", as_method(one_parameter<S::setstate_site, state, setstate>), fastcall, nullptr},
      {"_reduce_stub", as_method(no_parameter<S::reduce_stub_site, S::reduce_stub>), fastcall, nullptr},
      {"_setstate_stub", as_method(one_parameter<S::setstate_stub_site, state, S::setstate_stub>), fastcall,
       nullptr},
      {nullptr, nullptr, 0, nullptr},
  };

  static inline PyGetSetDef properties[] = {
      {"labels", get_labels, nullptr, nullptr, nullptr},
      {"classes", get_classes, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };

  static PyTypeObject make_type(const char* qualified_name) {
    return static_type({
        .name = qualified_name,
        .basic_size = sizeof(Self),
        .dealloc = EncoderObject<T>::destroy,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VERSION_TAG | Py_TPFLAGS_BASETYPE,
        .methods = methods,
        .properties = properties,
        .init = EncoderObject<T>::init,
        .create = EncoderObject<T>::create,
    });
  }

 private:
  // Runs finalize through attribute lookup, so that a subclass's override runs.
  static bool call_finalize(Self* self) {
    OwnedRef result(PyObject_CallMethodNoArgs(object_of(self), names().finalize));
    return static_cast<bool>(result);
  }
};

}  // namespace tarvik
