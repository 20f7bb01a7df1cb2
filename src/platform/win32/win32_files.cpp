#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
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

// The identity, size and last write time; the handle's information has no change time.
FileState StateOf(const BY_HANDLE_FILE_INFORMATION& info) {
  const auto written =
      static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                info.ftLastWriteTime.dwLowDateTime);
  return {IdentityOf(info), SizeOf(info), written * 100, 0};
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

// The output being written, for the console handler that removes it when the run is interrupted.
struct PartialOutput {
  HANDLE File;
  bool Deletable;  // false when its name is a link: the file it leads to is someone else's
};
std::atomic<const PartialOutput*> interrupted{nullptr};
// Put in its place by the console handler that removes the output. The system runs each event's
// handler on a thread of its own, and its default handler ends the process: a second event must
// wait until the first has removed the output.
const PartialOutput taken{};

// The output is written from a second thread, which goes on while the console handler runs on a
// thread of its own: a write in flight after the handler emptied the file would leave its bytes
// there. So every write is made inside an OutputWrite, and the handler first stops new ones and
// waits for the one in flight. Each side sets its own flag before it looks at the other's.
std::atomic<bool> abandoned{false};
std::atomic<bool> writing{false};

class OutputWrite {
 public:
  OutputWrite() {
    writing.store(true);
    allowed_ = !abandoned.load();
  }
  ~OutputWrite() { writing.store(false); }
  OutputWrite(const OutputWrite&) = delete;
  OutputWrite& operator=(const OutputWrite&) = delete;
  // False once the run is interrupted: nothing more may reach the output.
  bool Allowed() const { return allowed_; }

 private:
  bool allowed_;
};

// Empties the output, so that no other name of it (a hard link, or the file a link leads to) keeps
// the partial deck, then marks it to be deleted when its last handle closes, which the process's
// end does. The file's position is left alone: the writing thread may still be writing.
void RemovePartial(const PartialOutput& output) {
  FILE_END_OF_FILE_INFO empty{};
  ::SetFileInformationByHandle(output.File, FileEndOfFileInfo, &empty, sizeof empty);
  if (output.Deletable) {
    FILE_DISPOSITION_INFO dispose{TRUE};
    ::SetFileInformationByHandle(output.File, FileDispositionInfo, &dispose, sizeof dispose);
  }
}

BOOL WINAPI RemovePartialOutput(DWORD /*event*/) {
  const PartialOutput* output = interrupted.load();
  while (output != nullptr && output != &taken &&
         !interrupted.compare_exchange_weak(output, &taken)) {
  }
  if (output == &taken) {
    ::Sleep(INFINITE);  // the handler that took the output ends the process
  }
  if (output != nullptr) {
    abandoned.store(true);
    while (writing.load()) {
      ::Sleep(1);
    }
    RemovePartial(*output);
  }
  // The system's own handling follows: the process ends as it would have without this handler.
  return FALSE;
}

class Win32OutputFile : public OutputFile {
 public:
  // `deletable`: opened with the right to delete, under a name that is no link. `created`: the
  // file did not exist before the run opened it.
  Win32OutputFile(Handle file, FileIdentity identity, bool deletable, bool created)
      : file_(std::move(file)),
        identity_(identity),
        partial_{file_.Get(), deletable},
        created_(created) {}
  ~Win32OutputFile() override {
    if (created_ && !accepted_ && partial_.Deletable) {
      // Refused: a file that the run created goes again, as its handle closes.
      FILE_DISPOSITION_INFO dispose{TRUE};
      ::SetFileInformationByHandle(file_.Get(), FileDispositionInfo, &dispose, sizeof dispose);
    }
    StopGuarding();
  }
  Win32OutputFile(const Win32OutputFile&) = delete;
  Win32OutputFile& operator=(const Win32OutputFile&) = delete;

  FileIdentity Identity() const override { return identity_; }
  bool Created() const override { return created_; }

  // Ctrl+C, Ctrl+Break and the console closing end the process in the system's handler; the one
  // added here first marks the partial output for deletion.
  bool Truncate() override {
    // Guarded first: an interruption right after the truncation must not leave an empty file.
    accepted_ = true;
    static const bool handled = ::SetConsoleCtrlHandler(RemovePartialOutput, TRUE) != FALSE;
    static_cast<void>(handled);
    interrupted.store(&partial_);
    guarded_ = true;
    if (!::SetFilePointerEx(file_.Get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(file_.Get())) {
      StopGuarding();
      return false;
    }
    return true;
  }

  bool Write(const char* data, std::size_t size) override {
    const OutputWrite write;
    return write.Allowed() && WriteAll(file_.Get(), data, size) == 0;
  }

  bool Close() override {
    StopGuarding();
    return file_.Close();
  }

  // Deleted through the handle, since the file is shared with nobody; removed before the guard
  // stops, so that an interruption meanwhile finds it guarded still.
  void Discard() override {
    if (file_.IsOpen()) {
      RemovePartial(partial_);
    }
    StopGuarding();
    file_.Close();
  }

 private:
  void StopGuarding() {
    if (!guarded_) {
      return;
    }
    guarded_ = false;
    const PartialOutput* expected = &partial_;
    if (!interrupted.compare_exchange_strong(expected, nullptr)) {
      // The console handler took the output and is removing it: the process is ending.
      ::Sleep(INFINITE);
    }
  }

  Handle file_;
  FileIdentity identity_;
  PartialOutput partial_;
  bool created_;
  bool accepted_ = false;  // Truncate was called: the file is the run's output
  bool guarded_ = false;
};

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
    return OpenOutcome::CannotOpen;
  }
  file = std::make_unique<Win32InputFile>(std::move(input), info);
  return OpenOutcome::Opened;
}

std::unique_ptr<OutputFile> Win32FileSystem::OpenOutput(const std::string& path,
                                                        const std::vector<FileIdentity>& keptOpen) {
  const std::optional<std::wstring> system =
      IsValidName(path) ? names_.SystemName(path) : std::nullopt;
  if (!system) {
    return nullptr;
  }
  const std::wstring& name = *system;
  BY_HANDLE_FILE_INFORMATION info;
  if (!keptOpen.empty()) {
    // A file this run keeps open would refuse the output's sharing mode to the run itself: it is
    // handed back unopened for writing, and the caller refuses it as one of its inputs, with that
    // reason.
    Handle probe =
        OpenDiskFile(name, FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, info);
    if (probe.IsOpen() &&
        std::find(keptOpen.begin(), keptOpen.end(), IdentityOf(info)) != keptOpen.end()) {
      return std::make_unique<Win32OutputFile>(std::move(probe), IdentityOf(info), false, false);
    }
  }
  // Shared with nobody, and not truncated here: the caller may still refuse the file once it
  // knows which one it is. The right to delete lets a failed run remove what it wrote; a file
  // whose permissions refuse it is still written. Created apart from opening an existing name, so
  // that the output knows whether it made the file.
  bool deletable = true;
  constexpr DWORD Access = GENERIC_READ | GENERIC_WRITE | DELETE;
  Handle file = OpenDiskFile(name, Access, 0, CREATE_NEW, info);
  const bool created = file.IsOpen();
  if (!created) {
    file = OpenDiskFile(name, Access, 0, OPEN_ALWAYS, info);
  }
  if (!file.IsOpen()) {
    deletable = false;
    file = OpenDiskFile(name, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS, info);
  }
  // A name that is a link leads to a file elsewhere, which a failed run empties but never deletes.
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  deletable = deletable && attributes != INVALID_FILE_ATTRIBUTES &&
              (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  if (!file.IsOpen()) {
    return nullptr;
  }
  return std::make_unique<Win32OutputFile>(std::move(file), IdentityOf(info), deletable, created);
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
