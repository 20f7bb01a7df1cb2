#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Advisory locks stand in for Windows sharing modes; they are never waited for. False only when
// another process holds a conflicting lock: a file system without locks is used unlocked.
bool Lock(int descriptor, int operation) {
  int result;
  do {
    result = ::flock(descriptor, operation | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0 || errno != EWOULDBLOCK;
}

}  // namespace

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

std::int64_t Nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileState StateOf(const struct stat& info) {
  return {IdentityOf(info), info.st_size, Nanoseconds(info.st_mtim)};
}

bool OutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE;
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

// The temporary output's name, for the signal handler that removes it when the run is ended.
std::atomic<const char*> temporaryName{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

// The signals that end the process by default, each a reason to remove the temporary output
// first: those sent from outside (Ctrl+C, Ctrl+\, kill, a closed terminal, timers) and those of a
// crash. SIGPIPE and SIGXFSZ are ignored: they show as failed writes.
constexpr std::array EndingSignals{SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                   SIGVTALRM, SIGPROF, SIGPOLL, SIGXCPU, SIGPWR,  SIGSEGV, SIGBUS,
                                   SIGILL,    SIGFPE,  SIGABRT, SIGSYS,  SIGTRAP};

// Those of them that come from outside, which helper threads block, so that they are taken on the
// main thread alone, where the output is committed or rolled back.
sigset_t Interruptions() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : EndingSignals) {
    if (signal != SIGSEGV && signal != SIGBUS && signal != SIGILL && signal != SIGFPE &&
        signal != SIGABRT && signal != SIGSYS && signal != SIGTRAP) {
      sigaddset(&signals, signal);
    }
  }
  return signals;
}

// Removes the temporary output, then lets the signal do what it would have done: end the process,
// with the status that tells so. Raised on this thread, it is delivered before any other that
// waits for the process as a whole; a crash signal comes again from the same instruction. Only
// calls that are safe in a signal handler.
void RemoveTemporaryOutput(int signal) {
  if (const char* name = temporaryName.exchange(nullptr)) {
    ::unlink(name);
  }
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(signal, &byDefault, nullptr);
  ::raise(signal);
}

// Signals that a parent left ignored stay ignored, and handlers that others installed (a
// sanitizer's) stay in place.
void CatchEndingSignals() {
  static std::once_flag caught;
  std::call_once(caught, [] {
    sigset_t all;
    sigemptyset(&all);
    for (const int signal : EndingSignals) {
      sigaddset(&all, signal);
    }
    for (const int signal : EndingSignals) {
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
          (current.sa_flags & SA_SIGINFO) == 0) {
        struct sigaction handler {};
        handler.sa_handler = RemoveTemporaryOutput;
        handler.sa_flags = SA_RESTART;
        // A terminal that closes sends SIGHUP and then SIGTERM: the second waits for the first.
        handler.sa_mask = all;
        ::sigaction(signal, &handler, nullptr);
      }
    }
  });
}

// Holds the interruptions back on this thread while the temporary output's name is given to the
// handler or taken from it, so that no interruption falls between the file and its name.
class InterruptionsHeld {
 public:
  InterruptionsHeld() {
    const sigset_t interruptions = Interruptions();
    ::pthread_sigmask(SIG_BLOCK, &interruptions, &saved_);
  }
  ~InterruptionsHeld() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  InterruptionsHeld(const InterruptionsHeld&) = delete;
  InterruptionsHeld& operator=(const InterruptionsHeld&) = delete;

 private:
  sigset_t saved_{};
};

// The file that `path` names once symbolic links are followed, which need not exist: the output
// replaces that file, so that a link stays a link. `path` itself when it is no link.
std::string FollowLinks(std::string path) {
  constexpr int MostLinks = 40;  // as the system's own limit
  for (int hops = 0; hops < MostLinks; ++hops) {
    std::array<char, PATH_MAX> target{};
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
      return path;
    }
    const std::string_view link(target.data(), static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    path = link.front() == '/' || slash == std::string::npos
               ? std::string(link)
               : path.substr(0, slash + 1) + std::string(link);
  }
  return path;
}

// A temporary name beside `path` that starts with it, as "deck.dat.bdf.k3x9qa.tmp"; or, for a
// name too long to take the ending, one of the program's own in the same folder,
// ".bulkjoin.k3x9qa.tmp".
std::string TemporaryNameBeside(const std::string& path, std::uint64_t seed, bool shortName) {
  constexpr std::string_view Letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = path + '.';
  if (shortName) {
    const std::size_t slash = path.rfind('/');
    name = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".bulkjoin.";
  }
  for (int i = 0; i < 6; ++i) {
    name += Letters[seed % Letters.size()];
    seed /= Letters.size();
  }
  return name + ".tmp";
}

class PosixOutputFile : public OutputFile {
 public:
  // `previous`: the file under the output's name, open and locked, if there is one.
  PosixOutputFile(std::string target, Fd previous, std::optional<struct stat> previousInfo)
      : target_(std::move(target)), previous_(std::move(previous)), previousInfo_(previousInfo) {}
  // Not through the virtual RollBack: a destructor's call never reaches an override anyway.
  ~PosixOutputFile() override { RemoveTemporary(); }
  PosixOutputFile(const PosixOutputFile&) = delete;
  PosixOutputFile& operator=(const PosixOutputFile&) = delete;

  // Creates the temporary file, with the previous file's permissions. False when it cannot be;
  // `tooManyOpen` then tells whether descriptors ran out.
  bool Create(bool& tooManyOpen) {
    std::uint64_t seed =
        static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    bool shortName = false;
    for (int tries = 0; tries < 100; ++tries, seed = seed * 6364136223846793005u + 1) {
      const InterruptionsHeld held;
      std::string name = TemporaryNameBeside(target_, seed, shortName);
      Fd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
      if (!fd.IsOpen() && (errno == EEXIST || (errno == ENAMETOOLONG && !shortName))) {
        shortName = shortName || errno == ENAMETOOLONG;
        continue;
      }
      if (!fd.IsOpen()) {
        tooManyOpen = OutOfDescriptors(errno);
        return false;
      }
      // Only a name that this run made is ever removed.
      fd_ = std::move(fd);
      temporary_ = std::move(name);
      temporaryName.store(temporary_.c_str());
      break;
    }
    if (!fd_.IsOpen()) {
      return false;
    }
    if (previousInfo_) {
      // Best effort: an owner or group that only a privileged user may give stays the user's.
      static_cast<void>(::fchown(fd_.Get(), previousInfo_->st_uid, previousInfo_->st_gid));
      static_cast<void>(::fchmod(fd_.Get(), previousInfo_->st_mode & 07777));
    }
    return true;
  }

  // The previous file is kept open and locked until the commit while descriptors allow: at a low
  // limit the one left is for the inputs opened again as the output is written.
  void ReleasePreviousIfShort() {
    if (previous_.IsOpen() && FreeDescriptors(fd_.Get(), 1) == 0) {
      previous_.Close();
    }
  }

  std::optional<FileIdentity> Previous() const override {
    return previousInfo_ ? std::optional(IdentityOf(*previousInfo_)) : std::nullopt;
  }

  bool Write(const char* data, std::size_t size) override {
    return WriteAll(fd_.Get(), data, size) == 0;
  }

  // File to file inside the kernel: the bytes never pass through the program's memory.
  CopyOutcome CopyFrom(InputFile& file, std::int64_t offset, std::int64_t size) override {
    constexpr std::int64_t CopyStretch = std::int64_t{64} << 20;
    auto* input = dynamic_cast<PosixInputFile*>(&file);
    if (input == nullptr) {
      return OutputFile::CopyFrom(file, offset, size);
    }
    loff_t from = offset;
    while (size > 0) {
      const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(size, CopyStretch));
      const ssize_t copied =
          ::copy_file_range(input->Descriptor(), &from, fd_.Get(), nullptr, wanted, 0);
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

  // A network file system writes the file back, and reports a failure to, as it is closed: the
  // close decides. No flush to the disk is asked for: the systems that reorder a rename before the
  // data (ext4, XFS, Btrfs) write a file renamed over another out first on their own.
  bool Commit() override {
    if (!fd_.IsOpen() || !fd_.Close() || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
      RollBack();
      return false;
    }
    const InterruptionsHeld held;
    temporaryName.store(nullptr);
    temporary_.clear();
    previous_ = Fd();
    return true;
  }

  void RollBack() override { RemoveTemporary(); }

 private:
  void RemoveTemporary() {
    if (temporary_.empty()) {
      return;
    }
    {
      const InterruptionsHeld held;
      ::unlink(temporary_.c_str());
      temporaryName.store(nullptr);
    }
    temporary_.clear();
    if (fd_.IsOpen()) {
      fd_.Close();
    }
  }

  std::string target_;     // the name that the new deck takes, links followed
  std::string temporary_;  // empty once committed or rolled back
  Fd fd_;
  Fd previous_;
  std::optional<struct stat> previousInfo_;
};

}  // namespace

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
                                                        const std::vector<FileIdentity>& keptOpen,
                                                        bool& tooManyOpen) {
  tooManyOpen = false;
  if (!IsValidName(path)) {
    return nullptr;
  }
  std::string target = FollowLinks(path);
  // The file there now, opened for writing (never written) so that one that could not be written
  // fails now, as it always did; nothing there is no failure.
  Fd previous(::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  std::optional<struct stat> previousInfo;
  if (previous.IsOpen()) {
    struct stat info;
    if (::fstat(previous.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return nullptr;
    }
    // A file that this run keeps open would refuse the lock to the run itself; the caller refuses
    // it as one of its inputs instead, before anything is written.
    const bool keptByUs =
        std::find(keptOpen.begin(), keptOpen.end(), IdentityOf(info)) != keptOpen.end();
    if (!keptByUs && !Lock(previous.Get(), LOCK_EX)) {
      return nullptr;
    }
    previousInfo = info;
  } else if (OutOfDescriptors(errno)) {
    tooManyOpen = true;
    return nullptr;
  } else if (errno != ENOENT) {
    return nullptr;
  }
  CatchEndingSignals();
  auto out =
      std::make_unique<PosixOutputFile>(std::move(target), std::move(previous), previousInfo);
  if (!out->Create(tooManyOpen)) {
    return nullptr;
  }
  out->ReleasePreviousIfShort();
  return out;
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
