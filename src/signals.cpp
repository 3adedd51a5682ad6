/*
 * Exposes a signal channel to Python as two types: SignalHub wraps a SignalSender and
 * SignalReceiver wraps a shared ReceiverState. publish converts the message first, then sends it
 * only when a receiver exists. subscribe wraps a new receiver position in a SignalReceiver. recv
 * takes a waiting message while still holding the interpreter lock, and otherwise blocks with the
 * lock released. deliver turns every receive result into a str or an exception. Each type object
 * is built on first request and cached in a function-local static.
 */
#include "signals.hpp"

#include <memory>
#include <string>

#include "py/allow_threads.hpp"
#include "py/convert.hpp"
#include "py/type_builder.hpp"

namespace kavex {

namespace {

using namespace py;

struct Hub {
  SignalSender sender;
};

struct Receiver {
  // Shared so that a blocking recv keeps the position alive even if the
  // Python object is released meanwhile.
  std::shared_ptr<ReceiverState> state;
};

PyObject* hub_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature<0> sig{"SignalHub", {}};
    parse(sig, args, kwargs);
    return make_signal_hub(SignalSender(kHubCapacity));
  });
}

Ref hub_publish(PyObject*, Hub& hub, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature<1> sig{"publish", {"msg"}, 1};
  auto a = parse(sig, args, nargs, kwnames);
  // Converted even when nobody listens: a text without a UTF-8 form fails
  // every time, not only when a receiver happens to exist.
  std::string_view msg = arg_str(a[0], "msg");
  // With no receiver nothing is sent and 0 is returned; otherwise publish's count comes back as a
  // Python int.
  if (!hub.sender.has_receivers()) return Ref::check(PyLong_FromLong(0));
  return to_py_u64(hub.sender.publish(msg));
}

Ref hub_subscribe(PyObject*, Hub& hub) { return create<Receiver>(signal_receiver_type(), Receiver{hub.sender.subscribe()}); }

PyMethodDef hub_methods[] = {
    method<Hub, hub_publish>("publish", "publish($self, msg)\n--\n\n"),
    method_noargs<Hub, hub_subscribe>("subscribe", "subscribe($self)\n--\n\n"),
    {},
};

// Lagged raises RuntimeError with the count, e.g. missed 3 gives "Channel Lagged: missed 3
// messages"; Closed and Empty both end in StopAsyncIteration, which ends an async iteration.
Ref deliver(const RecvResult& result) {
  switch (result.kind) {
    case RecvResult::Kind::Message:
      return to_py(result.text);
    case RecvResult::Kind::Lagged:
      raise(PyExc_RuntimeError, "Channel Lagged: missed " + std::to_string(result.missed) + " messages");
    case RecvResult::Kind::Closed:
    case RecvResult::Kind::Empty:
      break;
  }
  raise(PyExc_StopAsyncIteration, "Channel Closed");
}

Ref receiver_recv(PyObject*, Receiver& self) {
  // A message already waiting is taken without giving up the interpreter lock.
  RecvResult result = self.state->try_recv();
  if (result.kind != RecvResult::Kind::Empty) return deliver(result);

  // The pointer is copied before the lock is released, so the wait never reaches through self,
  // which may be freed meanwhile.
  std::shared_ptr<ReceiverState> state = self.state;
  allow_threads([&] { state->recv(result); });
  return deliver(result);
}

PyMethodDef receiver_methods[] = {
    method_noargs<Receiver, receiver_recv>("recv",
                                           "recv($self)\n--\n\n"
                                           "Blocking receive. intended to be called via asyncio.to_thread()"),
    {},
};

}  // namespace

template <>
inline constexpr bool py::holds_no_python_references<Hub> = true;
template <>
inline constexpr bool py::holds_no_python_references<Receiver> = true;

PyObject* signal_hub_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.SignalHub",
      .doc = "SignalHub()\n--\n\n",
      .basicsize = static_cast<int>(sizeof(Instance<Hub>)),
      .methods = hub_methods,
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&hub_new)},
                {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Hub>)}},
  });
}

// Not constructible from Python: a receiver is made only by hub_subscribe, which needs an existing
// hub.
PyObject* signal_receiver_type() {
  static PyObject* type = nullptr;
  return lazy_type(type, {
      .name = "kavex_core.SignalReceiver",
      .basicsize = static_cast<int>(sizeof(Instance<Receiver>)),
      .methods = receiver_methods,
      .slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<Receiver>)}},
      .constructible = false,
  });
}

// Shared by hub_new and by code outside this file that builds a hub object over an existing
// sender.
Ref make_signal_hub(SignalSender sender) { return create<Hub>(signal_hub_type(), Hub{std::move(sender)}); }

}  // namespace kavex
