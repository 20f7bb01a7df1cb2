// The output on POSIX, in one place. One rule decides how the new deck reaches its name: it
// replaces the previous deck by a rename only where the new file keeps everything that one had
// (owner, group, mode, ACL, extended attributes, its one link) and the folder lets the name move;
// otherwise it is written over the previous deck in place, as 1.1 did, from a whole copy made
// first wherever one can be made.
#include "platform/posix/posix_output.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix/fd.h"
#include "platform/posix/posix_parts.h"

namespace bulkjoin::posix {

namespace {

// The temporary output's name, for the signal handler that removes it when the run is ended. Set
// only where the file system can make no nameless file, and the new deck is written under a name.
std::atomic<const char*> temporaryName{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

// The signals of a crash: they come again from the same instruction, on the thread that made it.
constexpr std::array CrashSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};

// Every signal that ends the process by default, each a reason to remove a named temporary output
// first: those sent from outside (Ctrl+C, Ctrl+\, kill, a closed terminal, timers, the real-time
// ones, whose range the C library decides at run time) and those of a crash. SIGPIPE and SIGXFSZ
// are ignored: they show as failed writes.
const std::vector<int>& EndingSignals() {
  static const std::vector<int> signals = [] {
    std::vector<int> all{SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                         SIGALRM, SIGVTALRM, SIGPROF, SIGPOLL, SIGXCPU, SIGPWR};
#ifdef SIGSTKFLT
    all.push_back(SIGSTKFLT);
#endif
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
      all.push_back(signal);
    }
    all.insert(all.end(), CrashSignals.begin(), CrashSignals.end());
    return all;
  }();
  return signals;
}

// Those of them that come from outside, which helper threads block, so that they are taken on the
// main thread alone, where the output is committed or rolled back.
const sigset_t& Interruptions() {
  static const sigset_t interruptions = [] {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : EndingSignals()) {
      if (std::find(CrashSignals.begin(), CrashSignals.end(), signal) == CrashSignals.end()) {
        sigaddset(&signals, signal);
      }
    }
    return signals;
  }();
  return interruptions;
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
    for (const int signal : EndingSignals()) {
      sigaddset(&all, signal);
    }
    for (const int signal : EndingSignals()) {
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

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A sticky folder that everyone may write: /tmp and the like, where other users plant names.
bool IsSharedFolder(const struct stat& folder) {
  return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

// The kernel's rules for shared folders (fs.protected_symlinks and fs.protected_regular), applied
// whatever the system's setting: there, a link, or a file that the output would be written into,
// is taken only when its owner is the runner or the folder's owner. Otherwise another user could
// plant the output's name and have the run, root's included, write a file elsewhere or hand its
// deck to that user.
bool MayTake(const std::string& path, const struct stat& named) {
  struct stat folder;
  if (::stat(FolderOf(path).c_str(), &folder) != 0) {
    return false;
  }
  return !IsSharedFolder(folder) || named.st_uid == ::geteuid() || named.st_uid == folder.st_uid;
}

// The file that `path` names once symbolic links are followed, which need not exist: the output
// goes to that file, so that a link stays a link. `path` itself when it is no link. False for a
// link that may not be followed. The folders on the way are the kernel's to follow.
bool FollowLinks(std::string& path) {
  constexpr int MostLinks = 40;  // as the system's own limit
  for (int hops = 0; hops < MostLinks; ++hops) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return true;
    }
    if (!MayTake(path, info)) {
      return false;
    }
    std::array<char, PATH_MAX> target{};
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
      return false;
    }
    const std::string_view link(target.data(), static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    path = link.front() == '/' || slash == std::string::npos
               ? std::string(link)
               : path.substr(0, slash + 1) + std::string(link);
  }
  return false;  // a loop, as the system would find it
}

// A temporary name beside "deck.dat.bdf": "deck.dat.bdf.k3x9qa.tmp". A name too long to take that
// ending is cut to fit (not within a UTF-8 character, where it is one), so that every temporary
// name has the same shape.
std::string TemporaryName(std::string_view base, std::uint64_t seed) {
  constexpr std::string_view Letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::size_t RandomLetters = 6;
  constexpr std::string_view End = ".tmp";
  constexpr std::size_t Longest = NAME_MAX - 1 - RandomLetters - End.size();
  std::size_t keep = std::min(base.size(), Longest);
  for (int back = 0; back < 3 && keep > 0 && keep < base.size() &&
                     (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80;
       ++back) {
    --keep;
  }
  std::string name(base.substr(0, keep));
  name += '.';
  for (std::size_t i = 0; i < RandomLetters; ++i) {
    name += Letters[seed % Letters.size()];
    seed /= Letters.size();
  }
  name += End;
  return name;
}

std::uint64_t Seed() {
  return static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u ^
         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::uint64_t NextSeed(std::uint64_t seed) {
  return seed * 6364136223846793005u + 1;
}

// The file system made no nameless file because it cannot, not because the folder refused one.
bool NoNamelessFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// A file made nameless is given a name through its entry in /proc: a system without /proc mounted
// makes every new file under a name from the start.
bool CanNameNamelessFiles() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// Every extended attribute that the runner can see on a file, by name: the access ACL among them.
// False when one of them cannot be read.
bool ReadAttributes(int fd, std::map<std::string, std::string>& attributes) {
  attributes.clear();
  const ssize_t listed = ::flistxattr(fd, nullptr, 0);
  if (listed < 0) {
    return errno == ENOTSUP;  // a file system without them
  }
  std::vector<char> names(static_cast<std::size_t>(listed));
  const ssize_t size = ::flistxattr(fd, names.data(), names.size());
  if (size < 0) {
    return false;
  }
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    const ssize_t length = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    std::string value(static_cast<std::size_t>(std::max<ssize_t>(length, 0)), '\0');
    if (length < 0 || ::fgetxattr(fd, name.c_str(), value.data(), value.size()) != length) {
      return false;
    }
    attributes.emplace(name, std::move(value));
  }
  return true;
}

// Gives the new file `to` everything the previous deck `from` had, then reads it back: true only
// when its owner, group, mode and every extended attribute (the ACL with its mask included) came
// out the same. The ACL goes before the mode, which sets the group bits and the mask alike; the
// owner first, as a change of owner clears the set-id bits.
bool KeepsEverything(int from, const struct stat& previous, int to) {
  constexpr char Acl[] = "system.posix_acl_access";
  std::map<std::string, std::string> wanted;
  std::map<std::string, std::string> given;
  if (!ReadAttributes(from, wanted) || !ReadAttributes(to, given)) {
    return false;
  }
  static_cast<void>(::fchown(to, previous.st_uid, previous.st_gid));
  if (const auto acl = wanted.find(Acl); acl != wanted.end()) {
    static_cast<void>(::fsetxattr(to, Acl, acl->second.data(), acl->second.size(), 0));
  } else if (given.contains(Acl)) {
    static_cast<void>(::fremovexattr(to, Acl));  // a folder's default ACL, which the deck had not
  }
  static_cast<void>(::fchmod(to, previous.st_mode & 07777));
  for (const auto& [name, value] : wanted) {
    if (name != Acl) {
      static_cast<void>(::fsetxattr(to, name.c_str(), value.data(), value.size(), 0));
    }
  }
  for (const auto& [name, value] : given) {
    if (name != Acl && !wanted.contains(name)) {
      static_cast<void>(::fremovexattr(to, name.c_str()));
    }
  }
  struct stat now;
  return ::fstat(to, &now) == 0 && now.st_uid == previous.st_uid && now.st_gid == previous.st_gid &&
         (now.st_mode & 07777) == (previous.st_mode & 07777) && ReadAttributes(to, given) &&
         given == wanted;
}

// The folder lets a name in it go to another file: it is not append-only, and the deck is no
// mount point (a file bind-mounted into a container).
bool NameCanMove(const std::string& folder, int previous, const struct stat& info) {
  const Fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat folderInfo;
  if (!opened.IsOpen() || ::fstat(opened.Get(), &folderInfo) != 0) {
    return false;
  }
  int flags = 0;
  if (::ioctl(opened.Get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0) {
    return false;
  }
  struct statx extended {};
  if (::statx(previous, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &extended) == 0 &&
      (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0;
  }
  return folderInfo.st_dev == info.st_dev;
}

// ext4, in its default auto_da_alloc, writes a file out before a rename over another takes effect,
// so that a crash leaves one of the two whole; elsewhere (XFS, Btrfs, network file systems) the new
// deck is flushed before the rename, for the same guarantee.
bool FlushedByRename(int fd) {
  constexpr long Ext4 = 0xEF53;
  struct statfs system;
  return ::fstatfs(fd, &system) == 0 && system.f_type == Ext4;
}

// Copies `size` bytes of `from` (from its start) over the start of `to`, within the kernel where it
// can, else through memory.
bool CopyWhole(int from, int to, std::int64_t size) {
  loff_t in = 0;
  loff_t out = 0;
  bool inKernel = true;
  std::vector<char> buffer;
  while (in < size) {
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(size - in, MaxTransfer));
    if (inKernel) {
      const ssize_t copied = ::copy_file_range(from, &in, to, &out, wanted, 0);
      if (copied == 0) {
        return false;
      }
      inKernel = copied > 0 || errno == EINTR;
      continue;
    }
    buffer.resize(std::size_t{1} << 20);
    const ssize_t got = ::pread(from, buffer.data(), std::min(buffer.size(), wanted), in);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    for (ssize_t put = 0; got > 0 && put < got;) {
      const ssize_t wrote =
          ::pwrite(to, buffer.data() + put, static_cast<std::size_t>(got - put), out + put);
      if (wrote < 0 && errno == EINTR) {
        continue;
      }
      if (wrote <= 0) {
        return false;
      }
      put += wrote;
    }
    if (got <= 0) {
      return false;
    }
    in += got;
    out += got;
  }
  return true;
}

bool IsRefusal(int error) {
  return error == EPERM || error == EBUSY || error == EXDEV || error == EACCES || error == EROFS;
}

class PosixOutputFile : public OutputFile {
 public:
  // How the new deck reaches the name. Replace: a new file, renamed over it. InPlace: a whole copy
  // made first elsewhere, then written over the previous deck. Straight: written over the previous
  // deck as it comes, where no copy could be made.
  enum class Way { Replace, InPlace, Straight };

  // `previous`: the file under the output's name, open and locked, if there is one.
  PosixOutputFile(std::string target, Fd previous, std::optional<struct stat> previousInfo,
                  std::int64_t expectedSize)
      : target_(std::move(target)),
        previous_(std::move(previous)),
        previousInfo_(previousInfo),
        expectedSize_(expectedSize) {}
  ~PosixOutputFile() override { ForgetName(); }
  PosixOutputFile(const PosixOutputFile&) = delete;
  PosixOutputFile& operator=(const PosixOutputFile&) = delete;

  // Makes the file that the bytes go to, and decides the way. False when the output cannot be
  // made; `tooManyOpen` then tells whether descriptors ran out.
  bool Create(bool& tooManyOpen) {
    const std::string folder = FolderOf(target_);
    // Owner-only until it is known what the deck must have; nameless, so that no one opens it.
    const mode_t mode = previousInfo_ ? 0600 : 0666;
    if (CanNameNamelessFiles()) {
      fd_ = Fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    }
    if (!fd_.IsOpen() && (!CanNameNamelessFiles() || NoNamelessFiles(errno))) {
      CreateNamed(mode);
    }
    if (!fd_.IsOpen() && OutOfDescriptors(errno)) {
      tooManyOpen = true;
      return false;
    }
    if (!previousInfo_) {
      way_ = Way::Replace;
      return fd_.IsOpen();  // a folder that takes no new file, and no deck to write over
    }
    if (fd_.IsOpen() && KeepsEverything(previous_.Get(), *previousInfo_, fd_.Get()) &&
        previousInfo_->st_nlink == 1 && NameCanMove(folder, previous_.Get(), *previousInfo_)) {
      way_ = Way::Replace;
      return true;
    }
    ForgetName();
    way_ = Way::InPlace;
    if (!fd_.IsOpen()) {
      fd_ = CopyInTemporaryFolder();
    }
    if (!fd_.IsOpen()) {
      way_ = Way::Straight;
      // Ctrl+C, a closed terminal or a kill waits until the deck is whole.
      held_.emplace();
    }
    return true;
  }

  // The previous file is kept open and locked until the commit while descriptors allow: at a low
  // limit the one left is for the inputs opened again as the output is written.
  void ReleasePreviousIfShort() {
    if (way_ != Way::Straight && previous_.IsOpen() && FreeDescriptors(fd_.Get(), 1) == 0) {
      previous_.Close();
    }
  }

  std::optional<FileIdentity> Previous() const override {
    return previousInfo_ ? std::optional(IdentityOf(*previousInfo_)) : std::nullopt;
  }

  bool Write(const char* data, std::size_t size) override {
    if (way_ == Way::Straight && !TakeRoom(previous_.Get())) {
      return false;
    }
    if (WriteAll(Output(), data, size) != 0) {
      return false;
    }
    Written(static_cast<std::int64_t>(size));
    return true;
  }

  // File to file inside the kernel: the bytes never pass through the program's memory.
  CopyOutcome CopyFrom(InputFile& file, std::int64_t offset, std::int64_t size) override {
    const int input = InputDescriptor(file);
    if (input < 0 || (way_ == Way::Straight && !TakeRoom(previous_.Get()))) {
      return OutputFile::CopyFrom(file, offset, size);
    }
    loff_t from = offset;
    while (size > 0) {
      const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(size, MaxTransfer));
      const ssize_t copied = ::copy_file_range(input, &from, Output(), nullptr, wanted, 0);
      if (copied < 0 && errno == EINTR) {
        continue;
      }
      if (copied < 0) {
        const bool otherWay =
            errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL;
        // Two file systems, or a kernel, that cannot copy this way: through memory, then.
        return otherWay ? OutputFile::CopyFrom(file, from, size) : CopyOutcome::WriteFailed;
      }
      if (copied == 0) {
        return CopyOutcome::ReadFailed;  // the file is shorter than when it was read
      }
      size -= copied;
      Written(copied);
    }
    return CopyOutcome::Copied;
  }

  bool Commit() override {
    bool done = false;
    switch (way_) {
      case Way::Replace: {
        const int error = TakeName();
        done = error == 0;
        if (!done && previousInfo_ && fd_.IsOpen() && IsRefusal(error)) {
          // A rename refused at the end: written over the previous deck from the whole new one.
          ForgetName();
          held_.emplace();
          done = WriteOver();
        } else if (!done && error != EIO) {
          refusal_ = IsRefusal(error) ? NameRefusal::FolderOrMount : NameRefusal::Held;
        }
        break;
      }
      case Way::InPlace:
        held_.emplace();
        done = WriteOver();
        break;
      case Way::Straight:
        done = ::ftruncate(previous_.Get(), written_) == 0 && previous_.Close();
        break;
    }
    // A signal held meanwhile ends the run now, with the deck whole.
    held_.reset();
    return done;
  }

  void RollBack() override {
    ForgetName();
    fd_ = Fd();
    held_.reset();
  }

  NameRefusal Refusal() const override { return refusal_; }

 private:
  int Output() const { return way_ == Way::Straight ? previous_.Get() : fd_.Get(); }

  // A new deck that replaces a previous one is written out before the rename takes effect: its
  // writing back is started as it is written, a stretch at a time, so that the disk works while
  // the merge goes on instead of all at the end.
  void Written(std::int64_t size) {
    constexpr std::int64_t Stretch = std::int64_t{8} << 20;
    written_ += size;
    if (way_ == Way::Replace && previousInfo_ && written_ - started_ >= Stretch) {
      ::sync_file_range(fd_.Get(), started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
  }

  // Where the file system makes no nameless file: the new file under a temporary name from the
  // start, which the signal handler removes if the run is ended.
  bool CreateNamed(mode_t mode) {
    const std::string start = target_.substr(0, target_.size() - BaseName(target_).size());
    std::uint64_t seed = Seed();
    for (int tries = 0; tries < 100; ++tries, seed = NextSeed(seed)) {
      std::string name = start + TemporaryName(BaseName(target_), seed);
      const InterruptionsHeld held;
      Fd named(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
      if (named.IsOpen()) {
        // Only a name that this run made is ever removed.
        name_ = std::move(name);
        temporaryName.store(name_.c_str());
        fd_ = std::move(named);
        return true;
      }
      if (errno != EEXIST) {
        return false;
      }
    }
    return false;
  }

  // Removes the temporary name, if the file has one: it stays open, nameless.
  void ForgetName() {
    if (name_.empty()) {
      return;
    }
    const InterruptionsHeld held;
    ::unlink(name_.c_str());
    temporaryName.store(nullptr);
    name_.clear();
  }

  // A copy made nameless in the system's temporary folder, where it has room for the deck: for a
  // deck whose own folder takes no new file.
  Fd CopyInTemporaryFolder() const {
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || *folder == '\0') {
      folder = "/tmp";
    }
    Fd copy(::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    struct statvfs room;
    if (!copy.IsOpen() || ::fstatvfs(copy.Get(), &room) != 0 ||
        static_cast<std::int64_t>(room.f_bavail * room.f_frsize) < expectedSize_) {
      return Fd();
    }
    return copy;
  }

  // Takes the room for the whole deck before the first byte goes over the previous one, so that a
  // full disk fails the run with the previous deck untouched, where the file system can.
  bool TakeRoom(int fd) {
    if (roomTaken_) {
      return true;
    }
    roomTaken_ = true;
    const int space = ::posix_fallocate(fd, 0, std::max<std::int64_t>(expectedSize_, 1));
    return space == 0 || space == EOPNOTSUPP || space == EINVAL;
  }

  // Gives the new deck the output's name: 0, EIO where its bytes may not all have reached the
  // file, or why the name could not be given. A network file system writes the file back, and
  // reports a failure to, as it is closed: a close of a second descriptor decides, the first
  // staying for a fall-back in place.
  int TakeName() {
    if (previousInfo_ && !FlushedByRename(fd_.Get()) && ::fdatasync(fd_.Get()) != 0) {
      return EIO;
    }
    if (Fd second(::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0)); !second.IsOpen() || !second.Close()) {
      return EIO;
    }
    if (!name_.empty()) {
      const InterruptionsHeld held;
      if (::rename(name_.c_str(), target_.c_str()) != 0) {
        return errno;
      }
      temporaryName.store(nullptr);
      name_.clear();
      return 0;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
    if (!previousInfo_) {
      return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0
                 ? 0
                 : errno;
    }
    // A name only for the instant of the rename, relative to the folder so that an output path near
    // the system's longest still takes one; every ending signal waits until it is gone.
    const Fd folder(::open(FolderOf(target_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.IsOpen()) {
      return errno;
    }
    previous_ = Fd();  // its lock goes, for the descriptor: the rename is the last step
    const std::string base(BaseName(target_));
    const InterruptionsHeld held;
    std::uint64_t seed = Seed();
    for (int tries = 0; tries < 100; ++tries, seed = NextSeed(seed)) {
      const std::string name = TemporaryName(base, seed);
      if (::linkat(AT_FDCWD, self.c_str(), folder.Get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST) {
          continue;
        }
        return errno;
      }
      if (::renameat(folder.Get(), name.c_str(), folder.Get(), base.c_str()) == 0) {
        return 0;
      }
      const int error = errno;
      ::unlinkat(folder.Get(), name.c_str(), 0);
      return error;
    }
    return EEXIST;
  }

  // Writes the whole new deck over the previous one, which keeps its name, owner, mode, ACL,
  // attributes and links. Every ending signal that comes meanwhile waits until it is done.
  bool WriteOver() {
    if (!previous_.IsOpen()) {
      previous_ =
          Fd(::open(target_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
      struct stat info;
      if (!previous_.IsOpen() || ::fstat(previous_.Get(), &info) != 0 ||
          IdentityOf(info) != IdentityOf(*previousInfo_)) {
        return false;
      }
    }
    return TakeRoom(previous_.Get()) && CopyWhole(fd_.Get(), previous_.Get(), written_) &&
           ::ftruncate(previous_.Get(), written_) == 0 && previous_.Close();
  }

  std::string target_;  // the name that the new deck takes, links followed
  Fd previous_;
  std::optional<struct stat> previousInfo_;
  std::int64_t expectedSize_;
  Way way_ = Way::Replace;
  Fd fd_;             // the new file, or the copy written over the previous deck
  std::string name_;  // its temporary name, where it has one
  std::int64_t written_ = 0;
  std::int64_t started_ = 0;  // the new deck's bytes before it are on their way to the disk
  bool roomTaken_ = false;
  std::optional<InterruptionsHeld> held_;  // the signals wait while bytes go over the deck
  NameRefusal refusal_ = NameRefusal::None;
};

}  // namespace

InterruptionsHeld::InterruptionsHeld() {
  ::pthread_sigmask(SIG_BLOCK, &Interruptions(), &saved_);
}

InterruptionsHeld::~InterruptionsHeld() {
  ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

std::unique_ptr<OutputFile> OpenOutputBeside(const std::string& path, std::int64_t expectedSize,
                                             const std::vector<FileIdentity>& keptOpen,
                                             bool& tooManyOpen) {
  std::string target = path;
  if (!FollowLinks(target)) {
    return nullptr;
  }
  // What is there is looked at before it is opened: a FIFO would wake the reader waiting on it,
  // and a device would act on the open. The file opened must then be the one looked at.
  struct stat seen;
  Fd previous;
  std::optional<struct stat> previousInfo;
  if (::lstat(target.c_str(), &seen) == 0) {
    if (!S_ISREG(seen.st_mode) || !MayTake(target, seen)) {
      return nullptr;
    }
    // Opened for writing, so that one that could not be written fails now, as it always did.
    previous = Fd(::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat info;
    if (!previous.IsOpen()) {
      tooManyOpen = OutOfDescriptors(errno);
      return nullptr;
    }
    if (::fstat(previous.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        IdentityOf(info) != IdentityOf(seen)) {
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
  } else if (errno != ENOENT) {
    return nullptr;
  }
  CatchEndingSignals();
  auto out = std::make_unique<PosixOutputFile>(std::move(target), std::move(previous), previousInfo,
                                               expectedSize);
  if (!out->Create(tooManyOpen)) {
    return nullptr;
  }
  out->ReleasePreviousIfShort();
  return out;
}

}  // namespace bulkjoin::posix
