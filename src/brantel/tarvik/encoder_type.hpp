// The type object of an encoder: its method and property tables, with the
// fast-call entries that bind each method's arguments before its work runs.
#pragma once

#include <Python.h>

#include "columns.hpp"
#include "encoder.hpp"
#include "state.hpp"

namespace tarvik {

template <class T>
struct EncoderType {
  using Self = Encoder<T>;
  using E = Engine<T>;
  using S = State<T>;
  using C = ColumnReader<T>;

  // A method of one parameter, named by `site` and keyed by the interned
  // name `param`; a binding failure gets the method's traceback entry.
  template <const Site& site, PyObject* Names::*param, PyObject* (*work)(Self*, PyObject*)>
  static PyObject* one_parameter(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    PyObject* argument = bind_one(site.member, names().*param, args, nargs, kwnames);  // borrowed
    if (argument == nullptr) return TARVIK_FAIL(site);
    return work(E::self_of(object), argument);
  }

  // A method without parameters; argument errors get no traceback entry.
  template <const Site& site, PyObject* (*work)(Self*)>
  static PyObject* no_parameter(PyObject* object, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (!check_no_args(site.member, nargs, kwnames)) return nullptr;
    return work(E::self_of(object));
  }

  static constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;
  static constexpr auto seq = &Names::seq;
  static constexpr auto state = &Names::state;

  static inline PyMethodDef methods[] = {
      {"partial_fit", as_method(one_parameter<E::partial_fit_site, seq, C::partial_fit>), fastcall, nullptr},
      {"fit", as_method(one_parameter<E::fit_site, seq, E::fit>), fastcall, nullptr},
      {"transform", as_method(one_parameter<E::transform_site, seq, C::transform>), fastcall, nullptr},
      {"finalize", as_method(no_parameter<E::finalize_site, E::finalize>), fastcall, nullptr},
      {"inverse_transform", as_method(one_parameter<E::inverse_transform_site, seq, E::inverse_transform>),
       fastcall, nullptr},
      {"__getstate__", as_method(no_parameter<S::getstate_site, S::getstate>), fastcall, nullptr},
      {"__setstate__", as_method(one_parameter<S::setstate_site, state, S::setstate>), fastcall, nullptr},
      {"_reduce_stub", as_method(no_parameter<S::reduce_stub_site, S::reduce_stub>), fastcall, nullptr},
      {"_setstate_stub", as_method(one_parameter<S::setstate_stub_site, state, S::setstate_stub>), fastcall,
       nullptr},
      {nullptr, nullptr, 0, nullptr},
  };

  static inline PyGetSetDef properties[] = {
      {"labels", E::get_labels, nullptr, nullptr, nullptr},
      {"classes", E::get_classes, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };

  static PyTypeObject make(const char* qualified_name) {
    return static_type({
        .name = qualified_name,
        .basic_size = sizeof(Self),
        .dealloc = E::tp_dealloc,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VERSION_TAG | Py_TPFLAGS_BASETYPE,
        .methods = methods,
        .properties = properties,
        .init = E::tp_init,
        .create = E::tp_new,
    });
  }
};

}  // namespace tarvik
