// Running native work with the interpreter lock released.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "py/errors.hpp"

namespace kavex::py {

// Runs `work()` with the interpreter lock released and returns its result.
// `work` must not touch Python objects. A C++ exception it throws is carried
// across and rethrown once the lock is held again.
//
// Re-taking the lock at interpreter exit may end a daemon thread with a
// forced unwind (errors.hpp); it passes through here untouched.
template <class F>
std::invoke_result_t<F&> allow_threads(F&& work) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    allow_threads([&] {
      work();
      return true;
    });
  } else {
    std::optional<R> result;
    std::exception_ptr failure;
    PyThreadState* saved = PyEval_SaveThread();
    catch_all([&] { result.emplace(work()); }, [&] { failure = std::current_exception(); });
    PyEval_RestoreThread(saved);
    if (failure) std::rethrow_exception(failure);
    return R(std::move(*result));
  }
}

}  // namespace kavex::py
