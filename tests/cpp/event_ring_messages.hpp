// The messages an event ring holds, oldest first: what most ring and audit
// tests compare.
#pragma once

#include <string>
#include <vector>

#include "core/event_ring.hpp"

namespace kavex {

inline std::vector<std::string> messages(const EventRing& log) {
  std::vector<std::string> out;
  for (const LogEntry& e : log.snapshot()) out.push_back(e.message);
  return out;
}

}  // namespace kavex
