// The extension carries its own copy of the C++ runtime (CMakeLists.txt).
// That copy's std::random_device, drawn in by the runtime's own string and
// exception code even though the extension never uses it, calls
// arc4random, which the C library offers only from 2.36 on, while all else
// the extension needs is there from 2.34 on. This definition, hidden
// inside the extension like everything it defines, answers that reference,
// so the wheel still loads on the distributions of C library 2.34 and 2.35.
#include <cstdint>
#include <cstdlib>

#include "core/entropy.hpp"

extern "C" std::uint32_t arc4random() noexcept {
  std::uint64_t word = 0;
  // The C library's arc4random cannot fail either: it ends the process.
  if (!kavex::fill_random(&word, 1)) std::abort();
  return static_cast<std::uint32_t>(word);
}
