/*
 * Keeps a mutex-guarded table from segment name to size for this object, appends each logged
 * allocation to the shared registry file, and removes every table segment on cleanup.
 */
#include "core/memory_registry.hpp"

#include <unistd.h>

#include "core/shm_segment.hpp"

namespace kavex {

std::optional<AppendError> MemoryRegistry::log_allocation(std::string name, std::uint64_t size, const char* path) {
  // The process id is narrowed to 32 bits, the width scans compare against the process table.
  AllocRecord record{std::move(name), static_cast<std::uint32_t>(::getpid()), session_id_, size, 0.0};
  {
    std::lock_guard lock(mutex_);
    allocations_.insert_or_assign(record.name, size);
  }
  return append_record(path, record);
}

void MemoryRegistry::cleanup() const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : allocations_) remove_segment(entry.first);
}

std::optional<std::uint64_t> MemoryRegistry::logged_size(std::string_view name) const {
  std::lock_guard lock(mutex_);
  // The map is keyed by std::string, so each lookup copies `name`.
  auto it = allocations_.find(std::string(name));
  if (it == allocations_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryRegistry::logged_count() const {
  std::lock_guard lock(mutex_);
  return allocations_.size();
}

}  // namespace kavex
