// Preloaded into the program (LD_PRELOAD) by the end-to-end tests to give it faults of the file
// system that a local disk never shows. With BULKJOIN_SHIM_SLOW_WRITE_MS, every write to a regular
// file first waits that long, as over a slow network. With BULKJOIN_SHIM_FAILED_CLOSE, closing a
// descriptor of a regular file open for writing closes it and then reports EIO, as a network file
// system does whose write-back failed. With BULKJOIN_SHIM_REFUSED_RENAME, every rename and every
// new link fails with EBUSY, as a mount point or a folder that no check before it could see.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

bool IsRegularFile(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// The C library's own function, which this one stands in front of.
template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  static const char* const slow = std::getenv("BULKJOIN_SHIM_SLOW_WRITE_MS");
  if (slow != nullptr && IsRegularFile(fd)) {
    const long milliseconds = std::atol(slow);
    timespec left{milliseconds / 1000, milliseconds % 1000 * 1000000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  return next(fd, data, size);
}

extern "C" int close(int fd) {
  static const auto next = Next<int (*)(int)>("close");
  static const bool fail = std::getenv("BULKJOIN_SHIM_FAILED_CLOSE") != nullptr;
  const int flags = ::fcntl(fd, F_GETFL);
  const bool written = fail && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && IsRegularFile(fd);
  const int result = next(fd);
  if (written && result == 0) {
    errno = EIO;
    return -1;
  }
  return result;
}

extern "C" int rename(const char* from, const char* to) {
  static const auto next = Next<int (*)(const char*, const char*)>("rename");
  if (std::getenv("BULKJOIN_SHIM_REFUSED_RENAME") != nullptr) {
    errno = EBUSY;
    return -1;
  }
  return next(from, to);
}

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to,
                         unsigned flags) {
  static const auto next = Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if (std::getenv("BULKJOIN_SHIM_REFUSED_RENAME") != nullptr) {
    errno = EBUSY;
    return -1;
  }
  return next(fromFolder, from, toFolder, to, flags);
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  static const auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
  if (std::getenv("BULKJOIN_SHIM_REFUSED_RENAME") != nullptr) {
    errno = EBUSY;
    return -1;
  }
  return next(fromFolder, from, toFolder, to);
}

extern "C" int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
  static const auto next = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (std::getenv("BULKJOIN_SHIM_REFUSED_RENAME") != nullptr) {
    errno = EBUSY;
    return -1;
  }
  return next(fromFolder, from, toFolder, to, flags);
}
