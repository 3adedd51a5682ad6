// ConfigLoader: the strict validator of context-schema documents.
#pragma once

#include "py/ref.hpp"

namespace kavex {

PyObject* config_loader_type();

}  // namespace kavex
