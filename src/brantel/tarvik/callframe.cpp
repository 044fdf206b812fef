// Argument binding, native-failure translation and traceback entries.
#include "callframe.hpp"

#include <frameobject.h>

#include <cstring>
#include <exception>
#include <ios>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>

#include "module_record.hpp"

namespace tarvik {

// Sorts the exception in flight by throwing it again into one list of handlers, tried from top to
// bottom. std::out_of_range, for example, becomes IndexError with the text of its what().
void translate_native_failure() {
  if (PyErr_Occurred()) {
    return;  // the Python exception explains the failure better
  }
  try {
    // The bare throw needs an exception that is being handled; with none, the language ends the
    // process through std::terminate.
    throw;
  } catch (const std::bad_alloc& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_cast& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::bad_typeid& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const std::domain_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::ios_base::failure& e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::range_error& e) {
    PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const std::underflow_error& e) {
    PyErr_SetString(PyExc_ArithmeticError, e.what());
  } catch (const std::exception& e) {
    // This has to stay below the handlers for its derived classes, or it would take their
    // exceptions first. Standard errors not listed above end here: std::length_error becomes
    // RuntimeError.
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  }
}

// ---------------------------------------------------------------------------
// Argument binding

namespace {

// With expected 1 and given 0 the text reads "takes exactly 1 positional argument (0 given)"; an
// expected count of 0 or 2 adds the plural "s".
void raise_argument_count(const char* name, Py_ssize_t expected, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name,
               "exactly", expected, expected == 1 ? "" : "s", given);
}

// %U needs a real str, so callers check the keyword's type before they come here.
void raise_unexpected_keyword(const char* name, PyObject* keyword) {
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, keyword);
}

void raise_keywords_not_strings(const char* name) {
  PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name);
}

// error means that a Python exception is already set, so callers return at once without raising
// another.
enum class Match { same, other, error };

// Compares one keyword name with the parameter: identity, then content.
Match match_keyword(const char* name, PyObject* keyword, PyObject* param) {
  if (keyword == param) {
    return Match::same;
  }
  if (!PyUnicode_Check(keyword)) {
    raise_keywords_not_strings(name);
    return Match::error;
  }
  // Strings of different lengths cannot be equal, so most of the work of a content comparison is
  // spared here.
  if (PyUnicode_GET_LENGTH(keyword) != PyUnicode_GET_LENGTH(param)) {
    return Match::other;
  }
  // PyUnicode_Compare returns -1 both for "sorts before" and for failure; only a pending exception
  // tells the two apart.
  const int equal = PyUnicode_Compare(keyword, param);
  if (equal == -1 && PyErr_Occurred()) {
    return Match::error;
  }
  return equal == 0 ? Match::same : Match::other;
}

}  // namespace

// Follows the fast-call layout: args holds the nargs positional values, then the keyword values in
// the order of kwnames.
PyObject* bind_one(const char* name, PyObject* param, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  // Two or more positional arguments are wrong whatever the keywords are, so the count is reported
  // before any name is looked at.
  if (kwnames == nullptr || nargs >= 2) {
    if (nargs != 1) {
      raise_argument_count(name, 1, nargs);
      return nullptr;
    }
    return args[0];
  }
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  if (nargs == 1) {
    if (nkw == 0) {
      return args[0];
    }
    // The positional argument already fills the only parameter, so any keyword is an error and the
    // first one decides which. Each case below returns.
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, 0);
    switch (match_keyword(name, keyword, param)) {
      case Match::same:
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name, keyword);
        return nullptr;
      case Match::other:
        raise_unexpected_keyword(name, keyword);
        return nullptr;
      case Match::error:
        return nullptr;
    }
  }
  // Only keywords: find the parameter, by identity first, then by content.
  Py_ssize_t found = -1;
  for (Py_ssize_t i = 0; i < nkw && found < 0; ++i) {
    if (PyTuple_GET_ITEM(kwnames, i) == param) found = i;
  }
  // Runs only when no name was the parameter object itself, as with a name built at run time. A
  // name that is not a str ends the search with its TypeError.
  for (Py_ssize_t i = 0; i < nkw && found < 0; ++i) {
    switch (match_keyword(name, PyTuple_GET_ITEM(kwnames, i), param)) {
      case Match::same:
        found = i;
        break;
      case Match::other:
        break;
      case Match::error:
        return nullptr;
    }
  }
  // Also reached with an empty kwnames. Keywords that all miss the parameter are reported as a
  // missing argument (0 given), not as unexpected names.
  if (found < 0) {
    raise_argument_count(name, 1, 0);
    return nullptr;
  }
  // The search stopped at its first match and may not have looked at the other names, so they are
  // checked here.
  if (nkw > 1) {
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
      switch (match_keyword(name, keyword, param)) {
        case Match::same:
          break;
        case Match::other:
          raise_unexpected_keyword(name, keyword);
          return nullptr;
        case Match::error:
          return nullptr;
      }
    }
  }
  // nargs is 0 here, so keyword values start at args[0] and the index in kwnames is also the index
  // in args.
  return args[found];
}

bool check_no_args(const char* name, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs > 0) {
    raise_argument_count(name, 0, nargs);
    return false;
  }
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, 0);
    if (!PyUnicode_Check(keyword)) {
      raise_keywords_not_strings(name);  // a native caller's name: never format it as text
    } else {
      raise_unexpected_keyword(name, keyword);
    }
    return false;
  }
  return true;
}

// Takes the classic convention: a tuple of positional arguments and a dict of keywords that may be
// null.
bool check_init_args(PyObject* args, PyObject* kwds) {
  static const char name[] = "__init__";
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > 0) {
    raise_argument_count(name, 0, nargs);
    return false;
  }
  if (kwds == nullptr || PyDict_GET_SIZE(kwds) == 0) {
    return true;
  }
  PyObject* key = nullptr;
  PyObject* last = nullptr;
  Py_ssize_t pos = 0;
  // Each key is checked before one is reported, so a key that is not a str wins over an unexpected
  // name. With a=1, b=2 the error names b, the last key in the dict's order.
  while (PyDict_Next(kwds, &pos, &key, nullptr)) {
    if (!PyUnicode_Check(key)) {
      raise_keywords_not_strings(name);
      return false;
    }
    last = key;
  }
  raise_unexpected_keyword(name, last);
  return false;
}

// ---------------------------------------------------------------------------
// Traceback entries

namespace {

// "…/src/brantel/tarvik/x.cpp" -> "brantel/tarvik/x.cpp": the path a reader
// finds in the source tree, whatever directory the build ran in.
const char* source_path(const char* file) {
  const char* found = nullptr;
  // The last match wins, so a build directory that also contains "brantel/" does not lengthen the
  // result. The pointer returned points into `file`; nothing is copied.
  for (const char* p = std::strstr(file, "brantel/"); p != nullptr; p = std::strstr(p + 1, "brantel/")) {
    found = p;
  }
  return found != nullptr ? found : file;
}

// Returns a reference borrowed from the cache, which keeps its code objects for good. The key
// compares its strings by address, so they must outlive the cache, as literals and __FILE__ do.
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

// Takes the pending exception out, builds a frame for the failing line, puts the exception back
// and then attaches the frame to it.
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
    PyObject* globals = module_record.dict;
    // A frame needs a globals dict; an empty one serves while the module's own is not set.
    if (globals == nullptr) {
      fallback_globals.reset(PyDict_New());
      globals = fallback_globals.get();
    }
    if (code != nullptr && globals != nullptr) {
      frame.reset(reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(), code, globals, nullptr)));
    }
  });
  // Drops an error left by building the entry, such as a MemoryError, before the caller's
  // exception is restored.
  PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
  if (frame) {
    // PyTraceBack_Here extends the traceback of the current exception, so it must come after the
    // restore. Without a frame, the exception goes on without this entry.
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
  }
}

}  // namespace tarvik
