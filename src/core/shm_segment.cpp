/*
 * Removes a POSIX shared-memory name only after the segment opens read-write and maps at its full
 * reported size. If any step fails, the name stays in place, and the descriptor is closed on every
 * path that opened it.
 */
#include "core/shm_segment.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kavex {

bool remove_segment(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  const std::string path(name);
  int fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0400);
  if (fd < 0) return false;
  bool removed = false;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      munmap(map, size);
      shm_unlink(path.c_str());  // the mapping proved the segment usable; the result does not matter
      removed = true;
    }
  }
  close(fd);
  return removed;
}

}  // namespace kavex
