#include "core/registry_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/string_hash.hpp"

namespace kavex {

namespace {

// A child forked while a thread of ours has the registry file open would
// share that open file, and with it the file lock, for as long as it lives
// (without exec): every process using the registry would wait for it. Each
// append and scan holds this gate while it has the file open, and fork waits
// at the gate.
std::mutex fork_gate;

void close_fork_gate() { fork_gate.lock(); }
void open_fork_gate() { fork_gate.unlock(); }

std::unique_lock<std::mutex> pass_fork_gate() {
  static const bool registered = ::pthread_atfork(&close_fork_gate, &open_fork_gate, &open_fork_gate) == 0;
  (void)registered;
  return std::unique_lock(fork_gate);
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Fd open_at(int dir, const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, path, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

// Takes the exclusive lock, waiting for it. A file system without flock
// support leaves the file unlocked; the operation goes on regardless.
void lock_exclusive(int fd) noexcept {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// After the lock is taken: refreshes `st` and tells whether `fd` still is
// the file at `path` (a scan may have renamed a new file over it meanwhile).
bool still_at_path(int dir, const char* path, int fd, struct stat& st) noexcept {
  struct stat now {};
  if (::fstat(fd, &st) != 0 || ::fstatat(dir, path, &now, 0) != 0) return false;
  return st.st_dev == now.st_dev && st.st_ino == now.st_ino;
}

bool write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Copies `from` (from `offset` to its end) into `to` through `buffer`.
bool copy_rest(int from, off_t offset, int to, std::string& buffer) noexcept {
  for (;;) {
    ssize_t n = ::pread(from, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
    offset += n;
  }
}

// Reads a file line by line through one growing buffer: a line is handed out
// as a view into the buffer, valid until the next call.
class LineReader {
 public:
  enum class Status { Line, End, Error };

  explicit LineReader(int fd) : fd_(fd), buffer_(1 << 16, '\0') {}

  // The next line without its line feed and without one carriage return
  // before the line feed. A last line without a line feed is a line too.
  Status next(std::string_view& line) {
    for (;;) {
      const char* begin = buffer_.data() + pos_;
      if (const void* lf = std::memchr(begin, '\n', len_ - pos_)) {
        const char* end = static_cast<const char*>(lf);
        line_offset_ = buffer_offset_ + static_cast<off_t>(pos_);
        pos_ = static_cast<std::size_t>(end - buffer_.data()) + 1;
        if (end != begin && end[-1] == '\r') --end;
        line = std::string_view(begin, static_cast<std::size_t>(end - begin));
        return Status::Line;
      }
      if (eof_) {
        if (pos_ == len_) return Status::End;
        line_offset_ = buffer_offset_ + static_cast<off_t>(pos_);
        line = std::string_view(begin, len_ - pos_);
        pos_ = len_;
        return Status::Line;
      }
      if (!fill()) return Status::Error;
    }
  }

  // Where in the file the line last returned begins.
  off_t line_offset() const noexcept { return line_offset_; }

 private:
  // Keeps the unread part, growing the buffer for a line longer than it,
  // and reads more after it.
  bool fill() {
    std::memmove(buffer_.data(), buffer_.data() + pos_, len_ - pos_);
    buffer_offset_ += static_cast<off_t>(pos_);
    len_ -= pos_;
    pos_ = 0;
    if (len_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    for (;;) {
      ssize_t n = ::read(fd_, buffer_.data() + len_, buffer_.size() - len_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) eof_ = true;
      len_ += static_cast<std::size_t>(n);
      return true;
    }
  }

  int fd_;
  std::string buffer_;
  std::size_t pos_ = 0;     // first unconsumed byte
  std::size_t len_ = 0;     // bytes held
  off_t buffer_offset_ = 0;  // file offset of buffer_[0]
  off_t line_offset_ = 0;
  bool eof_ = false;
};

// The registry file opened for a scan and locked: nothing when it does not
// exist or is not a regular file.
std::optional<std::pair<Fd, struct stat>> open_for_scan(int dir, const char* path) {
  for (;;) {
    struct stat st {};
    // Checked before opening, so that opening never blocks (a FIFO) or has
    // side effects (a device); checked again on the descriptor.
    if (::fstatat(dir, path, &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Fd fd = open_at(dir, path, O_RDONLY | O_NONBLOCK);
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    lock_exclusive(fd.get());
    if (still_at_path(dir, path, fd.get(), st)) return std::pair{std::move(fd), st};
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
  const auto gate = pass_fork_gate();
  for (;;) {
    struct stat st {};
    // Anything but a regular file is refused before it is opened (opening a
    // device may have effects of its own), and again on the descriptor.
    if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return AppendError{0};
    // Read access lets the append check how the file ends; a file that is
    // writable only is appended to without that check.
    bool readable = true;
    Fd fd = open_at(AT_FDCWD, path, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK, 0666);
    if (!fd && errno == EACCES) {
      readable = false;
      fd = open_at(AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0666);
    }
    if (!fd) return AppendError{errno};
    if (::fstat(fd.get(), &st) != 0) return AppendError{errno};
    if (!S_ISREG(st.st_mode)) return AppendError{0};
    lock_exclusive(fd.get());
    if (!still_at_path(AT_FDCWD, path, fd.get(), st)) continue;  // replaced by a scan: use the new file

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
  const auto gate = pass_fork_gate();
  Fd dir = open_at(AT_FDCWD, ".", O_PATH | O_DIRECTORY);
  if (!dir) return 0;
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
  std::optional<off_t> unexamined;       // where reading stopped at text that is not UTF-8
  bool read_failed = false;
  LineReader reader(file.get());
  AllocRecord record;
  std::string_view line;
  for (;;) {
    LineReader::Status status = reader.next(line);
    if (status == LineReader::Status::End) break;
    if (status == LineReader::Status::Error) {
      read_failed = true;
      break;
    }
    if (!is_valid_utf8(line)) {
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
