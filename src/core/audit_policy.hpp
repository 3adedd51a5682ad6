// Failure counting per key with an escalation policy, and the audit log
// every event goes to.
//
// An AuditPolicy keeps a copy of its recipe, fixed for its lifetime, a failure
// count per key and one EventRing. `fail` counts and logs a failure and
// says what the caller must do about it; raising the matching error or
// issuing the warning is the caller's job (the Python layer), since the
// warning may be turned into an error before its log entry is written.
//
// Thread safety: every member may be called from any thread. The counts have
// their own mutex, the log has its own; neither is held while the caller acts
// on an outcome, so acting on it may re-enter the policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/event_ring.hpp"
#include "core/string_hash.hpp"

namespace kavex {

enum class AuditLevel : std::uint8_t { Stop = 0, Abort = 1, Block = 2, Count = 3 };

struct AuditRecipe {
  AuditLevel level = AuditLevel::Block;
  std::uint32_t threshold_max = 3;
  std::uint32_t threshold_min = 0;
  bool reset_on_success = true;
};

// What one failure calls for, and the key's count after it.
struct FailureOutcome {
  enum class Action : std::uint8_t {
    None,   // count only
    Stop,   // halt: raise the stop error
    Abort,  // cancel the operation: raise the abort error
    Block,  // the count passed threshold_max: raise the block error
    Warn,   // the count approaches threshold_max: warn, then `warned`
  };
  Action action;
  std::uint32_t count;
};

class AuditPolicy {
 public:
  // Throws std::length_error or std::bad_alloc when the log's room cannot be
  // reserved.
  AuditPolicy(const AuditRecipe& recipe, std::size_t capacity);

  // Adds one to the key's count (saturating), appends "Fail #<count>" to the
  // log and says what the level calls for.
  FailureOutcome fail(std::string_view key);
  // Logs the warning of a Warn outcome once it was issued.
  void warned(std::string_view key, std::uint32_t count);
  // Logs "Success" and, if the recipe says so, sets the key's count to 0.
  void succeed(std::string_view key);
  // How many keys have a count kept (a key without one counts 0).
  std::size_t counted_keys() const;
  // Logs a free-form event.
  void log(std::string_view key, std::string_view message) { log_.append(key, message); }

  std::uint32_t count(std::string_view key) const;
  const AuditRecipe& recipe() const noexcept { return recipe_; }
  const EventRing& events() const noexcept { return log_; }

  // The texts of the errors and of the warning of an outcome.
  std::string stop_message(std::string_view key) const;
  std::string abort_message(std::string_view key) const;
  std::string block_message(std::string_view key) const;
  std::string warning_message(std::uint32_t count) const;  // "WARNING: Approaching threshold (c/max)"

 private:
  struct KeyHash : SeededStringHash {
    using is_transparent = void;
  };

  const AuditRecipe recipe_;
  mutable std::mutex counts_mutex_;
  std::unordered_map<std::string, std::uint32_t, KeyHash, std::equal_to<>> counts_;
  EventRing log_;
};

}  // namespace kavex
