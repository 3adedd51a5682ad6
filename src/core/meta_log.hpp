// The meta log: a bounded, mutex-guarded first-in first-out log of system
// events shared by every version of one state lineage.
//
// Guarantees:
//  - The capacity is fixed at construction and its storage reserved up
//    front, so appends never allocate for the ring itself (entries reuse the
//    string buffers of the slots they overwrite).
//  - `append` keeps at most `capacity()` entries, dropping the oldest; a
//    capacity of 0 stores nothing.
//  - All operations are thread-safe; the mutex is held only for the copy or
//    the append, never while calling out.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavex {

struct MetaEntry {
  std::string key;
  std::string message;
  double timestamp = 0.0;
};

class MetaLog {
 public:
  // Throws std::bad_alloc or std::length_error when `capacity` entries
  // cannot be reserved.
  explicit MetaLog(std::size_t capacity);

  std::size_t capacity() const noexcept { return capacity_; }

  void append(std::string_view key, std::string_view message, double timestamp);

  // The entries, oldest first.
  std::vector<MetaEntry> snapshot() const;

 private:
  // Ring of `capacity_` positions; `count_` live entries start at `head_`.
  // `slots_` grows up to `capacity_` as positions are first used.
  mutable std::mutex mutex_;
  std::vector<MetaEntry> slots_;
  const std::size_t capacity_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace kavex
