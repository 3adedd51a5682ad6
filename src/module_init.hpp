// Initialisation of the two extension modules, kavex_core and kavex_shm.
//
// Both are single-phase modules created at most once per process and cached;
// a repeated initialisation returns the cached module. Only the main
// interpreter loads them: any other interpreter gets ImportError, whether it
// asks before or after the main one, and nothing is created for it.
#pragma once

#include "py/python.hpp"

extern "C" {
PyMODINIT_FUNC PyInit_kavex_core(void);
PyMODINIT_FUNC PyInit_kavex_shm(void);
}
