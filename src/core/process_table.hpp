// A snapshot of the ids of the processes running in the system, taken once
// and queried many times (one snapshot per registry scan).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kavex {

class ProcessTable {
 public:
  // A table holding exactly `pids` (for tests and callers that know better).
  explicit ProcessTable(std::vector<std::uint32_t> pids);

  // The processes listed under /proc at this moment. Nothing when the
  // listing cannot be read or does not show the calling process itself (a
  // /proc of another pid namespace): a table that cannot be trusted must not
  // make live processes look dead.
  static std::optional<ProcessTable> snapshot();

  // O(log n).
  bool contains(std::uint32_t pid) const noexcept;

 private:
  std::vector<std::uint32_t> pids_;  // sorted
};

}  // namespace kavex
