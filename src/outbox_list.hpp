// The outbox message list: a mutex-guarded list of messages that an engine,
// a transaction or a context shares with the Outbox and OutboxCollector
// fronts handed out over it.
//
// The list lives in a small Python object of its own, never exposed by
// name, so that the cycle collector sees every payload exactly once: each
// holder reports the list object, and the list object reports its payloads
// (and empties itself when it is part of a garbage cycle).
#pragma once

#include <string>

#include "core/guarded_list.hpp"
#include "py/ref.hpp"

namespace kavex {

// An outbound message as queued: copies share the payload object.
struct OutboxMessage {
  std::string topic;
  py::Ref payload;

  void release_references() { payload.reset(); }
};
using MessageList = GuardedList<OutboxMessage>;

// Releases every message of the list (a value of the toolkit's create, see
// py/type_builder.hpp), after taking them out under the list's mutex.
void release_references(MessageList& list);

// A holder's strong reference to a message list object.
class MessageListRef {
 public:
  MessageListRef() noexcept = default;
  // A new, empty list.
  static MessageListRef create();

  MessageList& operator*() const noexcept;
  MessageList* operator->() const noexcept { return &**this; }
  explicit operator bool() const noexcept { return static_cast<bool>(object_); }
  // The list object, for the holder's tp_traverse.
  PyObject* object() const noexcept { return object_.get(); }
  void reset() { object_.reset(); }

 private:
  explicit MessageListRef(py::Ref object) noexcept : object_(std::move(object)) {}
  py::Ref object_;
};

// The value of the Outbox and OutboxCollector objects, fronts over a list,
// and their tp_traverse.
struct ListFront {
  MessageListRef list;

  void release_references() { list.reset(); }
};
int list_front_traverse(PyObject* self, visitproc visit, void* arg) noexcept;

}  // namespace kavex
