#include "py/names.hpp"

namespace kavex::py {

namespace {

Ref intern(const char* text) { return Ref::check(PyUnicode_InternFromString(text)); }

const Names* build_names() {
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
      .domain = intern("domain"),
      .global = intern("global"),
      .dunder_name = intern("__name__"),
      .dunder_qualname = intern("__qualname__"),
      .empty = intern(""),
  };
}

}  // namespace

const Names& names() {
  static const Names* table = build_names();
  return *table;
}

}  // namespace kavex::py
