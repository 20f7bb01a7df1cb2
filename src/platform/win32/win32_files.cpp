#include <windows.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/win32/handle.h"
#include "platform/win32/win32_parts.h"

namespace bulkjoin::win32 {

bool IsValidName(const std::string& path) {
  return path.find('\0') == std::string::npos;
}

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

namespace {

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

PathKind Win32FileSystem::KindOf(const std::string& path) {
  if (IsPresent(path)) {
    return PathKind::File;
  }
  const std::optional<std::wstring> name =
      path.empty() || !IsValidName(path) ? std::nullopt : names_.SystemName(path);
  if (!name || HoldsPattern(*name)) {
    return PathKind::Missing;
  }
  // Not a file that can be read: a folder (or a link to one), else something that holds the name
  // all the same, such as a link that leads nowhere.
  const DWORD attributes = ::GetFileAttributesW(name->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return PathKind::Missing;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::Folder : PathKind::Other;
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
