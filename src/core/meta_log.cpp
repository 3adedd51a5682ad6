#include "core/meta_log.hpp"

namespace kavex {

MetaLog::MetaLog(std::size_t capacity) : capacity_(capacity) { slots_.reserve(capacity); }

void MetaLog::append(std::string_view key, std::string_view message, double timestamp) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  if (count_ == capacity_) {  // drop the oldest entry
    head_ = (head_ + 1) % capacity_;
    --count_;
  }
  // Slots fill in ring order, so the tail is either a used slot to overwrite
  // (reusing its string buffers) or the next one to create.
  const std::size_t tail = (head_ + count_) % capacity_;
  if (tail < slots_.size()) {
    MetaEntry& slot = slots_[tail];
    slot.key.assign(key);
    slot.message.assign(message);
    slot.timestamp = timestamp;
  } else {
    slots_.push_back(MetaEntry{std::string(key), std::string(message), timestamp});
  }
  ++count_;
}

std::vector<MetaEntry> MetaLog::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<MetaEntry> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back(slots_[(head_ + i) % capacity_]);
  return out;
}

}  // namespace kavex
