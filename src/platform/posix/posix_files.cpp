#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/posix/fd.h"
#include "platform/posix/posix_output.h"
#include "platform/posix/posix_parts.h"

namespace bulkjoin::posix {

namespace {

// A name with a NUL byte cannot reach the system whole: it names no file at all.
bool IsValidName(const std::string& path) {
  return path.find('\0') == std::string::npos;
}

}  // namespace

FileIdentity IdentityOf(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Advisory locks stand in for Windows sharing modes; they are never waited for. False only when
// another process holds a conflicting lock: a file system without locks is used unlocked.
bool Lock(int descriptor, int operation) {
  int result;
  do {
    result = ::flock(descriptor, operation | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0 || errno != EWOULDBLOCK;
}

// Raises the soft limit on descriptors to the hard one, as far as the system allows.
bool RaiseDescriptorLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) {
    return false;
  }
  // An unlimited hard limit still stops at the kernel's own ceiling (nr_open, a million by
  // default): ask for that much.
  constexpr rlim_t Ceiling = rlim_t{1} << 20;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? Ceiling : limit.rlim_max;
  if (wanted <= limit.rlim_cur) {
    return false;
  }
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

namespace {

// Every input kept open keeps a descriptor until the output is written, and the run still needs a
// few after that: the output, a file read whole or opened again, a folder listed.
constexpr std::size_t SpareDescriptors = 8;

}  // namespace

// How many more descriptors can be had now, up to `most`: looked for, not worked out from the
// limit, as the parent may have left any number open. A new descriptor always takes the lowest
// free number, so those below `descriptor`, the newest, are all taken; the numbers above it are
// asked about 64 at a time with poll, which marks those that are open by none (POLLNVAL), in one
// call where trying each would take two. The soft limit is raised to the hard one first if too few
// are free.
std::size_t FreeDescriptors(int descriptor, std::size_t most) {
  constexpr std::size_t Window = 64;
  for (bool raised = false;; raised = true) {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return 0;
    }
    const auto end = static_cast<std::uint64_t>(std::min(limit.rlim_cur, rlim_t{1} << 20));
    std::size_t found = 0;
    std::array<pollfd, Window> window;
    for (auto first = static_cast<std::uint64_t>(descriptor) + 1; found < most && first < end;
         first += Window) {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(Window, end - first));
      for (std::size_t i = 0; i < count; ++i) {
        window[i] = {static_cast<int>(first + i), 0, 0};
      }
      int result;
      do {
        result = ::poll(window.data(), count, 0);
      } while (result < 0 && errno == EINTR);
      if (result < 0) {
        break;
      }
      found += static_cast<std::size_t>(
          std::count_if(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(count),
                        [](const pollfd& entry) { return (entry.revents & POLLNVAL) != 0; }));
    }
    if (found >= most || raised || !RaiseDescriptorLimit()) {
      return std::min(found, most);
    }
  }
}

bool OutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

namespace {

std::int64_t Nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileState StateOf(const struct stat& info) {
  return {IdentityOf(info), info.st_size, Nanoseconds(info.st_mtim)};
}

// An input, open and locked as for reading.
class PosixInputFile : public InputFile {
 public:
  PosixInputFile(Fd fd, const struct stat& info) : fd_(std::move(fd)), opened_(StateOf(info)) {}

  bool ReadAt(std::int64_t offset, char* data, std::size_t size, std::size_t& got) override {
    for (;;) {
      ssize_t count = ::pread(fd_.Get(), data, std::min(size, MaxTransfer), offset);
      if (count < 0 && errno == ESPIPE) {
        // A regular file opened as a stream (some FUSE files) has no positions. Such a file
        // reports no size and is read whole, its bytes asked for in order: read on from here.
        count = ::read(fd_.Get(), data, std::min(size, MaxTransfer));
      }
      if (count < 0 && errno == EINTR) {
        continue;
      }
      got = count > 0 ? static_cast<std::size_t>(count) : 0;
      return count >= 0;
    }
  }

  const FileState& State() const override { return opened_; }

  // The cheap look: a write within the same tick of a coarse clock, or through a shared mapping
  // on pages already dirtied, keeps the size and the time, which the bytes' sums then catch.
  bool Unchanged() override {
    struct stat now;
    return ::fstat(fd_.Get(), &now) == 0 && StateOf(now) == opened_;
  }

  int Descriptor() const { return fd_.Get(); }

 private:
  Fd fd_;
  FileState opened_;
};

}  // namespace

int InputDescriptor(InputFile& file) {
  auto* input = dynamic_cast<PosixInputFile*>(&file);
  return input == nullptr ? -1 : input->Descriptor();
}

bool PosixFileSystem::IsPresent(const std::string& path) {
  struct stat info;
  return IsValidName(path) && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

OpenOutcome PosixFileSystem::OpenInput(const std::string& path, std::unique_ptr<InputFile>& file) {
  if (!IsValidName(path)) {
    return OpenOutcome::CannotOpen;
  }
  // Opened without blocking, as a FIFO swapped in after the presence check must not hang the run,
  // and looked at only once locked: a writer that kept to the locks may have finished meanwhile,
  // and the file as it is now is the one to read. A lock on something other than a regular file
  // does no harm, and it is refused just after.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.IsOpen() && OutOfDescriptors(errno)) {
    return OpenOutcome::TooManyOpen;
  }
  if (!fd.IsOpen() || !Lock(fd.Get(), LOCK_SH)) {
    return OpenOutcome::CannotOpen;
  }
  struct stat info;
  if (::fstat(fd.Get(), &info) != 0) {
    return OpenOutcome::CannotRead;
  }
  if (!S_ISREG(info.st_mode)) {
    return OpenOutcome::CannotOpen;
  }
  file = std::make_unique<PosixInputFile>(std::move(fd), info);
  return OpenOutcome::Opened;
}

// Descriptors are looked for 256 at a time, not at every file: a deck of 10,000 includes would
// otherwise spend calls on it at every file. The file has its descriptor already, so each file kept
// since the last look took one of those found then.
bool PosixFileSystem::CanKeepOpen(InputFile& file) {
  constexpr std::size_t LookFor = 256;
  auto* input = dynamic_cast<PosixInputFile*>(&file);
  if (input == nullptr || exhausted_) {
    return false;
  }
  if (spare_ > SpareDescriptors) {
    --spare_;
    return true;
  }
  spare_ = FreeDescriptors(input->Descriptor(), LookFor);
  exhausted_ = spare_ < SpareDescriptors;
  return !exhausted_;
}

std::unique_ptr<OutputFile> PosixFileSystem::OpenOutput(const std::string& path,
                                                        std::int64_t expectedSize,
                                                        const std::vector<FileIdentity>& keptOpen,
                                                        bool& tooManyOpen) {
  tooManyOpen = false;
  if (!IsValidName(path)) {
    return nullptr;
  }
  return OpenOutputBeside(path, expectedSize, keptOpen, tooManyOpen);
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

std::thread StartHelperThread(std::function<void()> work) {
  // A new thread starts with the signal mask of the one that makes it.
  const posix::InterruptionsHeld held;
  return std::thread(std::move(work));
}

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
