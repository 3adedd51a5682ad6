/*
 * Appends fill the reserved room until capacity is reached, then overwrite the slot at head_.
 * snapshot copies under the same mutex and rotates a full ring so that the oldest entry comes
 * first.
 */
#include "core/event_ring.hpp"

#include <utility>

#include "core/timestamp.hpp"

namespace kavex {

namespace {

// Overwrites `slot` in place, reusing its buffers. When either text needs a
// larger buffer the replacement is built whole first, so a failed allocation
// leaves the slot as it was.
void overwrite(LogEntry& slot, std::string_view key, std::string_view message, double timestamp) {
  // Assigning text that fits the existing capacity cannot allocate, so only this branch can fail.
  if (slot.key.capacity() < key.size() || slot.message.capacity() < message.size()) {
    LogEntry fresh{std::string(key), std::string(message), timestamp};
    std::swap(slot, fresh);
    return;
  }
  slot.key.assign(key);
  slot.message.assign(message);
  slot.timestamp = timestamp;
}

}  // namespace

EventRing::EventRing(std::size_t capacity) : capacity_(capacity) { entries_.reserve(capacity); }

void EventRing::append(std::string_view key, std::string_view message) {
  append(key, message, unix_now());
}

void EventRing::append(std::string_view key, std::string_view message, double timestamp) {
  std::lock_guard lock(mutex_);
  if (entries_.size() < capacity_) {
    entries_.push_back(LogEntry{std::string(key), std::string(message), timestamp});
  } else if (capacity_ > 0) {
    overwrite(entries_[head_], key, message, timestamp);
  }
  // With capacity 0 the test 1 >= 0 resets head_ to 0 on every append.
  if (++head_ >= capacity_) head_ = 0;
  ++total_written_;
}

std::vector<LogEntry> EventRing::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<LogEntry> out;
  out.reserve(entries_.size());
  // A ring that is not yet full is already in append order.
  if (entries_.size() < capacity_) {
    out = entries_;
  } else {
    // For capacity 3 and head_ 1, entries are copied in index order 1, 2, 0.
    out.insert(out.end(), entries_.begin() + static_cast<std::ptrdiff_t>(head_), entries_.end());
    out.insert(out.end(), entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
  }
  return out;
}

std::size_t EventRing::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t EventRing::total_written() const {
  std::lock_guard lock(mutex_);
  return total_written_;
}

}  // namespace kavex
