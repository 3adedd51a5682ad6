// The state of one memory registry object: its session name and the
// segments logged through it.
//
// Thread safety: every member may be called from any thread. The table's
// mutex is held to record one allocation and for the whole of `cleanup`,
// and never while the registry file is written.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/registry_file.hpp"

namespace kavex {

class MemoryRegistry {
 public:
  explicit MemoryRegistry(std::string session_id) noexcept : session_id_(std::move(session_id)) {}

  // Records name -> size in the table (a name logged again keeps its last
  // size), then appends the allocation, stamped with this process's id and
  // the session, to the registry file at `path`. The result is that of
  // `append_record`: the table entry stays even when the file cannot be
  // opened.
  std::optional<AppendError> log_allocation(std::string name, std::uint64_t size, const char* path = kRegistryPath);

  // Tries to remove every segment in the table, in no particular order;
  // failures are ignored. Neither the table nor the file changes.
  void cleanup() const;

  // The size last logged for `name`, and the number of names logged.
  std::optional<std::uint64_t> logged_size(std::string_view name) const;
  std::size_t logged_count() const;

 private:
  const std::string session_id_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> allocations_;
};

}  // namespace kavex
