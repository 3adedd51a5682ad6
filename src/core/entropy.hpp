// Random words from the kernel, for seeds and hash secrets.
//
// getentropy() is called directly rather than through std::random_device:
// the extension carries its own copy of the C++ runtime, whose
// random_device needs a newer C library than everything else the wheel
// uses, and would raise the oldest distribution it installs on.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace kavex {

// Fills `words` with random bits. False where the kernel offers none.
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

// Fills `words` with random bits from the kernel or, where it offers none,
// from weaker sources that still differ per process and per thread: the
// clock and addresses (this thread's stack, the code, the buffer).
inline void fill_random_or_weak(std::uint64_t* words, std::size_t count) noexcept {
  if (count == 0 || fill_random(words, count)) return;
  int local = 0;
  const std::uint64_t sources[] = {
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
      reinterpret_cast<std::uintptr_t>(&local),
      reinterpret_cast<std::uintptr_t>(&fill_random_or_weak),
      reinterpret_cast<std::uintptr_t>(words),
  };
  for (std::size_t i = 0; i < count; ++i) words[i] = 0;
  for (std::size_t i = 0; i < std::size(sources); ++i) words[i % count] ^= sources[i];
}

}  // namespace kavex
