// A move-only owner of one file descriptor.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <utility>

namespace bulkjoin::posix {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  bool IsOpen() const { return fd_ >= 0; }
  int Get() const { return fd_; }
  // Closes now and tells whether the system reported the close as clean.
  bool Close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_ = -1;
};

// Linux moves at most about 2 GiB in one read or write; transfers stay well below that.
inline constexpr std::size_t MaxTransfer = std::size_t{1} << 30;

// Waits until `fd` is ready for `events`. A descriptor inherited in non-blocking mode (a parent
// may share its pipe or terminal so) must behave as a blocking one: a full pipe or an input not
// yet typed is no failure. False when waiting itself failed; errno tells why.
inline bool WaitUntilReady(int fd, short events) {
  pollfd ready{fd, events, 0};
  int result;
  do {
    result = ::poll(&ready, 1, -1);
  } while (result < 0 && errno == EINTR);
  return result >= 0;
}

inline bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// Writes every byte, looping on short writes and interruptions. Returns 0, or the errno of the
// failure (EIO for a write that stored nothing without saying why).
inline int WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, std::min(size, MaxTransfer));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0 && WouldBlock(errno)) {
      if (!WaitUntilReady(fd, POLLOUT)) {
        return errno;
      }
      continue;
    }
    if (written <= 0) {
      return written < 0 ? errno : EIO;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace bulkjoin::posix
