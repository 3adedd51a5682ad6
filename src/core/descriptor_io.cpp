/*
 * Wraps POSIX descriptor calls so that each one retries on EINTR and reports failure by its return
 * value. LockableFd keeps every open lockable descriptor in a process-wide list. The fork
 * handlers, installed on the first open, hold that list's mutex across fork and make the child
 * close every listed copy. A generation counter bumped in the child lets a dropped descriptor tell
 * that it was already closed there. LineReader refills a fixed buffer through fill, which next
 * calls only when no whole line is held.
 */
#include "core/descriptor_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace kavex {

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  // The number is taken from other before reset runs, so a self-move closes nothing and keeps the
  // descriptor.
  reset(std::exchange(other.fd_, -1));
  return *this;
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Fd open_at(int dir, const char* path, int flags, mode_t mode) noexcept {
  int fd;
  do {
    fd = ::openat(dir, path, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

bool write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    // A write may take only part of the data; the loop resends the remainder until all of it is
    // written.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool copy_rest(int from, off_t offset, int to, std::string& buffer) noexcept {
  for (;;) {
    // pread leaves the file position of from unchanged; a return of 0 marks the end of the file.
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

// ---------------------------------------------------------------------------
// Lockable descriptors and fork

namespace {

std::mutex listed_mutex;
std::vector<int> listed;          // the open lockable descriptors
std::uint64_t forks_begun = 0;    // under listed_mutex
// Bumped in each child: a descriptor listed before the fork, and so closed by
// the child, is recognised as already closed there.
std::atomic<std::uint64_t> incarnation{0};

void before_fork() {
  listed_mutex.lock();
  // Counting each fork lets open tell that one began while it was opening a file.
  ++forks_begun;
}

void after_fork_in_parent() { listed_mutex.unlock(); }

void after_fork_in_child() {
  // The mutex is still held from before_fork, so the list cannot change under this loop; unlocking
  // it last frees the list for the child.
  for (int fd : listed) ::close(fd);
  listed.clear();
  incarnation.fetch_add(1, std::memory_order_relaxed);
  listed_mutex.unlock();
}

void install_fork_handlers() {
  // A function-local static runs pthread_atfork once per process; a failed registration is
  // ignored.
  static const bool installed =
      ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
  (void)installed;
}

}  // namespace

LockableFd::LockableFd(LockableFd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false)), process_(other.process_) {}

LockableFd& LockableFd::operator=(LockableFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    locked_ = std::exchange(other.locked_, false);
    process_ = other.process_;
  }
  return *this;
}

LockableFd LockableFd::open(int dir, const char* path, int flags, mode_t mode) {
  install_fork_handlers();
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(listed_mutex);
      // Records the fork count before opening, to compare with it once the descriptor is in hand;
      // on a mismatch, fd is closed as it leaves scope.
      seen = forks_begun;
    }
    Fd fd = open_at(dir, path, flags, mode);
    if (!fd) return LockableFd();
    {
      std::lock_guard lock(listed_mutex);
      if (forks_begun == seen) {
        listed.push_back(fd.get());
        LockableFd out;
        out.fd_ = fd.release();
        out.process_ = incarnation.load(std::memory_order_relaxed);
        return out;
      }
    }
    // A fork began while the file was being opened: its child may hold a copy
    // that is not on its list. This copy is never locked; open another.
  }
}

void LockableFd::lock() noexcept {
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
  locked_ = true;
}

void LockableFd::reset() noexcept {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  const bool locked = std::exchange(locked_, false);
  // In a forked child the handler closed it already (and the number may
  // since name another file).
  if (process_ != incarnation.load(std::memory_order_relaxed)) return;
  if (locked) ::flock(fd, LOCK_UN);
  {
    std::lock_guard lock(listed_mutex);
    // Removal swaps the last entry into the hole, so the list's order is not kept.
    auto it = std::find(listed.begin(), listed.end(), fd);
    if (it != listed.end()) {
      *it = listed.back();
      listed.pop_back();
    }
  }
  ::close(fd);
}

// ---------------------------------------------------------------------------
// LineReader

LineReader::LineReader(int fd, std::size_t max_line)
    : fd_(fd), max_line_(max_line), buffer_(std::max<std::size_t>(2 * (max_line + 1), 4096), '\0') {}

// Each pass looks for a line feed in the held bytes and then hands out a line, reports one too
// long, or calls fill for more.
LineReader::Status LineReader::next(std::string_view& line) {
  for (;;) {
    char* begin = buffer_.data() + pos_;
    const std::size_t held = len_ - pos_;
    const char* lf = static_cast<const char*>(std::memchr(begin, '\n', held));
    if (skipping_) {
      // The rest of a line already reported: dropped unread.
      if (lf) {
        pos_ = static_cast<std::size_t>(lf - buffer_.data()) + 1;
        skipping_ = false;
        continue;
      }
      pos_ = len_;
      if (eof_) return Status::End;
      if (!fill()) return Status::Error;
      continue;
    }
    if (lf) {
      const auto size = static_cast<std::size_t>(lf - begin);
      line_offset_ = buffer_offset_ + static_cast<off_t>(pos_);
      pos_ += size + 1;
      // A line whose feed is already held is consumed even when it is too long: with max_line 3,
      // "abcd\n" reports TooLong and the next call starts after its feed.
      if (size > max_line_) return Status::TooLong;
      const char* end = lf;
      if (end != begin && end[-1] == '\r') --end;
      line = std::string_view(begin, static_cast<std::size_t>(end - begin));
      return Status::Line;
    }
    // No feed within more than max_line held bytes means the line cannot fit; it is reported now
    // and the rest is skipped up to the next feed.
    if (held > max_line_) {
      line_offset_ = buffer_offset_ + static_cast<off_t>(pos_);
      pos_ = len_;
      skipping_ = true;
      return Status::TooLong;
    }
    if (eof_) {
      if (held == 0) return Status::End;
      line_offset_ = buffer_offset_ + static_cast<off_t>(pos_);
      line = std::string_view(begin, held);
      pos_ = len_;
      return Status::Line;
    }
    if (!fill()) return Status::Error;
  }
}

bool LineReader::fill() {
  // At most max_line_ bytes are kept, so the buffer always has room.
  std::memmove(buffer_.data(), buffer_.data() + pos_, len_ - pos_);
  // Advancing buffer_offset_ by the bytes dropped keeps line offsets relative to the file rather
  // than the buffer.
  buffer_offset_ += static_cast<off_t>(pos_);
  len_ -= pos_;
  pos_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.data() + len_, buffer_.size() - len_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A read of 0 marks the end; next then hands out any final partial line.
    if (n == 0) eof_ = true;
    len_ += static_cast<std::size_t>(n);
    return true;
  }
}

}  // namespace kavex
