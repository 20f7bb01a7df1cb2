#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/win32/handle.h"
#include "platform/win32/win32_parts.h"

namespace bulkjoin::win32 {

namespace {

// A name with a NUL byte cannot reach the system whole: it names no file at all.
bool IsValidName(const std::string& path) {
  return path.find('\0') == std::string::npos;
}

// Opens a file on a disk, never a device (CON would wait for the keyboard) and never a folder.
Handle OpenDiskFile(const std::wstring& name, DWORD access, DWORD sharing, DWORD disposition,
                    BY_HANDLE_FILE_INFORMATION& info) {
  Handle file(::CreateFileW(name.c_str(), access, sharing, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.IsOpen() || ::GetFileType(file.Get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Handle();
  }
  return file;
}

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32) | std::uint64_t{info.nFileIndexLow}};
}

std::int64_t SizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
}

// The identity, size and last write time.
FileState StateOf(const BY_HANDLE_FILE_INFORMATION& info) {
  const auto written =
      static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                info.ftLastWriteTime.dwLowDateTime);
  return {IdentityOf(info), SizeOf(info), written * 100};
}

// An input, open with a sharing mode that lets others read it but not write it.
class Win32InputFile : public InputFile {
 public:
  Win32InputFile(Handle file, const BY_HANDLE_FILE_INFORMATION& info)
      : file_(std::move(file)), opened_(StateOf(info)) {}

  bool ReadAt(std::int64_t offset, char* data, std::size_t size, std::size_t& got) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD count = 0;
    got = 0;
    if (!::ReadFile(file_.Get(), data, static_cast<DWORD>(std::min(size, MaxTransfer)), &count,
                    &at)) {
      return ::GetLastError() == ERROR_HANDLE_EOF;
    }
    got = count;
    return true;
  }

  const FileState& State() const override { return opened_; }

  // The sharing mode keeps other writers out while the file is open; the size and the last write
  // time are looked at all the same.
  bool Unchanged() override {
    BY_HANDLE_FILE_INFORMATION now;
    return ::GetFileInformationByHandle(file_.Get(), &now) && StateOf(now) == opened_;
  }

 private:
  Handle file_;
  FileState opened_;
};

// The temporary output, for the console handler that removes it when the run is ended.
struct TemporaryOutput {
  HANDLE File;
};
std::atomic<const TemporaryOutput*> interrupted{nullptr};
// Put in its place by the console handler that removes the output. The system runs each event's
// handler on a thread of its own, and its default handler ends the process: a second event must
// wait until the first has removed the output.
const TemporaryOutput taken{};

// Marks the temporary output to be deleted when its last handle closes, which the process's end
// does. Writes still on their way go to a file that no name leads to.
void MarkForDeletion(HANDLE file) {
  FILE_DISPOSITION_INFO dispose{TRUE};
  ::SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
}

BOOL WINAPI RemoveTemporaryOutput(DWORD /*event*/) {
  const TemporaryOutput* output = interrupted.load();
  while (output != nullptr && output != &taken &&
         !interrupted.compare_exchange_weak(output, &taken)) {
  }
  if (output == &taken) {
    ::Sleep(INFINITE);  // the handler that took the output ends the process
  }
  if (output != nullptr) {
    MarkForDeletion(output->File);
  }
  // The system's own handling follows: the process ends as it would have without this handler.
  return FALSE;
}

// Errors that a folder watched by an indexer, a virus scanner or a sync client gives for a moment,
// while it has the file open.
bool IsPassing(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

class Win32OutputFile : public OutputFile {
 public:
  // `previous`: the file under the output's name, open and shared with nobody, if there is one.
  Win32OutputFile(std::wstring target, Handle previous,
                  std::optional<BY_HANDLE_FILE_INFORMATION> previousInfo)
      : target_(std::move(target)),
        previous_(std::move(previous)),
        previousInfo_(previousInfo),
        temporary_{INVALID_HANDLE_VALUE} {}
  // Not through the virtual RollBack: a destructor's call never reaches an override anyway.
  ~Win32OutputFile() override { RemoveTemporary(); }
  Win32OutputFile(const Win32OutputFile&) = delete;
  Win32OutputFile& operator=(const Win32OutputFile&) = delete;

  // Creates the temporary file among the names that `nameFor` gives, with the previous file's
  // attributes. False when it cannot be; `tooManyOpen` then tells whether handles ran out.
  template <typename NameFor>
  bool Create(NameFor nameFor, bool& tooManyOpen) {
    std::uint64_t seed = ::GetCurrentProcessId() * 0x9E3779B97F4A7C15u ^ ::GetTickCount64();
    for (int tries = 0; tries < 100; ++tries, seed = seed * 6364136223846793005u + 1) {
      std::wstring name = nameFor(seed);
      Handle file(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                nullptr));
      if (!file.IsOpen() && ::GetLastError() == ERROR_FILE_EXISTS) {
        continue;
      }
      if (!file.IsOpen()) {
        tooManyOpen = ::GetLastError() == ERROR_TOO_MANY_OPEN_FILES;
        return false;
      }
      static const bool handled = ::SetConsoleCtrlHandler(RemoveTemporaryOutput, TRUE) != FALSE;
      static_cast<void>(handled);
      file_ = std::move(file);
      name_ = std::move(name);
      temporary_.File = file_.Get();
      interrupted.store(&temporary_);
      guarded_ = true;
      break;
    }
    if (!file_.IsOpen()) {
      return false;
    }
    if (previousInfo_) {
      FILE_BASIC_INFO basic{};
      basic.FileAttributes = previousInfo_->dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_REPARSE_POINT};
      ::SetFileInformationByHandle(file_.Get(), FileBasicInfo, &basic, sizeof basic);
    }
    return true;
  }

  std::optional<FileIdentity> Previous() const override {
    return previousInfo_ ? std::optional(IdentityOf(*previousInfo_)) : std::nullopt;
  }

  bool Write(const char* data, std::size_t size) override {
    return file_.IsOpen() && WriteAll(file_.Get(), data, size) == 0;
  }

  // The previous file is let go just before the rename, which its handle would refuse, and the
  // rename is tried again for a short while when another program holds the name for a moment.
  bool Commit() override {
    if (!file_.IsOpen()) {
      return false;
    }
    StopGuarding();
    if (!file_.Close()) {
      ::DeleteFileW(name_.c_str());
      name_.clear();
      return false;
    }
    previous_ = Handle();
    constexpr int Tries = 40;  // two seconds in all
    for (int tries = 1;; ++tries) {
      if (::MoveFileExW(name_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE) {
        name_.clear();
        return true;
      }
      if (tries == Tries || !IsPassing(::GetLastError())) {
        break;
      }
      ::Sleep(50);
    }
    ::DeleteFileW(name_.c_str());
    name_.clear();
    return false;
  }

  void RollBack() override { RemoveTemporary(); }

 private:
  void RemoveTemporary() {
    if (file_.IsOpen()) {
      MarkForDeletion(file_.Get());
      StopGuarding();
      file_.Close();
    } else if (!name_.empty()) {
      ::DeleteFileW(name_.c_str());
    }
    name_.clear();
  }

  void StopGuarding() {
    if (!guarded_) {
      return;
    }
    guarded_ = false;
    const TemporaryOutput* expected = &temporary_;
    if (!interrupted.compare_exchange_strong(expected, nullptr)) {
      // The console handler took the output and is removing it: the process is ending.
      ::Sleep(INFINITE);
    }
  }

  std::wstring target_;  // the name that the new deck takes
  Handle previous_;
  std::optional<BY_HANDLE_FILE_INFORMATION> previousInfo_;
  Handle file_;
  std::wstring name_;  // the temporary file's, until it is renamed or removed
  TemporaryOutput temporary_;
  bool guarded_ = false;
};

// The file that an open handle leads to, in its full form, for a name that is a link.
std::optional<std::wstring> FinalName(HANDLE file) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()), 0);
    if (length == 0) {
      return std::nullopt;
    }
    if (length < name.size()) {
      name.resize(length);
      return name;
    }
    name.resize(length + 1);
  }
}

// A temporary name's ending, as ".k3x9qa.tmp".
std::string TemporarySuffix(std::uint64_t seed) {
  constexpr std::string_view Letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix = ".";
  for (int i = 0; i < 6; ++i) {
    suffix += Letters[seed % Letters.size()];
    seed /= Letters.size();
  }
  return suffix + ".tmp";
}

}  // namespace

bool Win32FileSystem::IsPresent(const std::string& path) {
  if (path.empty() || !IsValidName(path)) {
    return false;
  }
  // Attributes are looked up by name, never by pattern: * and ? are characters of the name, which
  // no file on Windows can hold.
  const std::optional<std::wstring> system = names_.SystemName(path);
  if (!system) {
    return false;
  }
  const std::wstring& name = *system;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (HoldsPattern(name) || !::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return false;
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return true;
  }
  // A link describes itself: what counts is the file it leads to, if any. Opening without access
  // rights follows it and never meets another program's sharing mode.
  Handle target(::CreateFileW(name.c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  return target.IsOpen() && ::GetFileInformationByHandle(target.Get(), &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool Win32FileSystem::MayNameAFile(std::string_view name) {
  // The name alone: a path that holds it may begin with the deck's bytes, where a '?' stands for a
  // character of the deck's real name.
  const std::optional<std::wstring> spelled = NameFromAnsi(name);
  return spelled && !HoldsPattern(*spelled);
}

OpenOutcome Win32FileSystem::OpenInput(const std::string& path, std::unique_ptr<InputFile>& file) {
  const std::optional<std::wstring> name =
      IsValidName(path) ? names_.SystemName(path) : std::nullopt;
  if (!name) {
    return OpenOutcome::CannotOpen;
  }
  BY_HANDLE_FILE_INFORMATION info;
  Handle input = OpenDiskFile(*name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, info);
  if (!input.IsOpen()) {
    return ::GetLastError() == ERROR_TOO_MANY_OPEN_FILES ? OpenOutcome::TooManyOpen
                                                         : OpenOutcome::CannotOpen;
  }
  file = std::make_unique<Win32InputFile>(std::move(input), info);
  return OpenOutcome::Opened;
}

std::unique_ptr<OutputFile> Win32FileSystem::OpenOutput(const std::string& path,
                                                        const std::vector<FileIdentity>& keptOpen,
                                                        bool& tooManyOpen) {
  tooManyOpen = false;
  const std::optional<std::wstring> system =
      IsValidName(path) ? names_.SystemName(path) : std::nullopt;
  if (!system) {
    return nullptr;
  }
  const std::wstring& name = *system;
  BY_HANDLE_FILE_INFORMATION info;
  if (!keptOpen.empty()) {
    // A file this run keeps open would refuse the sharing mode below to the run itself: it is
    // only looked at, and the caller refuses it as one of its inputs, with that reason.
    Handle probe =
        OpenDiskFile(name, FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, info);
    if (probe.IsOpen() &&
        std::find(keptOpen.begin(), keptOpen.end(), IdentityOf(info)) != keptOpen.end()) {
      return std::make_unique<Win32OutputFile>(name, Handle(), info);
    }
  }
  // The file there now, opened for writing (never written) and shared with nobody until the
  // commit, so that one that is read-only or open in another program fails now, as it always did.
  Handle previous = OpenDiskFile(name, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, info);
  std::optional<BY_HANDLE_FILE_INFORMATION> previousInfo;
  std::wstring target = name;
  std::string temporaryBase = path;
  if (previous.IsOpen()) {
    previousInfo = info;
    // A name that is a link leads to the file to replace: the link stays, and the temporary file
    // goes beside its target.
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      if (std::optional<std::wstring> final = FinalName(previous.Get())) {
        target = std::move(*final);
        temporaryBase.clear();
      }
    }
  } else {
    const DWORD error = ::GetLastError();
    if (error == ERROR_TOO_MANY_OPEN_FILES) {
      tooManyOpen = true;
      return nullptr;
    }
    if (error != ERROR_FILE_NOT_FOUND ||
        ::GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES) {
      return nullptr;
    }
  }
  auto out = std::make_unique<Win32OutputFile>(target, std::move(previous), previousInfo);
  // The ending is ASCII, so a name that the system could spell spells with it too.
  const auto nameFor = [&](std::uint64_t seed) {
    const std::string suffix = TemporarySuffix(seed);
    std::optional<std::wstring> spelled;
    if (!temporaryBase.empty()) {
      spelled = names_.SystemName(temporaryBase + suffix);
    }
    return spelled ? *spelled : target + FromAnsi(suffix);
  };
  if (!out->Create(nameFor, tooManyOpen)) {
    return nullptr;
  }
  return out;
}

}  // namespace bulkjoin::win32

namespace bulkjoin {

// Console events are handled on threads that the system starts for them, never on this one.
std::thread StartHelperThread(std::function<void()> work) {
  return std::thread(std::move(work));
}

// Large pages need a privilege that users rarely have: the heap it is.
std::shared_ptr<char[]> LargeBuffer(std::size_t size, BufferUse /*use*/) {
  return std::shared_ptr<char[]>(new char[size]);
}

}  // namespace bulkjoin
