// Traceback entries: one empty code object per failing line, and a frame
// for it added to the pending exception.
#include "traceback.hpp"

#include <frameobject.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "module_objects.hpp"
#include "native_errors.hpp"
#include "ownership.hpp"

namespace tarvik {

namespace {

// "…/src/brantel/tarvik/x.cpp" -> "brantel/tarvik/x.cpp": the path a reader
// finds in the source tree, whatever directory the build ran in.
const char* source_path(const char* file) {
  const char* found = nullptr;
  for (const char* p = std::strstr(file, "brantel/"); p != nullptr; p = std::strstr(p + 1, "brantel/")) {
    found = p;
  }
  return found != nullptr ? found : file;
}

PyCodeObject* code_for(const Site& site, const char* file, int line) {
  // One empty code object per failing line, made at its first failure.
  using Key = std::tuple<const char*, const char*, const char*, int>;
  static std::map<Key, PyCodeObject*> cache;
  // The slot exists before the code object does, so a failed insertion
  // cannot strand a new reference.
  const auto slot = cache.try_emplace(Key{site.owner, site.member, file, line}, nullptr).first;
  if (slot->second == nullptr) {
    std::string function = site.owner == nullptr ? std::string(site.member)
                                                  : std::string("brantel.tarvik.") + site.owner + "." + site.member;
    slot->second = PyCode_NewEmpty(source_path(file), function.c_str(), line);  // null: retried next time
  }
  return slot->second;
}

}  // namespace

void add_traceback(const Site& site, const char* file, int line) {
  OwnedRef pending(PyErr_GetRaisedException());
  if (!pending) {
    return;
  }
  // Building the entry runs with the exception set aside; a failure to build
  // it is dropped, so the caller always sees its own exception.
  OwnedRef frame;
  guarded([&] {
    PyCodeObject* code = code_for(site, file, line);
    OwnedRef fallback_globals;
    PyObject* globals = module_objects.dict;
    if (globals == nullptr) {
      fallback_globals.reset(PyDict_New());
      globals = fallback_globals.get();
    }
    if (code != nullptr && globals != nullptr) {
      frame.reset(reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(), code, globals, nullptr)));
    }
  });
  PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
  if (frame) {
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
  }
}

}  // namespace tarvik
