// Random words from the kernel, for seeds and hash secrets.
//
// getentropy() is called directly rather than through std::random_device:
// the extension carries its own copy of the C++ runtime, whose
// random_device needs a newer C library than everything else the wheel
// uses, and would raise the oldest distribution it installs on.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace kavex {

// Fills `words` with random bits. False where the kernel offers none; the
// caller then falls back to weaker sources (a clock, addresses).
inline bool fill_random(std::uint64_t* words, std::size_t count) noexcept {
  auto* bytes = reinterpret_cast<unsigned char*>(words);
  std::size_t left = count * sizeof(std::uint64_t);
  while (left > 0) {
    const std::size_t chunk = left < 256 ? left : 256;  // getentropy's limit per call
    if (getentropy(bytes, chunk) != 0) return false;
    bytes += chunk;
    left -= chunk;
  }
  return true;
}

}  // namespace kavex
