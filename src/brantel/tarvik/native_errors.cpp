// The Python exception for each kind of native one.
#include "native_errors.hpp"

#include <Python.h>

#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace tarvik {

// Rethrows the exception being handled so that the first matching handler picks the Python type,
// with what() as the message; guarded passes this function to catching as its on_error.
void translate_native_failure() {
  if (PyErr_Occurred()) {
    return;  // the Python exception explains the failure better
  }
  try {
    // With no exception being handled, this bare throw would call std::terminate.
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
    // This handler must follow those above, whose classes all derive from std::exception; a
    // std::length_error, which has no handler of its own, ends here.
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    // A thrown value outside std::exception, such as an int, has no what() to pass on.
    PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  }
}

}  // namespace tarvik
