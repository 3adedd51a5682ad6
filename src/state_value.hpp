// The value behind a State object: its zones, the versions at which their
// names were last written, its signals, and the lineage's meta log and hub.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/hamt.hpp"
#include "core/event_ring.hpp"
#include "core/signal_channel.hpp"
#include "py/ref.hpp"

namespace kavex {

// One entry of a zone. `key` keeps the name as an exact `str` object, so
// reading a zone back into a dict reuses it (and its cached hash) instead of
// building a new string per entry; `version` is the version at which the
// entry was last written, the entry's part of the key-version index.
//
// The zone map reads the key's text from the `str` itself (key_text), so an
// entry is three words and copying it into a rebuilt node copies no text.
// Every key object stored has its UTF-8 form cached (exact_key in
// structures.cpp), which makes reading it infallible.
struct ZoneEntry {
  py::Ref key;
  py::Ref value;
  std::uint64_t version = 0;

  std::string_view key_text() const noexcept {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key.get(), &size);
    return text ? std::string_view(text, static_cast<std::size_t>(size)) : std::string_view();
  }

  // Releases from a frame that a thread ended at exit can unwind through:
  // the value's finaliser may give up the interpreter lock.
  void release_references() {
    value.reset();
    key.reset();
  }
};

// Every copy, update and destruction of a state's maps happens with the
// interpreter lock held, so their node counts need no atomic operations and
// freed node blocks can be kept for reuse. Blocks are kept until the
// interpreter begins to exit: from then on a thread the interpreter ends may
// free nodes while it unwinds, without the lock (py/interpreter_exit.hpp).
struct UntilInterpreterExit {
  static bool reuse() noexcept { return !py::detail::exit_started.load(std::memory_order_acquire); }
};
using StateNodeAllocator = ReusingNodeAllocator<UntilInterpreterExit>;
using ZoneMap = PersistentMap<ZoneEntry, SeededStringHash, StateNodeAllocator>;
using NameVersions = PersistentMap<std::uint64_t, SeededStringHash, StateNodeAllocator>;
using SignalZone = PersistentMap<std::string, SeededStringHash, StateNodeAllocator>;

// The parts that every version of one lineage shares: its meta log and its
// hub. A copy is one plain increment. Like the zone maps' node counts, the
// count needs no atomic operation: every State is copied and released with
// the interpreter lock held. (Sharing the log and the hub through their own
// shared pointers took two locked increments per update and two locked
// decrements per release.)
class Lineage {
 public:
  Lineage(std::shared_ptr<EventRing> meta_log, SignalSender hub)
      : block_(new Block{std::move(meta_log), std::move(hub), 1}) {}
  Lineage(const Lineage& other) noexcept : block_(other.block_) { ++block_->refs; }
  Lineage(Lineage&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Lineage& operator=(Lineage other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~Lineage() {
    if (block_ && --block_->refs == 0) delete block_;
  }

  EventRing& meta_log() const noexcept { return *block_->meta_log; }
  const std::shared_ptr<EventRing>& shared_meta_log() const noexcept { return block_->meta_log; }
  const SignalSender& hub() const noexcept { return block_->hub; }

 private:
  struct Block {
    std::shared_ptr<EventRing> meta_log;
    SignalSender hub;
    std::size_t refs;
  };
  Block* block_;
};

// A state's maps share their nodes with its predecessor and successors, so
// an update copies one path per written key. Each zone is a map of its own
// so that reading one never walks the other; the key-version index is
// spread over the zones' entries and `nested`, the "outer.inner" names
// recorded for the keys of dict values, so that writing a plain key still
// touches one path only.
//
// A StateValue inside a State object changes only through
// advance_sole_state, which turns a State nothing else references into its
// own successor; to everybody else a State is immutable.
struct StateValue {
  ZoneMap data;
  ZoneMap heavy;
  NameVersions nested;
  Lineage lineage;     // meta log and hub; a view shares the log, not the hub
  SignalZone signals;  // this version's signals only
  std::uint64_t version = 0;
  // How many zone values are of a type the cycle collector tracks. A State
  // with none cannot be part of a cycle and is left untracked.
  std::size_t collectable = 0;
  // A blank from State._restore(), waiting for __setstate__: the only state
  // that may change in place. Never carried into a state made from this one.
  bool blank = false;

  // Releases the zones' values from a frame that can unwind (see
  // ZoneEntry::release_references); the destructor is then left with
  // nothing that runs Python code.
  void release_references() {
    data.clear();
    heavy.clear();
  }

  // The version at which `name` was last written to either zone or, as an
  // "outer.inner" name, recorded for a dict value; nothing when never.
  // Versions only grow along a lineage, so the latest record is the largest.
  std::optional<std::uint64_t> key_version(std::string_view name) const noexcept {
    std::optional<std::uint64_t> latest;
    auto take = [&](std::uint64_t v) {
      if (!latest || v > *latest) latest = v;
    };
    if (const ZoneEntry* e = data.find(name)) take(e->version);
    if (const ZoneEntry* e = heavy.find(name)) take(e->version);
    if (const std::uint64_t* v = nested.find(name)) take(*v);
    return latest;
  }
};

// Which zone an operation reads or writes.
using Zone = ZoneMap StateValue::*;
inline constexpr Zone kDataZone = &StateValue::data;
inline constexpr Zone kHeavyZone = &StateValue::heavy;

}  // namespace kavex
