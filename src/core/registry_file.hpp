// The registry file: an append-only JSON Lines log of shared-memory
// allocations, shared by every process that works in one directory, and the
// zombie scan that removes the segments of processes that are gone.
//
// The rules that keep the file whole, each relied on by the code:
//
// 1. Locking. Every append, and a scan's whole read-remove-rewrite, holds an
//    exclusive advisory lock (flock) on the registry file.
// 2. The re-check after a rename. A rewrite goes to a new file in the same
//    directory that is renamed over the old one, so the lock lives on the
//    old inode: whoever gets it checks that its descriptor still is the file
//    at the path and starts again with the new file otherwise. Appends made
//    while a scan runs therefore land after it, in the file it wrote, and a
//    reader sees the old file or the new, never a part of one.
// 3. The queue. A scan first locks the lock file beside the registry (its
//    path + ".lock", never written, created readable by all), which no
//    rewrite replaces; so does an append that found the file replaced after
//    waiting for it. Such an append waits for at most the scan then running
//    and is ahead of the next: a scanning loop cannot keep taking each new
//    file first. Without the lock file (a directory it may not create in, a
//    link at its path) the registry's own lock still keeps writers apart.
//    An append that finds the file in place never touches the lock file.
// 4. Fork. A descriptor carrying a lock is a LockableFd: a forked child never
//    keeps one, and a fork never waits for a lock or for file I/O.
// 5. Only regular files, never through a link. A path naming anything else
//    (a symbolic link, a FIFO, a device, a directory) is unreadable to a
//    scan and an error to an append; the path is examined without following
//    a link and opened with O_NOFOLLOW and O_NONBLOCK, so nothing ever blocks
//    on opening it or writes to the file a link points at.
// 6. Lines of at most kMaxLineLength bytes. A longer line is not a record any
//    process wrote: an append refuses to write one, and a scan stops
//    examining there, as at a line that is not UTF-8, reading on with
//    memory of a fixed size.
// 7. Nothing unexamined is lost. A rewrite writes the surviving records,
//    then copies the lines after the point where examining stopped byte for
//    byte.
// 8. The owner is kept. The new file gets the old one's owner, group and
//    permission bits, or the rewrite is abandoned.
//
// The path is relative to the working directory at each call; a scan
// resolves it once (through a descriptor of the directory), so a change of
// directory while it runs cannot split its reading from its rewrite.
//
// Every function here blocks on the locks and on file I/O; none runs Python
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

// The longest line, line feed not counted, that can be a record.
inline constexpr std::size_t kMaxLineLength = 64 << 10;

struct AppendError {
  enum class Kind {
    Open,            // the file could not be opened or created: `error` says why
    NotRegularFile,  // the path names a link, a directory, a FIFO, a device...
    RecordTooLong,   // the record's line would pass kMaxLineLength
  };
  Kind kind;
  int error = 0;  // errno, for Open
};

// Appends `record` as one line, creating the file (mode 0666 less the umask)
// when absent; never truncates. If the file does not end in a line feed (a
// writer died half-way), one is written first so that the record stays a
// line of its own. A write that fails part-way is cut back off, so a failed
// append leaves no fragment behind. Write errors are otherwise not reported:
// the result says only whether the record could be written at all.
std::optional<AppendError> append_record(const char* path, const AllocRecord& record);

// What a scan consults; replaceable for tests.
struct ScanHooks {
  std::function<std::optional<ProcessTable>()> snapshot = &ProcessTable::snapshot;
  std::function<bool(std::string_view)> remove = &remove_segment;
};

// The zombie scan. Reads the file line by line up to its end or to the first
// line that is not valid UTF-8 or is longer than kMaxLineLength (or a read
// error); every record whose pid is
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
