#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/posix/fd.h"
#include "platform/posix/posix_parts.h"

namespace bulkjoin::posix {

namespace {

FileIdentity IdentityOf(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// A name with a NUL byte cannot reach the system whole: it names no file at all.
bool IsValidName(const std::string& path) {
  return path.find('\0') == std::string::npos;
}

// Opens without blocking (a FIFO swapped in after the presence check must not hang the run) and
// accepts regular files only.
Fd OpenRegular(const std::string& path, int flags, struct stat& info) {
  if (!IsValidName(path)) {
    return Fd();
  }
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (!fd.IsOpen() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Fd();
  }
  return fd;
}

// Advisory locks stand in for Windows sharing modes; they are never waited for. False only when
// another process holds a conflicting lock: a file system without locks is used unlocked.
bool Lock(const Fd& fd, int operation) {
  int result;
  do {
    result = ::flock(fd.Get(), operation | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0 || errno != EWOULDBLOCK;
}

// A file that the run holds open and locked until its output is written. Each one is listed in
// the file system's roll while it lives.
class PosixHeldFile : public HeldFile {
 public:
  PosixHeldFile(Fd fd, FileIdentity identity, std::int64_t size,
                std::shared_ptr<std::vector<FileIdentity>> roll)
      : fd_(std::move(fd)), identity_(identity), size_(size), roll_(std::move(roll)) {
    roll_->push_back(identity_);
  }
  ~PosixHeldFile() override { roll_->erase(std::find(roll_->begin(), roll_->end(), identity_)); }

  bool ReadAt(std::int64_t offset, char* data, std::size_t size, std::size_t& got) override {
    for (;;) {
      const ssize_t count = ::pread(fd_.Get(), data, std::min(size, MaxTransfer), offset);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      got = count > 0 ? static_cast<std::size_t>(count) : 0;
      return count >= 0;
    }
  }

  std::int64_t Size() const override { return size_; }

  int Descriptor() const { return fd_.Get(); }

 private:
  Fd fd_;
  FileIdentity identity_;
  std::int64_t size_;
  std::shared_ptr<std::vector<FileIdentity>> roll_;
};

class PosixOutputFile : public OutputFile {
 public:
  PosixOutputFile(Fd fd, FileIdentity identity) : fd_(std::move(fd)), identity_(identity) {}

  FileIdentity Identity() const override { return identity_; }

  // An empty file is left alone: on ext4, truncating a file to nothing makes its close write the
  // new content out at once (the replace-by-truncate safeguard), which a new file need not pay.
  bool Truncate() override {
    struct stat info;
    if (::fstat(fd_.Get(), &info) == 0 && info.st_size == 0) {
      return true;
    }
    return ::ftruncate(fd_.Get(), 0) == 0;
  }

  bool Write(const char* data, std::size_t size) override {
    return WriteAll(fd_.Get(), data, size) == 0;
  }

  bool Close() override { return fd_.Close(); }

  // File to file inside the kernel: the bytes never pass through the program's memory.
  CopyOutcome CopyFrom(HeldFile& file, std::int64_t offset, std::int64_t size) override {
    auto* held = dynamic_cast<PosixHeldFile*>(&file);
    if (held == nullptr) {
      return OutputFile::CopyFrom(file, offset, size);
    }
    loff_t from = offset;
    while (size > 0) {
      const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(size, MaxTransfer));
      const ssize_t copied =
          ::copy_file_range(held->Descriptor(), &from, fd_.Get(), nullptr, wanted, 0);
      if (copied < 0 && errno == EINTR) {
        continue;
      }
      if (copied < 0 &&
          (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        // Two file systems, or a kernel, that cannot copy this way: through memory, then.
        return OutputFile::CopyFrom(file, from, size);
      }
      if (copied < 0) {
        return CopyOutcome::WriteFailed;
      }
      if (copied == 0) {
        return CopyOutcome::ReadFailed;  // the file is shorter than when it was read
      }
      size -= copied;
    }
    return CopyOutcome::Copied;
  }

 private:
  Fd fd_;
  FileIdentity identity_;
};

}  // namespace

bool PosixFileSystem::IsPresent(const std::string& path) {
  struct stat info;
  return IsValidName(path) && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

ReadOutcome PosixFileSystem::ReadAll(const std::string& path, FileBytes& bytes) {
  struct stat info;
  Fd fd = OpenRegular(path, O_RDONLY, info);
  if (!fd.IsOpen() || !Lock(fd, LOCK_SH)) {
    return ReadOutcome::CannotOpen;
  }
  bytes.Identity = IdentityOf(info);
  // One byte more than measured, so that the read that finds the end needs no second buffer; a
  // file that grew meanwhile (or one that reports no size, as in /proc) is still read to its end.
  std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;
  bytes.Data = LargeBuffer(capacity);
  std::size_t done = 0;
  for (;;) {
    if (done == capacity) {
      capacity *= 2;
      std::shared_ptr<char[]> larger = LargeBuffer(capacity);
      std::memcpy(larger.get(), bytes.Data.get(), done);
      bytes.Data = std::move(larger);
    }
    const ssize_t got =
        ::read(fd.Get(), bytes.Data.get() + done, std::min(capacity - done, MaxTransfer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return ReadOutcome::ReadFailed;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  bytes.Size = static_cast<std::int64_t>(done);
  return ReadOutcome::Read;
}

ReadOutcome PosixFileSystem::Hold(const std::string& path, std::shared_ptr<HeldFile>& file,
                                  FileIdentity& identity) {
  // Small files cost little memory, and every held file costs a descriptor.
  constexpr off_t HoldFrom = off_t{1} << 20;
  constexpr std::size_t MostHeld = 256;
  struct stat info;
  Fd fd = OpenRegular(path, O_RDONLY, info);
  if (!fd.IsOpen() || !Lock(fd, LOCK_SH)) {
    return ReadOutcome::CannotOpen;
  }
  if (info.st_size < HoldFrom || held_->size() >= MostHeld) {
    return ReadOutcome::NotHeld;
  }
  identity = IdentityOf(info);
  file = std::make_shared<PosixHeldFile>(std::move(fd), identity,
                                         static_cast<std::int64_t>(info.st_size), held_);
  return ReadOutcome::Read;
}

std::unique_ptr<OutputFile> PosixFileSystem::OpenOutput(const std::string& path) {
  struct stat info;
  // Not truncated here: the caller may still refuse the file once it knows which one it is.
  Fd fd = OpenRegular(path, O_RDWR | O_CREAT, info);
  if (!fd.IsOpen()) {
    return nullptr;
  }
  // A file that this run holds would refuse the lock to the run itself; the caller refuses it as
  // one of its inputs instead, before anything is written.
  const bool held = std::find(held_->begin(), held_->end(), IdentityOf(info)) != held_->end();
  if (!held && !Lock(fd, LOCK_EX)) {
    return nullptr;
  }
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return nullptr;
  }
  return std::make_unique<PosixOutputFile>(std::move(fd), IdentityOf(info));
}

PathKind PosixFileSystem::KindOf(const std::string& path) {
  struct stat info;
  if (!IsValidName(path) || ::stat(path.c_str(), &info) != 0) {
    return PathKind::Missing;
  }
  return S_ISREG(info.st_mode)   ? PathKind::File
         : S_ISDIR(info.st_mode) ? PathKind::Folder
                                 : PathKind::Other;
}

bool PosixFileSystem::ListFolder(const std::string& path, std::vector<std::string>& names) {
  if (!IsValidName(path)) {
    return false;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(path.empty() ? "." : path.c_str()),
                                                   ::closedir);
  if (!folder) {
    return false;
  }
  names.clear();
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) {
      return errno == 0;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
}

}  // namespace bulkjoin::posix

namespace bulkjoin {

// Large buffers come straight from mmap, in huge pages where the kernel allows them: on a virtual
// machine the first touch of each fresh page is what a gigabyte deck costs most, and a 2 MiB page
// is touched once instead of 512 times. Only whole huge pages of the buffer are advised, so that a
// file's tail costs no more than its own bytes.
std::shared_ptr<char[]> LargeBuffer(std::size_t size, BufferUse use) {
  constexpr std::size_t HugePage = std::size_t{2} << 20;
  if (size < HugePage) {
    return std::shared_ptr<char[]>(new char[size]);
  }
  // Room to start the buffer on a huge-page boundary; the skipped head is never touched.
  const std::size_t length = size + HugePage;
  void* memory =
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    throw std::bad_alloc();
  }
  const auto start = reinterpret_cast<std::uintptr_t>(memory);
  char* buffer = static_cast<char*>(memory) + ((HugePage - start % HugePage) % HugePage);
  const std::size_t wholePages = size / HugePage * HugePage;
  // Advice only: a kernel without huge pages, or one that does not prefault, still works.
  ::madvise(buffer, wholePages, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  if (use == BufferUse::Whole) {
    ::madvise(buffer, wholePages, MADV_POPULATE_WRITE);
  }
#endif
  return std::shared_ptr<char[]>(buffer, [memory, length](char*) { ::munmap(memory, length); });
}

}  // namespace bulkjoin
