#include "py/held_slot.hpp"

#include <string>

#include "py/errors.hpp"
#include "py/gil_wait.hpp"

namespace kavex::py {

void HeldLock::refuse_out_of_order(unsigned long me) const {
  if (owner_.load(std::memory_order_relaxed) == me) {
    raise(PyExc_RuntimeError, std::string(what_) + " is in use by this thread (re-entrant call)");
  }
  // Another thread may be holding a later lock while it waits for this one;
  // only this thread's own ownership is read, which it wrote itself.
  for (const HeldLock* later = next_; later != nullptr; later = later->next_) {
    if (later->owner_.load(std::memory_order_relaxed) == me) {
      raise(PyExc_RuntimeError, std::string(what_) + " cannot be taken while this thread holds " + later->what_ +
                                    " (locks taken out of order)");
    }
  }
}

HeldLock::Guard::Guard(HeldLock& lock) : lock_(lock), held_(lock.mutex_, std::defer_lock) {
  const unsigned long me = PyThread_get_thread_ident();
  lock.refuse_out_of_order(me);
  lock_releasing_gil(held_);
  lock.owner_.store(me, std::memory_order_relaxed);
}

HeldLock::Guard::~Guard() { lock_.owner_.store(0, std::memory_order_relaxed); }  // then `held_` unlocks

void HeldSlot::set(Ref value) {
  Ref old;
  {
    Guard guard(*this);
    old = guard.replace(std::move(value));
  }
  old.reset();
}

}  // namespace kavex::py
