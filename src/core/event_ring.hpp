// A bounded, thread-safe ring of logged events: the audit log of an audit
// system and the meta log that every version of one state lineage shares.
//
// Guarantees:
//  - Room for `capacity` entries is reserved at construction; an append fills
//    reserved room or overwrites the oldest entry in place (reusing its string
//    buffers), so the entry vector never grows past `capacity` and never
//    reallocates.
//  - `snapshot()` lists the held entries oldest first; `total_written()`
//    counts every append ever made, including those already overwritten.
//  - A capacity of 0 keeps no entries but still counts appends.
//  - Every member may be called from any thread. The mutex is held for the
//    copy or the append only; the timestamp is read before taking it, so two
//    racing appends may hold slightly out-of-order timestamps.
//
// Layout: while fewer than `capacity` entries are held they sit in append
// order and `head_` equals their count; once full, `head_` is the index of the
// oldest entry and the ring reads head_..end, then 0..head_.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavex {

struct LogEntry {
  std::string key;
  std::string message;
  double timestamp = 0.0;  // seconds since the Unix epoch
};

class EventRing {
 public:
  // Throws std::length_error or std::bad_alloc when the room cannot be reserved.
  explicit EventRing(std::size_t capacity);

  // Records one entry stamped with the wall clock.
  void append(std::string_view key, std::string_view message);
  void append(std::string_view key, std::string_view message, double timestamp);

  std::vector<LogEntry> snapshot() const;
  std::size_t size() const;
  std::uint64_t total_written() const;
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
  const std::size_t capacity_;
  std::size_t head_ = 0;
  std::uint64_t total_written_ = 0;
};

}  // namespace kavex
