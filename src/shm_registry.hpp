// MemoryRegistry: logs shared-memory allocations to the registry file in the
// working directory and removes the segments of processes that are gone
// (on creation and on request), or on request every segment it logged.
// The file work runs with the interpreter lock released.
#pragma once

#include "py/ref.hpp"

namespace kavex {

// The class object (borrowed), created on first use.
PyObject* memory_registry_type();

}  // namespace kavex
