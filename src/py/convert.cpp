/*
 * Implements the argument checks and parameter-list parsing declared in the header. Each
 * conversion checks the Python type first and raises TypeError naming the parameter. The integer
 * conversions turn the C API's OverflowError into the module's own message, and any other pending
 * error propagates as ErrorAlreadySet. parse_fastcall and parse_tuple take the same steps: bound
 * the positional count, copy positionals into slots, route each keyword through place_keyword,
 * then confirm the required slots. place_keyword caches the first matching keyword object in the
 * signature's seen array, so later calls can match it by pointer.
 */
#include "py/convert.hpp"

namespace kavex::py {

void raise_arg_type(const char* name, const char* expected, PyObject* got) {
  std::string message = "argument '";
  message += name;
  message += "': expected ";
  message += expected;
  message += ", got ";
  message += type_name(got);
  raise(PyExc_TypeError, message);
}

void raise_arg_overflow(const char* name, const char* target) {
  std::string message = "argument '";
  message += name;
  message += "': value out of range for ";
  message += target;
  raise(PyExc_OverflowError, message);
}

std::string_view arg_str_slow(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) raise_arg_type(name, "str", o);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(o, &size);
  if (text == nullptr) throw ErrorAlreadySet{};  // e.g. lone surrogates
  return {text, static_cast<std::size_t>(size)};
}

PyObject* arg_str_object(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) raise_arg_type(name, "str", o);
  return o;
}

bool arg_bool(PyObject* o, const char* name) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // raise_arg_type never returns, so control cannot fall off the end of this non-void function.
  raise_arg_type(name, "bool", o);
}

PyObject* arg_dict(PyObject* o, const char* name) {
  if (!PyDict_Check(o)) raise_arg_type(name, "dict", o);
  return o;
}

PyObject* arg_list(PyObject* o, const char* name) {
  if (!PyList_Check(o)) raise_arg_type(name, "list", o);
  return o;
}

std::uint64_t arg_u64(PyObject* o, const char* name, const char* target) {
  if (!PyLong_Check(o)) raise_arg_type(name, "int", o);
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  // An all-ones result is both a valid value (2**64-1) and the error marker, so only a pending
  // error means failure. Negative ints and ints that are too large both surface as OverflowError
  // and get the module's message; any other error passes through as already set.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw ErrorAlreadySet{};
    PyErr_Clear();
    raise_arg_overflow(name, target);
  }
  return v;
}

std::int64_t arg_i64(PyObject* o, const char* name, const char* target) {
  if (!PyLong_Check(o)) raise_arg_type(name, "int", o);
  long long v = PyLong_AsLongLong(o);
  // -1 is a legitimate result, so it is a failure only when an error is pending.
  if (v == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw ErrorAlreadySet{};
    PyErr_Clear();
    raise_arg_overflow(name, target);
  }
  return v;
}

namespace {

[[noreturn]] void raise_call_error(SignatureView sig, const std::string& what) {
  raise(PyExc_TypeError, std::string(sig.function) + "() " + what);
}

void place(SignatureView sig, std::size_t i, PyObject* value, PyObject** out) {
  // A filled slot means the parameter was given twice. For example, f(1, a=2) where 'a' is the
  // first parameter fills slot 0 positionally, then again by keyword.
  if (out[i] != nullptr) raise_call_error(sig, std::string("got multiple values for argument '") + sig.names[i] + "'");
  out[i] = value;
}

// Places one keyword argument into its slot: by identity with a keyword
// object seen before (the common, interned case), else by text.
void place_keyword(SignatureView sig, PyObject* key, PyObject* value, PyObject** out) {
  // This pointer scan needs no type check, so it comes before the str test.
  for (std::size_t i = 0; i < sig.count; ++i) {
    if (sig.seen[i] == key) return place(sig, i, value, out);
  }
  // Reached for non-str keys, which a kwargs dict passed to parse_tuple can hold.
  if (!PyUnicode_Check(key)) raise_call_error(sig, "keywords must be strings");
  for (std::size_t i = 0; i < sig.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
      // Only the first matching object is cached, with a reference that is never released. A
      // different object with equal text still matches, by the slower text scan.
      if (sig.seen[i] == nullptr) {
        Py_INCREF(key);
        sig.seen[i] = key;
      }
      return place(sig, i, value, out);
    }
  }
  // The unknown key's text is needed for the message. A key with no UTF-8 form raises that
  // conversion error instead.
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &size);
  if (text == nullptr) throw ErrorAlreadySet{};
  raise_call_error(sig, "got an unexpected keyword argument '" + std::string(text, static_cast<std::size_t>(size)) + "'");
}

void check_positional_count(SignatureView sig, Py_ssize_t nargs) {
  // For example, count 2 with 3 given produces "update() takes at most 2 arguments (3 given)".
  if (static_cast<std::size_t>(nargs) > sig.count) {
    raise_call_error(sig, "takes at most " + std::to_string(sig.count) + " argument" + (sig.count == 1 ? "" : "s") +
                              " (" + std::to_string(nargs) + " given)");
  }
}

void check_required(SignatureView sig, PyObject** out) {
  // Only the first `required` slots are checked; later omitted slots stay null so that defaults
  // apply.
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) raise_call_error(sig, std::string("missing required argument '") + sig.names[i] + "'");
  }
}

}  // namespace

void parse_fastcall(SignatureView sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  check_positional_count(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      // In this calling convention, keyword values follow the positional values in `args`, at
      // index nargs + i.
      place_keyword(sig, PyTuple_GetItem(kwnames, i), args[nargs + i], out);
    }
  }
  check_required(sig, out);
}

void parse_tuple(SignatureView sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  // A null tuple counts as no positional arguments.
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  check_positional_count(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) place_keyword(sig, key, value, out);
  }
  check_required(sig, out);
}

Ref to_py(std::string_view text) {
  return Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref to_py_u64(std::uint64_t value) { return Ref::check(PyLong_FromUnsignedLongLong(value)); }

Ref to_py_double(double value) { return Ref::check(PyFloat_FromDouble(value)); }

}  // namespace kavex::py
