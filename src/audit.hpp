// Audit classes: AuditLevel, AuditRecipe, AuditSystem and the AuditLogEntry
// values read back from an audit system's log.
#pragma once

#include "py/ref.hpp"

namespace kavex {

PyObject* audit_system_type();
PyObject* audit_recipe_type();
PyObject* audit_level_type();
PyObject* audit_log_entry_type();

}  // namespace kavex
