// A vocabulary's labels as an Arrow array (brantel._kernels): copied once
// from the arena into buffers of the large-string (text) or large-binary
// (bytes) layout, which a handle owns and every Arrow array exported from it
// shares. The buffers hold no Python object, so that a consumer may release
// its array on any thread, with or without the interpreter lock.
#pragma once

#include <Python.h>

namespace tarvik {

// export_labels(encoder, start=0) -> handle: the labels from code `start` on.
PyObject* export_labels(PyObject* module, PyObject* args);
// encoder_buffers(encoder) -> (offsets, data): the labels of an encoder as
// the layout's buffers, bytes objects made in one copy.
PyObject* encoder_buffers(PyObject* module, PyObject* encoder);
// labels_from_buffers(text, offsets, data) -> handle: labels given as the
// layout's int64 offsets (from 0) and bytes, checked and copied.
PyObject* labels_from_buffers(PyObject* module, PyObject* args, PyObject* kwargs);
// load_labels(encoder, offsets, data) -> None, or (earlier, position) of the
// first label repeated: learns labels given as the layout's buffers (checked)
// into an encoder that holds none, each with its position as code, in one
// pass sized once.
PyObject* load_labels(PyObject* module, PyObject* args, PyObject* kwargs);
// labels_buffers(handle) -> (offsets, data): the handle's buffers as bytes.
PyObject* labels_buffers(PyObject* module, PyObject* handle);
// labels_length(handle) -> the number of labels.
PyObject* labels_length(PyObject* module, PyObject* handle);
// arrow_capsules(handle) -> (schema, array): PyCapsules of a new Arrow array
// of the handle's labels, as __arrow_c_array__ returns them.
PyObject* arrow_capsules(PyObject* module, PyObject* handle);

}  // namespace tarvik
