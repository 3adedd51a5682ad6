// File-descriptor utilities for files that several processes share: an owned
// descriptor, opening relative to a directory, whole writes and copies, a
// line reader whose memory stays bounded whatever the file holds, and a
// descriptor that carries a file lock without ever lending it to a forked
// child.
//
// Every function retries a call interrupted by a signal, and none throws
// except where noted (allocation).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kavex {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// openat(2) with O_CLOEXEC and O_NOCTTY added; an empty Fd (errno set) on
// failure.
Fd open_at(int dir, const char* path, int flags, mode_t mode = 0) noexcept;

// Writes all of `data`; false on the first failed write (part may be written).
bool write_all(int fd, std::string_view data) noexcept;

// Copies `from`, from `offset` to its end, onto `to` through `buffer` (whose
// size sets the chunk; it must not be empty).
bool copy_rest(int from, off_t offset, int to, std::string& buffer) noexcept;

// A descriptor that may carry an exclusive file lock (flock) and that a child
// forked from this process never keeps: a child that shared it would hold the
// lock for as long as it lives. Every such descriptor is listed while it is
// open, and the child closes the listed ones right after the fork. The
// list's mutex is held only to add or remove one entry, so a fork never waits
// for a lock or for file I/O.
//
// A descriptor opened in the moment a fork happens is closed and opened again
// before it is listed, so no child has a copy that is not on its list.
// Dropping one unlocks it before it leaves the list, so a child forked
// meanwhile gets at most an unlocked copy.
class LockableFd {
 public:
  LockableFd() = default;
  LockableFd(LockableFd&& other) noexcept;
  LockableFd& operator=(LockableFd&& other) noexcept;
  ~LockableFd() { reset(); }

  // Opens as open_at does. Throws std::bad_alloc when the list cannot grow.
  static LockableFd open(int dir, const char* path, int flags, mode_t mode = 0);

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Takes the exclusive lock, waiting for it. On a file system without flock
  // support the descriptor stays unlocked.
  void lock() noexcept;
  // Unlocks, unlists and closes.
  void reset() noexcept;

 private:
  int fd_ = -1;
  bool locked_ = false;
  std::uint64_t process_ = 0;  // which forked generation of the process listed it
};

// Reads a file line by line through a buffer of fixed size. A line is handed
// out as a view into the buffer, valid until the next call; a line longer than
// `max_line` bytes (line feed not counted) is reported as TooLong, without its
// text, and skipped, so memory use never depends on the file's content.
class LineReader {
 public:
  enum class Status { Line, TooLong, End, Error };

  LineReader(int fd, std::size_t max_line);

  // The next line without its line feed and without one carriage return
  // before the line feed. A last line without a line feed is a line too.
  Status next(std::string_view& line);

  // Where in the file the line last returned (or reported too long) begins.
  off_t line_offset() const noexcept { return line_offset_; }

 private:
  // Moves the unread part to the front and reads more after it.
  bool fill();

  int fd_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t pos_ = 0;      // first unconsumed byte
  std::size_t len_ = 0;      // bytes held
  off_t buffer_offset_ = 0;  // file offset of buffer_[0]
  off_t line_offset_ = 0;
  bool eof_ = false;
  bool skipping_ = false;  // inside a line already reported too long
};

}  // namespace kavex
