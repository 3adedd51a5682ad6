// What a caller hands to a state update: the pending writes of one zone.
#pragma once

#include <span>

#include "py/ref.hpp"

namespace kavex {

// One write into a zone: an exact `str` key and its new value.
struct ZoneWrite {
  py::Ref key;
  py::Ref value;
};

// What update_state writes into one zone: a dict argument (null or None for
// no change), or a few writes a transaction collected without a dict.
struct ZoneChanges {
  ZoneChanges(PyObject* dict = nullptr) noexcept : dict(dict) {}  // NOLINT: a dict converts implicitly
  explicit ZoneChanges(std::span<const ZoneWrite> writes) noexcept : writes(writes) {}
  PyObject* dict = nullptr;
  std::span<const ZoneWrite> writes;
};

}  // namespace kavex
