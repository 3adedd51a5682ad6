// The references of threads ended at interpreter exit.
//
// While the interpreter finalises, a daemon thread that tries to take the
// interpreter lock never gets it: the interpreter ends it with a forced
// unwind from inside that attempt (errors.hpp). Every `Ref` in our frames on
// that thread's stack is destroyed during the unwind, without the lock, while
// the finalising thread runs Python code: releasing them would corrupt the
// interpreter. They are left to the ending process instead.
//
// Telling that thread apart costs nothing until exit begins. An `atexit`
// hook, which the interpreter runs on the finalising thread before it starts
// ending other threads, raises a flag; from then on a release checks
// `Py_IsInitialized()`, which reads 0 once finalisation ends threads, and
// releases only on the finalising thread or while the interpreter is still
// initialised. (The count of uncaught exceptions cannot tell: the forced
// unwind is not a C++ exception until a handler rethrows it.)
#pragma once

namespace kavex::py {

// Registers the hook; module initialisation calls it once.
void watch_interpreter_exit();

}  // namespace kavex::py
