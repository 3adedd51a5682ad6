/*
 * Rethrows a pending RecursionError as well as non-ordinary errors.
 */
#include "py/forward.hpp"

namespace kavex::py {

void pass_on_undroppable_error() {
  pass_on_non_ordinary_error();
  if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_RecursionError)) throw ErrorAlreadySet{};
}

}  // namespace kavex::py
