// WorkflowEngine and FSMState: runs a parsed step workflow through a Python
// executor, evaluates its conditions with restricted built-ins, and tracks the
// run on a small state machine with history and observers.
#pragma once

#include "py/ref.hpp"

namespace kavex {

PyObject* workflow_engine_type();
PyObject* fsm_state_type();

}  // namespace kavex
