#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/fd.h"
#include "platform/posix/posix_parts.h"

namespace bulkjoin::posix {

namespace {

FileIdentity IdentityOf(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Opens without blocking (a FIFO swapped in after the presence check must not hang the run) and
// accepts regular files only.
Fd OpenRegular(const std::string& path, int flags, struct stat& info) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (!fd.IsOpen() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Fd();
  }
  return fd;
}

// Advisory locks stand in for Windows sharing modes; they are never waited for.
bool Lock(const Fd& fd, int operation) {
  int result;
  do {
    result = ::flock(fd.Get(), operation | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

class PosixOutputFile : public OutputFile {
 public:
  PosixOutputFile(Fd fd, FileIdentity identity) : fd_(std::move(fd)), identity_(identity) {}

  FileIdentity Identity() const override { return identity_; }

  bool Truncate() override { return ::ftruncate(fd_.Get(), 0) == 0; }

  bool Write(const char* data, std::size_t size) override {
    return WriteAll(fd_.Get(), data, size) == 0;
  }

  bool Close() override { return fd_.Close(); }

 private:
  Fd fd_;
  FileIdentity identity_;
};

}  // namespace

bool PosixFileSystem::IsPresent(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

ReadOutcome PosixFileSystem::ReadAll(const std::string& path, FileBytes& bytes) {
  struct stat info;
  Fd fd = OpenRegular(path, O_RDONLY, info);
  if (!fd.IsOpen() || !Lock(fd, LOCK_SH)) {
    return ReadOutcome::CannotOpen;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  bytes.Data.reset(new char[size]);
  bytes.Identity = IdentityOf(info);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got =
        ::read(fd.Get(), bytes.Data.get() + done, std::min(size - done, MaxTransfer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return ReadOutcome::ReadFailed;
    }
    if (got == 0) {
      break;  // the file shrank since it was measured: keep what is there
    }
    done += static_cast<std::size_t>(got);
  }
  bytes.Size = static_cast<std::int64_t>(done);
  return ReadOutcome::Read;
}

std::unique_ptr<OutputFile> PosixFileSystem::OpenOutput(const std::string& path) {
  struct stat info;
  // Not truncated here: the caller may still refuse the file once it knows which one it is.
  Fd fd = OpenRegular(path, O_RDWR | O_CREAT, info);
  if (!fd.IsOpen() || !Lock(fd, LOCK_EX)) {
    return nullptr;
  }
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return nullptr;
  }
  return std::make_unique<PosixOutputFile>(std::move(fd), IdentityOf(info));
}

}  // namespace bulkjoin::posix
