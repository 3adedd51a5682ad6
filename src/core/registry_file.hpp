// The registry file: an append-only JSON Lines log of shared-memory
// allocations, shared by every process that works in one directory, and the
// zombie scan that removes the segments of processes that are gone.
//
// Locking: every append, and a scan's whole read-remove-rewrite, holds an
// exclusive advisory lock (flock) on the file. A rewrite goes to a new file
// in the same directory that is renamed over the old one, so the lock lives
// on the old inode; whoever gets the lock checks that its descriptor is still
// the file at the path and starts again with the new file otherwise. Appends
// made while a scan runs therefore land after it, in the file it wrote.
//
// A fork waits until no thread of the process has the file open, so that a
// child never inherits the lock.
//
// Only regular files are used: a path naming anything else (a FIFO, a
// device, a directory) is unreadable to a scan and an error to an append, so
// nothing ever blocks on opening it.
//
// The path is relative to the working directory at each call; a scan
// resolves it once (through a descriptor of the directory), so a change of
// directory while it runs cannot split its reading from its rewrite.
//
// Every function here blocks on the lock and on file I/O; none runs Python
// code (a scan calls only its hooks).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "core/process_table.hpp"
#include "core/registry_record.hpp"
#include "core/shm_segment.hpp"

namespace kavex {

inline constexpr const char* kRegistryPath = ".kavex_memory_registry.jsonl";

struct AppendError {
  // errno of the failed open, or 0 when the path is not a regular file.
  int error;
};

// Appends `record` as one line, creating the file (mode 0666 less the umask)
// when absent; never truncates. If the file does not end in a line feed (a
// writer died half-way), one is written first so that the record stays a
// line of its own. A write that fails part-way is cut back off, so a failed
// append leaves no fragment behind. Write errors are otherwise not reported:
// the result says only whether the file could be opened.
std::optional<AppendError> append_record(const char* path, const AllocRecord& record);

// What a scan consults; replaceable for tests.
struct ScanHooks {
  std::function<std::optional<ProcessTable>()> snapshot = &ProcessTable::snapshot;
  std::function<bool(std::string_view)> remove = &remove_segment;
};

// The zombie scan. Reads the file line by line up to its end or to the first
// line that is not valid UTF-8 (or a read error); every record whose pid is
// neither the calling process nor in one process-table snapshot (taken once
// the lock is held, so every process whose record is in the file is either
// in it or gone) is a zombie, and `hooks.remove` is tried on its name, unless
// a record of a live process anywhere in the file holds that name too (the
// segment is then that process's). Lines past the stop are read only for
// those names.
//
// When at least one removal succeeded, the file is rewritten: the surviving
// records in file order, each in the written form (blank, malformed and
// zombie lines dropped), followed by the lines never examined, byte for
// byte. When nothing was removed, or the process table cannot be read, the
// file is left exactly as it was. The new file keeps the old one's owner,
// group and permission bits; a rewrite that fails (or cannot keep them)
// leaves the old file in place. Returns the number of segments removed.
std::size_t scan_registry(const char* path, const ScanHooks& hooks);
std::size_t scan_registry(const char* path);

}  // namespace kavex
