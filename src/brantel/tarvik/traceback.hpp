// Traceback entries for native frames: a method leaving through its error
// exit (TARVIK_FAIL) adds an entry naming itself and its source line.
#pragma once

#include <Python.h>

#include <cassert>

namespace tarvik {

// Names the function of a traceback entry: "brantel.tarvik.<owner>.<member>",
// or the bare member when owner is null.
struct Site {
  const char* owner;
  const char* member;
};

// Adds the traceback entry of `site` at file:line to the pending exception.
void add_traceback(const Site& site, const char* file, int line);

inline PyObject* fail_at(const Site& site, const char* file, int line) {
  assert(PyErr_Occurred() != nullptr);  // a null result means an error is set
  add_traceback(site, file, line);
  return nullptr;
}

}  // namespace tarvik

// Leaves a method through its error exit: adds the traceback entry for this
// line and yields the null error result.
#define TARVIK_FAIL(site) ::tarvik::fail_at((site), __FILE__, __LINE__)

