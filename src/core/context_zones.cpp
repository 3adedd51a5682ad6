/*
 * Maps a key to its zone by testing fixed prefixes in order, and maps a zone back to the name that
 * messages show.
 */
#include "core/context_zones.hpp"

namespace kavex {

ContextZone resolve_zone(std::string_view key) noexcept {
  if (key.starts_with("sig_") || key.starts_with("cmd_")) return ContextZone::Signal;
  if (key.starts_with("meta_")) return ContextZone::Meta;
  if (key.starts_with("heavy_")) return ContextZone::Heavy;
  return ContextZone::Data;
}

std::string_view zone_name(ContextZone zone) noexcept {
  switch (zone) {
    case ContextZone::Signal:
      return "Signal";
    case ContextZone::Meta:
      return "Meta";
    case ContextZone::Heavy:
      return "Heavy";
    case ContextZone::Data:
      break;
  }
  // Reached for Data and for any value outside the named enumerators.
  return "Data";
}

}  // namespace kavex
