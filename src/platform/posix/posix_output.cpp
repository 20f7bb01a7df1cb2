// The output, made beside its name and put in place at once: create beside, write, check, commit
// or roll back. Nothing else lives here.
#include "platform/posix/posix_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The temporary output's name, for the signal handler that removes it when the run is ended.
std::atomic<const char*> temporaryName{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

// The signals of a crash: they come again from the same instruction, on the thread that made it.
constexpr std::array CrashSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};

// Every signal that ends the process by default, each a reason to remove the temporary output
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

// The kernel's rule for links in shared folders (fs.protected_symlinks), applied whatever the
// system's setting: a link in a sticky folder that everyone may write is followed only by its
// owner or where the folder's owner made it. Otherwise another user could plant the output's name
// there and have the run, root's included, replace a file elsewhere.
bool MayFollow(const std::string& path, const struct stat& link) {
  struct stat folder;
  if (::stat(FolderOf(path).c_str(), &folder) != 0) {
    return false;
  }
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// The file that `path` names once symbolic links are followed, which need not exist: the output
// replaces that file, so that a link stays a link. `path` itself when it is no link. False for a
// link that may not be followed. The folders on the way are the kernel's to follow.
bool FollowLinks(std::string& path) {
  constexpr int MostLinks = 40;  // as the system's own limit
  for (int hops = 0; hops < MostLinks; ++hops) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return true;
    }
    if (!MayFollow(path, info)) {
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

// The names of temporary files. Beside "deck.dat.bdf": "deck.dat.bdf.k3x9qa.tmp". For a name too
// long to take that ending, the name cut short (at a character's start) with a sum of the whole
// name, so that it still says which deck it is for and no other deck's run takes it for its own:
// "deck…cut.1f3a9c0e.k3x9qa.tmp".
constexpr std::size_t RandomLetters = 6;
constexpr std::string_view TemporaryEnd = ".tmp";
constexpr std::size_t SumDigits = 8;

std::string NameSum(std::string_view name) {
  std::uint32_t sum = 2166136261u;  // FNV-1a
  for (const char byte : name) {
    sum = (sum ^ static_cast<unsigned char>(byte)) * 16777619u;
  }
  std::array<char, SumDigits + 1> digits{};
  std::snprintf(digits.data(), digits.size(), "%08x", static_cast<unsigned>(sum));
  return std::string(digits.data(), SumDigits);
}

// The start of a shortened name: the deck's name cut to fit `longest` with the ending.
std::string ShortStart(std::string_view base, std::size_t longest) {
  const std::size_t ending = 1 + SumDigits + 1 + RandomLetters + TemporaryEnd.size();
  std::size_t keep = longest > ending ? std::min(base.size(), longest - ending) : 0;
  while (keep > 0 && keep < base.size() &&
         (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) {
    --keep;  // not within a UTF-8 character
  }
  return std::string(base.substr(0, keep)) + '.' + NameSum(base);
}

bool IsRandomPart(std::string_view text) {
  return text.size() == RandomLetters && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

// True for a name that a run writing `base` gives its temporary file, and for no other.
bool IsTemporaryOf(std::string_view name, std::string_view base) {
  if (!name.ends_with(TemporaryEnd) || name.size() < RandomLetters + 1 + TemporaryEnd.size()) {
    return false;
  }
  name.remove_suffix(TemporaryEnd.size());
  if (!IsRandomPart(name.substr(name.size() - RandomLetters))) {
    return false;
  }
  name.remove_suffix(RandomLetters);
  if (!name.ends_with('.')) {
    return false;
  }
  name.remove_suffix(1);
  if (name == base) {
    return true;
  }
  const std::string sum = '.' + NameSum(base);
  return name.ends_with(sum) && name.size() > sum.size() &&
         base.starts_with(name.substr(0, name.size() - sum.size()));
}

std::string RandomPart(std::uint64_t seed) {
  constexpr std::string_view Letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string part;
  for (std::size_t i = 0; i < RandomLetters; ++i) {
    part += Letters[seed % Letters.size()];
    seed /= Letters.size();
  }
  return part;
}

// Removes the temporary files beside the output that a killed run left: those whose lock no
// process holds. A live run holds its own from before the file has its name, where the file
// system allows (see Create). Best effort: a folder that cannot be read is left alone.
void RemoveAbandoned(const std::string& folder, std::string_view base) {
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(folder.c_str()), ::closedir);
  if (!entries) {
    return;
  }
  for (const struct dirent* entry = ::readdir(entries.get()); entry != nullptr;
       entry = ::readdir(entries.get())) {
    if (!IsTemporaryOf(entry->d_name, base)) {
      continue;
    }
    const std::string path = folder + '/' + entry->d_name;
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat opened;
    struct stat named;
    if (!file.IsOpen() || ::fstat(file.Get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        ::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    if (::lstat(path.c_str(), &named) == 0 && IdentityOf(named) == IdentityOf(opened)) {
      ::unlink(path.c_str());
    }
  }
}

// The umask, read without changing it where the system tells it (Linux 4.7 on): setting it to
// read it would change it for a moment for every thread.
mode_t CurrentUmask() {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> status(
      std::fopen("/proc/self/status", "re"), std::fclose);
  if (status) {
    std::array<char, 256> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), status.get()) != nullptr) {
      unsigned mask = 0;
      if (std::sscanf(line.data(), "Umask: %o", &mask) == 1) {
        return static_cast<mode_t>(mask);
      }
    }
  }
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

// Gives the previous deck's extended attributes to the new one: its access ACL and the user's own
// attributes, as `cp --preserve=all` does. False when the ACL could not be given: the mode's group
// bits would then stand for the ACL's mask, and open the deck to those the ACL kept out.
bool CopyAttributes(int from, int to) {
  constexpr std::string_view Acl = "system.posix_acl_access";
  const ssize_t listed = ::flistxattr(from, nullptr, 0);
  if (listed <= 0) {
    return true;  // none, or a file system without them
  }
  std::vector<char> names(static_cast<std::size_t>(listed));
  const ssize_t size = ::flistxattr(from, names.data(), names.size());
  if (size < 0) {
    return errno != ERANGE;  // grown meanwhile: rare enough to leave to the user's next run
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    const std::string_view name(names.data() + at);
    at += name.size() + 1;
    const bool acl = name == Acl;
    if (!acl && !name.starts_with("user.")) {
      continue;
    }
    const std::string key(name);
    const ssize_t length = ::fgetxattr(from, key.c_str(), nullptr, 0);
    if (length >= 0) {
      value.resize(static_cast<std::size_t>(length));
    }
    const ssize_t got =
        length < 0 ? -1 : ::fgetxattr(from, key.c_str(), value.data(), value.size());
    if (got < 0 ||
        ::fsetxattr(to, key.c_str(), value.data(), static_cast<std::size_t>(got), 0) != 0) {
      if (acl) {
        return false;
      }
    }
  }
  return true;
}

// True when the folder or the mount will refuse to let the previous deck's name go to another
// file, as far as that can be known before the merge: a sticky folder where the deck is another
// user's and the folder too (and the run is not privileged), or a deck that is a mount point (a
// file bind-mounted into a container).
bool ReplaceRefusedAhead(const std::string& target, int previous, const struct stat& info) {
  struct stat folder;
  if (::stat(FolderOf(target).c_str(), &folder) != 0) {
    return false;
  }
  const uid_t user = ::geteuid();
  if ((folder.st_mode & S_ISVTX) != 0 && user != 0 && info.st_uid != user &&
      folder.st_uid != user) {
    return true;
  }
  struct statx extended {};
  if (::statx(previous, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &extended) == 0 &&
      (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  return folder.st_dev != info.st_dev;
}

bool IsRefusal(int error) {
  return error == EPERM || error == EBUSY || error == EXDEV || error == EACCES;
}

class PosixOutputFile : public OutputFile {
 public:
  // `previous`: the file under the output's name, open and locked, if there is one.
  PosixOutputFile(std::string target, Fd previous, std::optional<struct stat> previousInfo,
                  bool inPlace)
      : target_(std::move(target)),
        previous_(std::move(previous)),
        previousInfo_(previousInfo),
        inPlace_(inPlace) {}
  // Not through the virtual RollBack: a destructor's call never reaches an override anyway.
  ~PosixOutputFile() override { RemoveTemporary(); }
  PosixOutputFile(const PosixOutputFile&) = delete;
  PosixOutputFile& operator=(const PosixOutputFile&) = delete;

  // Creates the temporary file, locked, with no access for others, and gives it the previous
  // deck's owner, mode and attributes before it holds a byte. False when it cannot be;
  // `tooManyOpen` then tells whether descriptors ran out.
  bool Create(bool& tooManyOpen) {
    const std::string folder = FolderOf(target_);
    const std::string_view base = BaseName(target_);
    RemoveAbandoned(folder, base);
    // Made nameless where the file system can, so that it is locked and narrowed before anyone
    // sees it; named at once otherwise.
    Fd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd.IsOpen() && OutOfDescriptors(errno)) {
      tooManyOpen = true;
      return false;
    }
    if (fd.IsOpen() && !Prepare(fd.Get())) {
      return false;
    }
    const std::string start = target_.substr(0, target_.size() - base.size());
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    std::string stem = std::string(base);
    std::uint64_t seed =
        static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int tries = 0; tries < 100; ++tries, seed = seed * 6364136223846793005u + 1) {
      std::string name = start + stem + '.' + RandomPart(seed) + std::string(TemporaryEnd);
      const InterruptionsHeld held;
      int error = 0;
      if (fd.IsOpen()) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
          error = errno;
        }
        if (error == ENOENT) {  // no /proc: named at once, then
          fd = Fd();
          error = EAGAIN;
        }
      } else {
        Fd named(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
        if (named.IsOpen()) {
          // Only a name that this run made is ever removed: from here on, by the destructor too.
          temporary_ = std::move(name);
          temporaryName.store(temporary_.c_str());
          fd_ = std::move(named);
          return Prepare(fd_.Get());
        }
        error = errno;
      }
      if (error == EEXIST || error == EAGAIN) {
        continue;
      }
      if (error == ENAMETOOLONG && stem == base) {
        stem = ShortStart(base, longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX);
        continue;
      }
      if (error != 0) {
        tooManyOpen = OutOfDescriptors(error);
        return false;
      }
      temporary_ = std::move(name);
      temporaryName.store(temporary_.c_str());
      fd_ = std::move(fd);
      return true;
    }
    return false;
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
    const int input = InputDescriptor(file);
    if (input < 0) {
      return OutputFile::CopyFrom(file, offset, size);
    }
    loff_t from = offset;
    while (size > 0) {
      switch (CopyStretch(input, &from, fd_.Get(), size)) {
        case Copied::Some:
          continue;
        case Copied::NotThisWay:
          // Two file systems, or a kernel, that cannot copy this way: through memory, then.
          return OutputFile::CopyFrom(file, from, size);
        case Copied::Failed:
          return CopyOutcome::WriteFailed;
        case Copied::Ended:
          return CopyOutcome::ReadFailed;  // the file is shorter than when it was read
      }
    }
    return CopyOutcome::Copied;
  }

  // A network file system writes the file back, and reports a failure to, as it is closed: the
  // close decides. Until the name is in place a second descriptor keeps the file's lock, so that
  // no other run takes it for a killed one's.
  //
  // The names are exchanged where the file system can, and the previous deck then removed under
  // the temporary name: a rename over a file makes ext4 write the new one out at once, which
  // costs more than the whole merge on a deck of tens of megabytes (see docs/performance.md).
  // Nothing is flushed: after a crash of the system itself the deck may be empty.
  bool Commit() override {
    if (!fd_.IsOpen()) {
      RollBack();
      return false;
    }
    const Fd lockKept(::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
    if (!fd_.Close()) {
      RollBack();
      return false;
    }
    if (!inPlace_ && PutInPlace()) {
      return true;
    }
    if (inPlace_ || IsRefusal(errno)) {
      refusal_ = NameRefusal::FolderOrMount;
      if (WriteOverPrevious()) {
        RemoveTemporary();
        return true;
      }
    }
    RollBack();
    return false;
  }

  void RollBack() override { RemoveTemporary(); }

  NameRefusal Refusal() const override { return refusal_; }

 private:
  enum class Copied { Some, NotThisWay, Failed, Ended };

  // Copies up to `size` bytes from `from`, lowering `size` by what was copied.
  static Copied CopyStretch(int input, loff_t* from, int output, std::int64_t& size) {
    constexpr std::int64_t Stretch = std::int64_t{64} << 20;
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(size, Stretch));
    ssize_t copied;
    do {
      copied = ::copy_file_range(input, from, output, nullptr, wanted, 0);
    } while (copied < 0 && errno == EINTR);
    if (copied < 0) {
      return errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL
                 ? Copied::NotThisWay
                 : Copied::Failed;
    }
    if (copied == 0) {
      return Copied::Ended;
    }
    size -= copied;
    return Copied::Some;
  }

  // Gives the new deck the name, the previous one going under the temporary name to be removed.
  // errno tells why not.
  bool PutInPlace() {
    if (previousInfo_ && ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(),
                                     RENAME_EXCHANGE) == 0) {
      // The temporary name now holds the previous deck, which a signal may still remove.
      RemoveTemporary();
      return true;
    }
    const int exchangeError = errno;
    if (previousInfo_ && IsRefusal(exchangeError)) {
      return false;
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
      return false;
    }
    const InterruptionsHeld held;
    temporaryName.store(nullptr);
    temporary_.clear();
    return true;
  }

  // Where the name cannot go to another file, the new deck is written over the previous one, as
  // the one file that the name keeps: its mode, owner, ACL and attributes stay as they are. The
  // space is taken first where the file system can, so that a full disk fails before any byte of
  // the previous deck is changed.
  bool WriteOverPrevious() {
    if (!previousInfo_) {
      return false;
    }
    if (!previous_.IsOpen()) {
      previous_ =
          Fd(::open(target_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
      struct stat info;
      if (!previous_.IsOpen() || ::fstat(previous_.Get(), &info) != 0 ||
          IdentityOf(info) != IdentityOf(*previousInfo_)) {
        return false;
      }
    }
    const Fd source(::open(temporary_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    struct stat written;
    if (!source.IsOpen() || ::fstat(source.Get(), &written) != 0) {
      return false;
    }
    const int space = ::posix_fallocate(previous_.Get(), 0, std::max<off_t>(written.st_size, 1));
    if (space != 0 && space != EOPNOTSUPP && space != EINVAL) {
      return false;
    }
    loff_t from = 0;
    loff_t to = 0;
    for (std::int64_t left = written.st_size; left > 0;) {
      const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(left, MaxTransfer));
      ssize_t copied = ::copy_file_range(source.Get(), &from, previous_.Get(), &to, wanted, 0);
      if (copied < 0 && errno == EINTR) {
        continue;
      }
      if (copied < 0) {
        // Through memory, then.
        std::vector<char> buffer(std::size_t{1} << 20);
        copied = ::pread(source.Get(), buffer.data(), std::min(buffer.size(), wanted), from);
        if (copied <= 0 || ::pwrite(previous_.Get(), buffer.data(),
                                    static_cast<std::size_t>(copied), to) != copied) {
          return false;
        }
        from += copied;
        to += copied;
      } else if (copied == 0) {
        return false;
      }
      left -= copied;
    }
    return ::ftruncate(previous_.Get(), written.st_size) == 0 && previous_.Close();
  }

  // Gives the new file the previous deck's owner and group where allowed, then its mode and
  // attributes; without a previous deck, the mode that the umask leaves of 0666. A group that could
  // not be given loses its permissions: they would go to the run's own group instead.
  bool Prepare(int fd) {
    if (!Lock(fd, LOCK_EX)) {
      return false;
    }
    if (!previousInfo_) {
      return ::fchmod(fd, 0666 & ~CurrentUmask()) == 0;
    }
    const struct stat& previous = *previousInfo_;
    static_cast<void>(::fchown(fd, previous.st_uid, previous.st_gid));
    struct stat now;
    if (::fstat(fd, &now) != 0) {
      return false;
    }
    mode_t mode = previous.st_mode & 07777;
    if (now.st_gid != previous.st_gid) {
      mode &= ~mode_t{02070};
    }
    if (::fchmod(fd, mode) != 0) {
      return false;
    }
    return CopyAttributes(previous_.Get(), fd);
  }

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
  bool inPlace_;  // the name is known to stay with the previous file: written over it
  NameRefusal refusal_ = NameRefusal::None;
};

}  // namespace

InterruptionsHeld::InterruptionsHeld() {
  ::pthread_sigmask(SIG_BLOCK, &Interruptions(), &saved_);
}

InterruptionsHeld::~InterruptionsHeld() {
  ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

std::unique_ptr<OutputFile> OpenOutputBeside(const std::string& path,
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
    if (!S_ISREG(seen.st_mode)) {
      return nullptr;
    }
    // Opened for writing (never written but where the name cannot be replaced) so that one that
    // could not be written fails now, as it always did.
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
  const bool inPlace = previous.IsOpen() && ReplaceRefusedAhead(target, previous.Get(), seen);
  CatchEndingSignals();
  auto out = std::make_unique<PosixOutputFile>(std::move(target), std::move(previous), previousInfo,
                                               inPlace);
  if (!out->Create(tooManyOpen)) {
    return nullptr;
  }
  out->ReleasePreviousIfShort();
  return out;
}

}  // namespace bulkjoin::posix
