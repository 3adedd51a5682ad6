/*
 * Builds, on the first call, one heap-allocated table of interned str objects that other code uses
 * as attribute, method and module names. Later calls return the same table. The table is never
 * freed, so no Ref in it is released after the interpreter is gone.
 */
#include "py/names.hpp"

namespace kavex::py {

namespace {

Ref intern(const char* text) { return Ref::check(PyUnicode_InternFromString(text)); }

// If any intern call throws, the exception leaves the new-expression, which frees the storage and
// releases the names already built.
const Names* build_names() {
  // Designated initialisers must follow the declaration order of Names. condition_builtins lists
  // exactly as many entries as its array holds.
  return new Names{
      .getitem = intern("__getitem__"),
      .setitem = intern("__setitem__"),
      .contains = intern("__contains__"),
      .iter = intern("__iter__"),
      .get = intern("get"),
      .copy = intern("copy"),
      .update = intern("update"),
      .dunder_dict = intern("__dict__"),
      .model_validate = intern("model_validate"),
      .log_delta = intern("log_delta"),
      .to_dict = intern("to_dict"),
      .supervisor_target = intern("supervisor_target"),
      .data = intern("_data"),
      .domain = intern("domain"),
      .global = intern("global"),
      .dunder_name = intern("__name__"),
      .dunder_qualname = intern("__qualname__"),
      .empty = intern(""),
      .asyncio = intern("asyncio"),
      .builtins = intern("builtins"),
      .ast = intern("ast"),
      .iscoroutine = intern("iscoroutine"),
      .run_coroutine_threadsafe = intern("run_coroutine_threadsafe"),
      .result = intern("result"),
      .get_running_loop = intern("get_running_loop"),
      .to_thread = intern("to_thread"),
      .execute = intern("execute"),
      .loop_entry = intern("_loop"),
      .dunder_builtins = intern("__builtins__"),
      .condition_builtins = {intern("len"), intern("int"), intern("float"), intern("str"), intern("bool"),
                             intern("abs"), intern("min"), intern("max"), intern("sum"), intern("True"),
                             intern("False"), intern("None")},
      .parse = intern("parse"),
      .walk = intern("walk"),
      .attribute = intern("Attribute"),
      .attr = intern("attr"),
      .end_lineno = intern("end_lineno"),
      .end_col_offset = intern("end_col_offset"),
      .eval_mode = intern("eval"),
      .string_source = intern("<string>"),
  };
}

}  // namespace

const Names& names() {
  // The language retries a function-local static whose initialiser threw, which is what lets a
  // later call try again.
  static const Names* table = build_names();
  return *table;
}

}  // namespace kavex::py
