// Context zones: every key of a process context belongs to one of four
// zones, decided by a prefix of the key's bytes alone.
//
// The restricted control zones (Signal, Meta) may not be declared as inputs
// of a guard in strict mode; attribute writes to Heavy keys are not reported
// to the transaction.
#pragma once

#include <string_view>

namespace kavex {

enum class ContextZone { Data, Signal, Meta, Heavy };

// The zone of a key: "sig_" / "cmd_" -> Signal, "meta_" -> Meta, "heavy_"
// -> Heavy, anything else -> Data. Byte-exact and case-sensitive; a prefix
// alone is a match. Only the key's first bytes are examined, so a dotted
// path (a guard's declared input, "data.sig_x") is classified by the start
// of its first step: "data.sig_x" is Data, "sig_x.y" is Signal.
ContextZone resolve_zone(std::string_view key) noexcept;

// "Data", "Signal", "Meta" or "Heavy": the text messages show for a zone.
std::string_view zone_name(ContextZone zone) noexcept;

// Signal and Meta: the zones a strict guard refuses as inputs.
inline bool is_control_zone(ContextZone zone) noexcept {
  return zone == ContextZone::Signal || zone == ContextZone::Meta;
}

}  // namespace kavex
