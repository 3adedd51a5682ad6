// Taking a native lock from code that holds the interpreter lock: at once
// when the lock is free, otherwise waiting with the interpreter lock
// released, so that a holder who needs the interpreter lock to finish can.
#pragma once

#include "py/python.hpp"

namespace kavex::py {

// `guard` is a std::unique_lock or std::shared_lock made with std::defer_lock.
// It owns the lock from the moment it is taken: when re-taking the
// interpreter lock ends the thread (a daemon thread at interpreter exit is
// unwound from there), the guard's destructor still releases it.
template <class Guard>
void lock_releasing_gil(Guard& guard) {
  if (guard.try_lock()) return;
  PyThreadState* saved = PyEval_SaveThread();
  guard.lock();
  PyEval_RestoreThread(saved);
}

}  // namespace kavex::py
