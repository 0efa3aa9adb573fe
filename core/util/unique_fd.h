#pragma once
// The one owner of a POSIX file descriptor: closes it when it goes out of scope,
// moves but never copies, and hands it over explicitly with release(). Header
// only, so that the web process extension can hold one without linking the core.
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/util/io_error.h"
#include "core/util/result.h"

namespace vornelic::util {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  // Takes ownership; a negative value means "none".
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what is held (ignoring close's result) and takes `fd` instead.
  void reset(int fd = -1) noexcept {
    int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0 && old != fd_) ::close(old);
  }
  // Closes now and reports the result: for a file just written, close is where a
  // late write-back failure (network file systems) shows. Empty afterwards either way.
  // No retry after EINTR: Linux has released the descriptor by then, and a second
  // close could hit one another thread has just been given.
  [[nodiscard]] Result<void, IoError> close() {
    int old = release();
    if (old >= 0 && ::close(old) != 0 && errno != EINTR) return fail(IoError::last());
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace vornelic::util
