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
#include <csignal>
#include <functional>
#include <mutex>
#include <new>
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
  return {IdentityOf(info), info.st_size, Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim)};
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

  // As GNU tar tells a file changed as it read it. A write within the same tick of a coarse clock
  // can keep both times; since Linux 6.13 the change time of a file that was looked at, as here,
  // always moves on ext4, XFS, Btrfs and tmpfs.
  bool Unchanged() override {
    struct stat now;
    return ::fstat(fd_.Get(), &now) == 0 && StateOf(now) == opened_;
  }

  int Descriptor() const { return fd_.Get(); }

 private:
  Fd fd_;
  FileState opened_;
};

// The output being written, for the signal handler that removes it when the run is interrupted.
struct PartialOutput {
  const char* Path;
  FileIdentity Identity;
  int Descriptor;
};
std::atomic<const PartialOutput*> interrupted{nullptr};
static_assert(std::atomic<const PartialOutput*>::is_always_lock_free);

// The output is written from a second thread, which goes on while a signal handler runs on
// another: a write in flight after the handler emptied the file would leave its bytes there. So
// every write is made inside an OutputWrite, and the handler first stops new ones and waits for
// the one in flight. Each side sets its own flag before it looks at the other's.
std::atomic<bool> abandoned{false};
std::atomic<pid_t> writingThread{0};  // the thread inside a write to the output, or 0

class OutputWrite {
 public:
  OutputWrite() {
    writingThread.store(::gettid());
    allowed_ = !abandoned.load();
  }
  ~OutputWrite() { writingThread.store(0); }
  OutputWrite(const OutputWrite&) = delete;
  OutputWrite& operator=(const OutputWrite&) = delete;
  // False once the run is interrupted: nothing more may reach the output.
  bool Allowed() const { return allowed_; }

 private:
  bool allowed_;
};

// In a signal handler: once this returns, nothing more is written to the output. A handler that
// interrupted the writing thread itself need not wait: that write never goes on.
void StopWriting() {
  abandoned.store(true);
  const pid_t self = ::gettid();
  for (;;) {
    const pid_t writing = writingThread.load();
    if (writing == 0 || writing == self) {
      return;
    }
    const timespec moment{0, 1000000};
    ::nanosleep(&moment, nullptr);
  }
}

// Removes the output's name if it still leads to the output. Only calls that are safe in a signal
// handler, here and below.
void RemoveName(const PartialOutput& output) {
  struct stat info;
  if (::lstat(output.Path, &info) == 0 && IdentityOf(info) == output.Identity) {
    ::unlink(output.Path);
  }
}

// Empties the output, so that no other name of it (a hard link, or the file a symbolic link leads
// to) keeps the partial deck, then removes its name.
void RemovePartial(const PartialOutput& output) {
  static_cast<void>(::ftruncate(output.Descriptor, 0));
  RemoveName(output);
}

// The signals that end the run, each a reason to remove a partial output.
sigset_t Interruptions() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// Runs on the main thread only (helper threads block these signals), with the others blocked: a
// second interruption waits until this one has ended the process.
void RemovePartialOutput(int signal) {
  if (const PartialOutput* output = interrupted.exchange(nullptr)) {
    StopWriting();
    RemovePartial(*output);
  }
  // Then the signal does what it would have done: end the process, with the status that tells so.
  // Raised on this thread, it is delivered before any other that waits for the process as a whole.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigaction(signal, &byDefault, nullptr);
  ::raise(signal);
}

// Signals that a parent left ignored stay ignored.
void CatchInterruptions() {
  static std::once_flag caught;
  std::call_once(caught, [] {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
        struct sigaction handler {};
        handler.sa_handler = RemovePartialOutput;
        handler.sa_flags = SA_RESTART;
        // A terminal that closes sends SIGHUP and then SIGTERM: the second must wait until the
        // first has removed the output.
        handler.sa_mask = Interruptions();
        ::sigaction(signal, &handler, nullptr);
      }
    }
  });
}

class PosixOutputFile : public OutputFile {
 public:
  // `created`: the file did not exist before the run opened it.
  PosixOutputFile(Fd fd, FileIdentity identity, std::string path, bool created)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        partial_{path_.c_str(), identity, fd_.Get()},
        created_(created) {}
  ~PosixOutputFile() override {
    if (created_ && !accepted_) {
      RemoveName(partial_);  // refused: a file that the run created goes again
    }
    StopGuarding();
  }
  PosixOutputFile(const PosixOutputFile&) = delete;
  PosixOutputFile& operator=(const PosixOutputFile&) = delete;

  int Descriptor() const { return fd_.Get(); }

  FileIdentity Identity() const override { return partial_.Identity; }
  bool Created() const override { return created_; }

  // An empty file is left alone: on ext4, truncating a file to nothing makes its close write the
  // new content out at once (the replace-by-truncate safeguard), which a new file need not pay.
  bool Truncate() override {
    // Guarded first: an interruption right after the truncation must not leave an empty file.
    accepted_ = true;
    CatchInterruptions();
    interrupted.store(&partial_);
    guarded_ = true;
    struct stat info;
    const bool empty = ::fstat(fd_.Get(), &info) == 0 && info.st_size == 0;
    if (!empty && ::ftruncate(fd_.Get(), 0) != 0) {
      StopGuarding();
      return false;
    }
    return true;
  }

  bool Write(const char* data, std::size_t size) override {
    const OutputWrite write;
    return write.Allowed() && WriteAll(fd_.Get(), data, size) == 0;
  }

  // A network file system writes the file back, and reports a failure to, as a descriptor of it is
  // closed. A second descriptor is closed first: when that fails, this one is still open and
  // guarded, so that Discard can empty the file through it. Without a descriptor to spare, the
  // file is closed at once.
  bool Close() override {
    Fd flushed(::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
    if (flushed.IsOpen() && !flushed.Close()) {
      return false;
    }
    StopGuarding();
    return fd_.Close();
  }

  // Removed before the guard stops: an interruption meanwhile removes it too, which is harmless.
  void Discard() override {
    if (fd_.IsOpen()) {
      RemovePartial(partial_);
    } else {
      RemoveName(partial_);  // closed already (its close failed): only the name is left to go by
    }
    StopGuarding();
    if (fd_.IsOpen()) {
      fd_.Close();
    }
  }

  // File to file inside the kernel: the bytes never pass through the program's memory. In
  // stretches of 64 MiB, so that an interruption never waits long for the copy in flight.
  CopyOutcome CopyFrom(InputFile& file, std::int64_t offset, std::int64_t size) override {
    constexpr std::int64_t CopyStretch = std::int64_t{64} << 20;
    auto* input = dynamic_cast<PosixInputFile*>(&file);
    if (input == nullptr) {
      return OutputFile::CopyFrom(file, offset, size);
    }
    loff_t from = offset;
    while (size > 0) {
      const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(size, CopyStretch));
      ssize_t copied = -1;
      {
        const OutputWrite write;
        if (!write.Allowed()) {
          return CopyOutcome::WriteFailed;
        }
        copied = ::copy_file_range(input->Descriptor(), &from, fd_.Get(), nullptr, wanted, 0);
      }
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
  void StopGuarding() {
    if (!guarded_) {
      return;
    }
    guarded_ = false;
    if (interrupted.exchange(nullptr) == nullptr) {
      // A signal handler took the output and is removing it: the process ends with that signal.
      for (;;) {
        ::pause();
      }
    }
  }

  Fd fd_;
  std::string path_;
  PartialOutput partial_;  // its path, identity and descriptor, for the signal handler too
  bool created_;
  bool accepted_ = false;  // Truncate was called: the file is the run's output
  bool guarded_ = false;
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
                                                        const std::vector<FileIdentity>& keptOpen) {
  struct stat info;
  // Not truncated here: the caller may still refuse the file once it knows which one it is. Created
  // apart from opening an existing name (a file, or a link, perhaps to a file yet to be created),
  // so that the output knows whether it made the file.
  Fd fd = OpenRegular(path, O_RDWR | O_CREAT | O_EXCL, info);
  const bool created = fd.IsOpen();
  if (!created) {
    fd = OpenRegular(path, O_RDWR | O_CREAT, info);
  }
  if (!fd.IsOpen()) {
    return nullptr;
  }
  const FileIdentity identity = IdentityOf(info);
  auto out = std::make_unique<PosixOutputFile>(std::move(fd), identity, path, created);
  // A file that this run keeps open would refuse the lock to the run itself; the caller refuses it
  // as one of its inputs instead, before anything is written.
  const bool keptByUs = std::find(keptOpen.begin(), keptOpen.end(), identity) != keptOpen.end();
  const int descriptor = out->Descriptor();
  const int flags = ::fcntl(descriptor, F_GETFL);
  if ((!keptByUs && !Lock(descriptor, LOCK_EX)) || flags < 0 ||
      ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return nullptr;
  }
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
  struct MaskHeld {
    MaskHeld() {
      const sigset_t interruptions = posix::Interruptions();
      ::pthread_sigmask(SIG_BLOCK, &interruptions, &saved);
    }
    ~MaskHeld() { ::pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
    MaskHeld(const MaskHeld&) = delete;
    MaskHeld& operator=(const MaskHeld&) = delete;
    sigset_t saved{};
  };
  const MaskHeld held;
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
