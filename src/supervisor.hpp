// SupervisorCore: a thread-safe store of live Python references by key, with
// a version per key.
#pragma once

#include "py/ref.hpp"

namespace kavex {

PyObject* supervisor_core_type();

}  // namespace kavex
