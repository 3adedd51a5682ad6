#include "core/registry_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/descriptor_io.hpp"
#include "core/string_hash.hpp"

namespace kavex {

namespace {

// Takes the exclusive lock on the lock file beside the registry at `path`
// (rule 3); empty when the lock file cannot be had. The file is never
// written: it is created readable by all, whatever the umask, so that every
// user of the registry can queue on it.
LockableFd queue_for(int dir, const char* path) {
  const std::string name = std::string(path) + ".lock";
  constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
  LockableFd fd = LockableFd::open(dir, name.c_str(), flags);
  if (!fd && errno == ENOENT) {
    fd = LockableFd::open(dir, name.c_str(), flags | O_CREAT | O_EXCL, 0444);
    if (fd) {
      ::fchmod(fd.get(), 0444);
    } else if (errno == EEXIST) {
      // Created by another process meanwhile, or by this one: an open that a
      // fork interrupted is made again, and its second try finds the file.
      fd = LockableFd::open(dir, name.c_str(), flags);
      struct stat st {};
      if (fd && ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0444) {
        ::fchmod(fd.get(), 0444);
      }
    }
  }
  if (fd) fd.lock();
  return fd;
}

// Whether `path` names nothing or a regular file, looked at without
// following a link (rule 5); fills `st` when it exists.
bool absent_or_regular(int dir, const char* path, struct stat& st) noexcept {
  return ::fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode);
}

// After the registry's own lock is taken: tells whether `st` (of the locked
// descriptor) still is the file at `path` (rule 2).
bool still_at_path(int dir, const char* path, const struct stat& st) noexcept {
  struct stat now {};
  if (::fstatat(dir, path, &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return st.st_dev == now.st_dev && st.st_ino == now.st_ino;
}

// The registry file opened for a scan and locked: nothing when it does not
// exist or is not a regular file.
std::optional<std::pair<LockableFd, struct stat>> open_for_scan(int dir, const char* path) {
  for (;;) {
    struct stat st {};
    // Checked before opening, so that opening has no side effects (a
    // device); checked again on the descriptor.
    if (::fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    LockableFd fd = LockableFd::open(dir, path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!fd) return std::nullopt;
    fd.lock();
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (still_at_path(dir, path, st)) return std::pair{std::move(fd), st};
  }
}

// Gives the new file `fd` the owner and group of the old one, so that a scan
// by another user (or by root) does not lock the owner out of the file.
bool keep_owner(int fd, const struct stat& old_st) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_uid == old_st.st_uid && st.st_gid == old_st.st_gid) return true;
  return ::fchown(fd, old_st.st_uid, old_st.st_gid) == 0;
}

// Writes the new content to a temporary file beside the registry and renames
// it over the registry, keeping the old file's owner, group and permission
// bits. On any failure (the owner cannot be kept, for one) the temporary file
// is removed and the registry stays as it was.
void rewrite(int dir, const char* path, const struct stat& old_st, std::string_view content, int old_fd,
             std::optional<off_t> rest_from) {
  // Allocated before the temporary file exists, so that a failure to
  // allocate cannot leave the file behind.
  std::string copy_buffer(rest_from ? 1 << 16 : 0, '\0');
  Fd tmp;
  std::string tmp_name;
  const std::string stem = std::string(path) + "." + std::to_string(::getpid()) + ".";
  for (int attempt = 0; !tmp && attempt < 100; ++attempt) {
    tmp_name = stem + std::to_string(attempt) + ".tmp";
    tmp = open_at(dir, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    // A name taken (left behind by a scan that died) moves on to the next.
    if (!tmp && errno != EEXIST) return;
  }
  if (!tmp) return;
  // The owner first: a change of owner may clear the set-id bits.
  bool ok = keep_owner(tmp.get(), old_st) && ::fchmod(tmp.get(), old_st.st_mode & 07777) == 0 &&
            write_all(tmp.get(), content) &&
            (!rest_from || copy_rest(old_fd, *rest_from, tmp.get(), copy_buffer)) && ::fdatasync(tmp.get()) == 0;
  tmp.reset();
  if (!ok || ::renameat(dir, tmp_name.c_str(), dir, path) != 0) ::unlinkat(dir, tmp_name.c_str(), 0);
}

}  // namespace

std::optional<AppendError> append_record(const char* path, const AllocRecord& record) {
  std::string line;
  if (!append_record_line(record, line)) return std::nullopt;
  if (line.size() - 1 > kMaxLineLength) return AppendError{AppendError::Kind::RecordTooLong};
  LockableFd queue;  // taken once a rewrite has cost this append its place (rule 3)
  for (;;) {
    struct stat st {};
    // Anything but a regular file is refused before it is opened (opening a
    // device may have effects of its own), and again on the descriptor.
    if (!absent_or_regular(AT_FDCWD, path, st)) return AppendError{AppendError::Kind::NotRegularFile};
    // Read access lets the append check how the file ends; a file that is
    // writable only is appended to without that check.
    bool readable = true;
    constexpr int flags = O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW;
    LockableFd fd = LockableFd::open(AT_FDCWD, path, O_RDWR | flags, 0666);
    if (!fd && errno == EACCES) {
      readable = false;
      fd = LockableFd::open(AT_FDCWD, path, O_WRONLY | flags, 0666);
    }
    if (!fd && errno == ELOOP) return AppendError{AppendError::Kind::NotRegularFile};  // a link put in place meanwhile
    if (!fd) return AppendError{AppendError::Kind::Open, errno};
    fd.lock();
    if (::fstat(fd.get(), &st) != 0) return AppendError{AppendError::Kind::Open, errno};
    if (!S_ISREG(st.st_mode)) return AppendError{AppendError::Kind::NotRegularFile};
    if (!still_at_path(AT_FDCWD, path, st)) {
      // Replaced by a scan while this waited: the new file is used, reached
      // through the lock file's queue.
      fd.reset();
      if (!queue) queue = queue_for(AT_FDCWD, path);
      continue;
    }

    std::string_view data = line;
    std::string with_break;
    char last = '\n';
    if (readable && st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
      with_break = '\n' + line;
      data = with_break;
    }
    if (!write_all(fd.get(), data)) {
      // Whatever part was written would merge with the next line: cut it off.
      [[maybe_unused]] int cut = ::ftruncate(fd.get(), st.st_size);
    }
    return std::nullopt;
  }
}

std::size_t scan_registry(const char* path, const ScanHooks& hooks) {
  Fd dir = open_at(AT_FDCWD, ".", O_PATH | O_DIRECTORY);
  if (!dir) return 0;
  // Nothing is created (not even the lock file) where there is no registry.
  struct stat first {};
  if (::fstatat(dir.get(), path, &first, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(first.st_mode)) return 0;
  const LockableFd queue = queue_for(dir.get(), path);
  auto opened = open_for_scan(dir.get(), path);
  if (!opened) return 0;
  auto& [file, st] = *opened;
  // Taken under the lock: a process whose record is in the file appended it
  // before the lock was taken, so it is in this snapshot unless it is gone.
  const std::optional<ProcessTable> table = hooks.snapshot();
  if (!table) return 0;
  const auto self = static_cast<std::uint32_t>(::getpid());

  std::vector<AllocRecord> survivors;
  std::vector<std::string> zombies;      // names in the records of processes that are gone
  std::vector<std::string> tail_held;    // names that live processes logged in the unexamined lines
  std::optional<off_t> unexamined;       // where examining stopped (rule 6)
  bool read_failed = false;
  LineReader reader(file.get(), kMaxLineLength);
  AllocRecord record;
  std::string_view line;
  for (;;) {
    LineReader::Status status = reader.next(line);
    if (status == LineReader::Status::End) break;
    if (status == LineReader::Status::Error) {
      read_failed = true;
      break;
    }
    if (status == LineReader::Status::TooLong || !is_valid_utf8(line)) {
      if (!unexamined) unexamined = reader.line_offset();
      continue;
    }
    if (!parse_record(line, record)) continue;
    const bool live = record.pid == self || table->contains(record.pid);
    if (unexamined) {
      // Past the stop the lines are kept as they are; they are read only to
      // learn which names live processes hold.
      if (live) tail_held.push_back(std::move(record.name));
    } else if (live) {
      survivors.push_back(std::move(record));
    } else {
      zombies.push_back(std::move(record.name));
    }
  }

  // A name that a live process logged as well (having made the segment
  // anew after the dead one) is that process's segment: it stays, and only
  // the dead process's record goes.
  std::size_t removed = 0;
  if (!zombies.empty()) {
    std::unordered_set<std::string_view, SeededStringHash> held(tail_held.begin(), tail_held.end());
    for (const AllocRecord& r : survivors) held.insert(r.name);
    for (const std::string& name : zombies) {
      if (!held.contains(name) && hooks.remove(name)) ++removed;
    }
  }
  // After a read error the rest of the file is unknown: rewriting would
  // lose it, so the file stays as it is.
  if (removed == 0 || read_failed) return removed;

  std::string content;
  content.reserve(survivors.size() * 96);
  for (const AllocRecord& r : survivors) append_record_line(r, content);  // a record without a written form is dropped
  rewrite(dir.get(), path, st, content, file.get(), unexamined);
  return removed;
}

std::size_t scan_registry(const char* path) { return scan_registry(path, ScanHooks{}); }

}  // namespace kavex
