// Removal of a named POSIX shared-memory segment.
#pragma once

#include <string_view>

namespace kavex {

// Opens the segment for reading and writing, reads its size and maps that
// many bytes; only when all three succeed does it unmap, unlink the name and
// report success. A segment that cannot be opened or mapped (absent, not
// ours to write, of size zero) is left alone. A name holding a NUL character
// is never acted on: the system calls would see it cut short and could
// remove another segment.
bool remove_segment(std::string_view name);

}  // namespace kavex
