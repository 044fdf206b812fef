// Argument binding, with the texts of the interpreter's own TypeErrors.
#include "arguments.hpp"

namespace tarvik {

namespace {

// The noun follows the expected count: 1 gives "exactly 1 positional argument (0 given)", while 0
// gives "exactly 0 positional arguments (2 given)".
void raise_argument_count(const char* name, Py_ssize_t expected, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name,
               "exactly", expected, expected == 1 ? "" : "s", given);
}

void raise_unexpected_keyword(const char* name, PyObject* keyword) {
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, keyword);
}

void raise_keywords_not_strings(const char* name) {
  PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name);
}

// With error an exception is already set, so callers return at once without raising their own.
enum class Match { same, other, error };

// Compares one keyword name with the parameter: identity, then content.
Match match_keyword(const char* name, PyObject* keyword, PyObject* param) {
  if (keyword == param) {
    return Match::same;
  }
  // This must come before the length and content reads below, which are valid only on a str.
  if (!PyUnicode_Check(keyword)) {
    raise_keywords_not_strings(name);
    return Match::error;
  }
  if (PyUnicode_GET_LENGTH(keyword) != PyUnicode_GET_LENGTH(param)) {
    return Match::other;
  }
  // PyUnicode_Compare returns -1 both for "sorts before" and for failure; only the pending
  // exception tells them apart.
  const int equal = PyUnicode_Compare(keyword, param);
  if (equal == -1 && PyErr_Occurred()) {
    return Match::error;
  }
  return equal == 0 ? Match::same : Match::other;
}

}  // namespace

PyObject* bind_one(const char* name, PyObject* param, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  // Two or more positionals are wrong whatever the keywords, so the names are not looked at and
  // the count error wins.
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
    // The one parameter is already filled by position, so any keyword is an error and the first
    // one decides which: its own name means multiple values, another name is unexpected.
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
  // This pass compares pointers only and cannot fail; the content pass runs only if it finds
  // nothing.
  for (Py_ssize_t i = 0; i < nkw && found < 0; ++i) {
    if (PyTuple_GET_ITEM(kwnames, i) == param) found = i;
  }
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
  // Also reached with an empty kwnames tuple. Keywords that all miss are reported as a missing
  // argument, "(0 given)", not as unexpected names.
  if (found < 0) {
    raise_argument_count(name, 1, 0);
    return nullptr;
  }
  // The parameter is present, so the first name that differs from it is the one reported.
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
  // Fast-call keyword values follow the positionals in args, in kwnames order; nargs is 0 here, so
  // the value of name i is args[i].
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
  // Every key is checked before any name is reported, so a non-string key wins wherever it stands.
  // The dict is not empty, so last is set when the loop ends: keys a, b report b.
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

}  // namespace tarvik
