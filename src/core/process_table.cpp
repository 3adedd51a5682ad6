#include "core/process_table.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace kavex {

ProcessTable::ProcessTable(std::vector<std::uint32_t> pids) : pids_(std::move(pids)) {
  std::sort(pids_.begin(), pids_.end());
}

std::optional<ProcessTable> ProcessTable::snapshot() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), &closedir);
  if (!dir) return std::nullopt;
  std::vector<std::uint32_t> pids;
  pids.reserve(512);
  // Every process has a directory named by its id; other entries are not
  // all digits.
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;  // a listing cut short would make live processes look dead
      break;
    }
    const char* name = entry->d_name;
    const char* end = name + std::strlen(name);
    std::uint32_t pid = 0;
    auto [stop, error] = std::from_chars(name, end, pid);
    if (error == std::errc{} && stop == end) pids.push_back(pid);
  }
  ProcessTable table(std::move(pids));
  if (!table.contains(static_cast<std::uint32_t>(getpid()))) return std::nullopt;
  return table;
}

bool ProcessTable::contains(std::uint32_t pid) const noexcept {
  return std::binary_search(pids_.begin(), pids_.end(), pid);
}

}  // namespace kavex
