/*
 * Implements AuditPolicy. fail counts under the counts mutex, then logs and maps the recipe's
 * level to an outcome once the lock is released. succeed and the getters take the same mutex. The
 * log texts and error messages are assembled here with to_chars.
 */
#include "core/audit_policy.hpp"

#include <charconv>
#include <limits>

namespace kavex {

namespace {

// Appends `value` in decimal.
void append_decimal(std::string& out, std::uint32_t value) {
  // Ten characters hold any uint32, up to 4294967295, so to_chars cannot run out of room.
  char digits[10];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// "<prefix>(c/max)": the tail of the warning and of its log entry.
std::string approaching(const char* prefix, std::uint32_t count, std::uint32_t max) {
  std::string text = prefix;
  text += "Approaching threshold (";
  append_decimal(text, count);
  text += '/';
  append_decimal(text, max);
  text += ')';
  return text;
}

}  // namespace

AuditPolicy::AuditPolicy(const AuditRecipe& recipe, std::size_t capacity) : recipe_(recipe), log_(capacity) {}

FailureOutcome AuditPolicy::fail(std::string_view key) {
  std::uint32_t count;
  {
    std::lock_guard lock(counts_mutex_);
    auto it = counts_.find(key);
    // A new key starts at 0 and is incremented below, so its first failure reports 1.
    if (it == counts_.end()) it = counts_.emplace(std::string(key), 0).first;
    // Saturates rather than wrapping back below the thresholds.
    if (it->second < std::numeric_limits<std::uint32_t>::max()) ++it->second;
    count = it->second;
  }
  // "Fail #" fills the first six bytes and leaves room for up to ten digits; the third failure of
  // a key logs "Fail #3".
  char text[32] = "Fail #";
  auto end = std::to_chars(text + 6, text + sizeof text, count).ptr;
  // The append happens after the counts lock is released, since the log has its own lock.
  log_.append(key, std::string_view(text, static_cast<std::size_t>(end - text)));

  using Action = FailureOutcome::Action;
  switch (recipe_.level) {
    case AuditLevel::Stop:
      return {Action::Stop, count};
    case AuditLevel::Abort:
      return {Action::Abort, count};
    case AuditLevel::Block:
      // Example: with threshold_max 3 and threshold_min 2, count 1 gives None, counts 2 and 3 give
      // Warn, and 4 or more gives Block. A threshold_min of 0 turns warnings off.
      if (count > recipe_.threshold_max) return {Action::Block, count};
      if (recipe_.threshold_min != 0 && count >= recipe_.threshold_min) return {Action::Warn, count};
      return {Action::None, count};
    case AuditLevel::Count:
      break;
  }
  // The Count level reaches here through its break and only counts.
  return {Action::None, count};
}

void AuditPolicy::warned(std::string_view key, std::uint32_t count) {
  // Uses the prefix "WARN: ", while the issued warning text uses "WARNING: ".
  log_.append(key, approaching("WARN: ", count, recipe_.threshold_max));
}

void AuditPolicy::succeed(std::string_view key) {
  log_.append(key, "Success");
  // Without a reset, the count keeps growing across successes.
  if (!recipe_.reset_on_success) return;
  // No entry reads as a count of 0, so a reset drops the entry: a success
  // never adds one, and keys that recovered (one per request, say) take no
  // room.
  std::lock_guard lock(counts_mutex_);
  if (auto it = counts_.find(key); it != counts_.end()) counts_.erase(it);
}

std::uint32_t AuditPolicy::count(std::string_view key) const {
  std::lock_guard lock(counts_mutex_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

std::size_t AuditPolicy::counted_keys() const {
  std::lock_guard lock(counts_mutex_);
  return counts_.size();
}

std::string AuditPolicy::stop_message(std::string_view key) const {
  return "Audit Stop: " + std::string(key) + " triggered immediate halt";
}

std::string AuditPolicy::abort_message(std::string_view key) const {
  return "Audit Abort: " + std::string(key) + " operation cancelled";
}

std::string AuditPolicy::block_message(std::string_view key) const {
  // Example: key "db" with threshold_max 3 gives "Audit Blocked: db exceeded threshold 3".
  std::string text = "Audit Blocked: " + std::string(key) + " exceeded threshold ";
  append_decimal(text, recipe_.threshold_max);
  return text;
}

std::string AuditPolicy::warning_message(std::uint32_t count) const {
  return approaching("WARNING: ", count, recipe_.threshold_max);
}

}  // namespace kavex
