// The output on Windows, made beside its name and put in place at once: created beside with the
// previous deck's security, written, checked, then renamed over the name or rolled back. A console
// event removes the temporary file until the new deck holds the name.
#include <windows.h>

#include <aclapi.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/win32_parts.h"

namespace bulkjoin::win32 {

namespace {

// An indexer, a virus scanner or a sync client holds a file for a moment: opening the output and
// renaming over it are tried again for this long before the output counts as held.
constexpr int HeldTries = 40;
constexpr DWORD HeldPause = 50;  // milliseconds; two seconds in all

// The longest name of a folder entry, in UTF-16 units.
constexpr std::size_t LongestEntryName = 255;

constexpr std::wstring_view TemporaryEnding = L".tmp";
constexpr std::wstring_view TemporaryLetters = L"abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t TemporaryRandomSize = 6;
// ".k3x9qa.tmp"
constexpr std::size_t TemporarySuffixSize = 1 + TemporaryRandomSize + TemporaryEnding.size();

// The temporary output, for the console handler that removes it when the run is ended.
struct TemporaryOutput {
  HANDLE File;
};
std::atomic<const TemporaryOutput*> guarded{nullptr};
// Put in its place by the console handler that removes the output. The system runs each event's
// handler on a thread of its own, and its default handler ends the process: a second event must
// wait until the first has removed the output.
const TemporaryOutput taken{};
// Put in its place by the run while the output is renamed: a file marked for deletion just after
// it took the output's name would delete the new deck, so the handler waits for the rename.
const TemporaryOutput renaming{};

// Marks the temporary output to be deleted when its last handle closes, which the process's end
// does. Writes still on their way go to a file that no name leads to.
void MarkForDeletion(HANDLE file) {
  FILE_DISPOSITION_INFO dispose{TRUE};
  ::SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
}

BOOL WINAPI RemoveTemporaryOutput(DWORD /*event*/) {
  const TemporaryOutput* output = guarded.load();
  for (;;) {
    if (output == &renaming) {
      ::Sleep(1);
      output = guarded.load();
    } else if (output == nullptr || output == &taken ||
               guarded.compare_exchange_weak(output, &taken)) {
      break;
    }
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

// Errors of a file that another program has open for a moment. A rename over an open file is
// refused as access denied, whatever that program shares.
bool IsHeld(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}
bool IsHeldAtRename(DWORD error) {
  return IsHeld(error) || error == ERROR_ACCESS_DENIED;
}

// The attributes that the new deck takes from the previous one once it holds the name: a
// temporary file is never hidden or a system file, which Explorer would not show.
constexpr DWORD KeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                 FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                 FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

struct LocalDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalDeleter>;

// The previous deck's owner and DACL, to create the temporary file with, so that nobody reads the
// new deck who could not read the previous one. The DACL is protected: the folder's inheritable
// entries would widen it.
class Security {
 public:
  // Empty when the file system keeps no security (FAT): the new file is then as any other there.
  static Security Of(HANDLE file) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR described = nullptr;
    Security security;
    if (::GetSecurityInfo(file, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                          &dacl, nullptr, &described) != ERROR_SUCCESS) {
      return security;
    }
    security.memory_.reset(described);
    security.owner_ = owner;
    security.dacl_ = dacl;
    security.known_ = true;
    return security;
  }

  // For CreateFileW; null when nothing is known. Without `withOwner`, the run's user owns the file.
  SECURITY_ATTRIBUTES* Attributes(bool withOwner) {
    if (!known_ ||
        ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) == FALSE) {
      return nullptr;
    }
    ::SetSecurityDescriptorDacl(&descriptor_, TRUE, dacl_, FALSE);
    ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    if (withOwner && owner_ != nullptr) {
      ::SetSecurityDescriptorOwner(&descriptor_, owner_, FALSE);
    }
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    return &attributes_;
  }
  bool HasOwner() const { return known_ && owner_ != nullptr; }

 private:
  LocalMemory memory_;
  PSID owner_ = nullptr;
  PACL dacl_ = nullptr;
  bool known_ = false;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// A temporary name's random part and ending, as ".k3x9qa.tmp".
std::wstring TemporarySuffix(std::uint64_t seed) {
  std::wstring suffix = L".";
  for (std::size_t i = 0; i < TemporaryRandomSize; ++i) {
    suffix += TemporaryLetters[seed % TemporaryLetters.size()];
    seed /= TemporaryLetters.size();
  }
  return suffix + std::wstring(TemporaryEnding);
}

// Where the last part of a name starts.
std::size_t LastPartStart(std::wstring_view name) {
  const std::size_t separator = name.find_last_of(L"\\/:");
  return separator == std::wstring_view::npos ? 0 : separator + 1;
}

// The temporary name, its last part cut short before the suffix where the output's name leaves no
// room for it: the start of the output's name still says which deck it is for.
std::wstring FitInFolder(std::wstring name) {
  const std::size_t start = LastPartStart(name);
  const std::size_t length = name.size() - start;
  if (length <= LongestEntryName) {
    return name;
  }
  const std::size_t stemEnd = name.size() - TemporarySuffixSize;
  std::size_t cut = stemEnd - std::min(length - LongestEntryName, stemEnd - start);
  // Never half of a surrogate pair.
  if (cut > start && name[cut] >= 0xDC00 && name[cut] <= 0xDFFF) {
    --cut;
  }
  name.erase(cut, stemEnd - cut);
  return name;
}

bool IsTemporarySuffix(std::wstring_view suffix) {
  if (suffix.size() != TemporarySuffixSize || suffix[0] != L'.' ||
      !suffix.ends_with(TemporaryEnding)) {
    return false;
  }
  return std::all_of(
      suffix.begin() + 1, suffix.begin() + 1 + TemporaryRandomSize,
      [](wchar_t letter) { return TemporaryLetters.find(letter) != std::wstring_view::npos; });
}

// Removes the temporary files that killed runs left beside the output, `stem` and a suffix as
// this run's own: those that no process holds open, as every live run holds its own, shared with
// nobody. A file that cannot be had so is left alone.
void RemoveLeftovers(const std::wstring& stem) {
  const std::size_t start = LastPartStart(stem);
  const std::wstring folder = stem.substr(0, start);
  const std::wstring_view stemName = std::wstring_view(stem).substr(start);
  const std::wstring pattern = stem + L".*" + std::wstring(TemporaryEnding);
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    return;
  }
  do {
    const std::wstring_view name = found.cFileName;
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0 ||
        name.size() != stemName.size() + TemporarySuffixSize ||
        ::CompareStringOrdinal(name.data(), static_cast<int>(stemName.size()), stemName.data(),
                               static_cast<int>(stemName.size()), TRUE) != CSTR_EQUAL ||
        !IsTemporarySuffix(name.substr(stemName.size()))) {
      continue;
    }
    const std::wstring path = folder + std::wstring(name);
    // Closing it deletes it.
    Handle(::CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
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
  // security, which it holds from its first byte on. False when it cannot be; `tooManyOpen` then
  // tells whether handles ran out.
  template <typename NameFor>
  bool Create(NameFor nameFor, bool& tooManyOpen) {
    Security security = previous_.IsOpen() ? Security::Of(previous_.Get()) : Security();
    // Another user's owner takes a privilege to set: then the run's user owns the new deck.
    bool withOwner = security.HasOwner();
    std::uint64_t seed = ::GetCurrentProcessId() * 0x9E3779B97F4A7C15u ^ ::GetTickCount64();
    for (int tries = 0; tries < 100; ++tries, seed = seed * 6364136223846793005u + 1) {
      const std::wstring name = nameFor(seed);
      if (tries == 0) {
        RemoveLeftovers(name.substr(0, name.size() - TemporarySuffixSize));
      }
      Handle file(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                security.Attributes(withOwner), CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
      const DWORD error = file.IsOpen() ? ERROR_SUCCESS : ::GetLastError();
      if (error == ERROR_FILE_EXISTS) {
        continue;
      }
      if (withOwner && (error == ERROR_INVALID_OWNER || error == ERROR_PRIVILEGE_NOT_HELD)) {
        withOwner = false;
        continue;
      }
      if (!file.IsOpen()) {
        tooManyOpen = error == ERROR_TOO_MANY_OPEN_FILES;
        return false;
      }
      static const bool handled = ::SetConsoleCtrlHandler(RemoveTemporaryOutput, TRUE) != FALSE;
      static_cast<void>(handled);
      file_ = std::move(file);
      temporary_.File = file_.Get();
      guarded.store(&temporary_);
      guarded_ = true;
      KeepCompression();
      return true;
    }
    return false;
  }

  std::optional<FileIdentity> Previous() const override {
    return previousInfo_ ? std::optional(IdentityOf(*previousInfo_)) : std::nullopt;
  }

  bool Write(const char* data, std::size_t size) override {
    return file_.IsOpen() && WriteAll(file_.Get(), data, size) == 0;
  }

  // The previous file is let go just before the rename, which its handle would refuse. The
  // temporary file is renamed through its own handle, which it keeps open until it holds the
  // output's name, so that neither another run nor a console event in between can take it.
  // Nothing is flushed first: a whole deck on disk would cost as much as the merge (see the
  // manual on what a system crash can leave).
  bool Commit() override {
    if (!file_.IsOpen()) {
      return false;
    }
    previous_ = Handle();
    for (int tries = 1;; ++tries) {
      if (Rename()) {
        break;
      }
      const DWORD error = ::GetLastError();
      if (tries == HeldTries || !IsHeldAtRename(error)) {
        refusal_ = NameRefusal::Held;
        RemoveTemporary();
        return false;
      }
      ::Sleep(HeldPause);
    }
    if (previousInfo_ && (previousInfo_->dwFileAttributes & KeptAttributes) != 0) {
      FILE_BASIC_INFO basic{};
      basic.FileAttributes = previousInfo_->dwFileAttributes & KeptAttributes;
      ::SetFileInformationByHandle(file_.Get(), FileBasicInfo, &basic, sizeof basic);
    }
    return file_.Close();
  }

  NameRefusal Refusal() const override { return refusal_; }

  void RollBack() override { RemoveTemporary(); }

 private:
  // Renames the temporary file over the target, with the console guard held back meanwhile: it
  // stays off once the rename is done. False, with the system's error, when it failed.
  bool Rename() {
    const TemporaryOutput* expected = &temporary_;
    if (!guarded.compare_exchange_strong(expected, &renaming)) {
      // The console handler took the output and is removing it: the process is ending.
      ::Sleep(INFINITE);
    }
    const std::size_t nameBytes = target_.size() * sizeof(wchar_t);
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(rename->FileName, target_.data(), nameBytes);
    const bool renamed = ::SetFileInformationByHandle(file_.Get(), FileRenameInfo, rename,
                                                      static_cast<DWORD>(buffer.size())) != FALSE;
    const DWORD error = ::GetLastError();
    guarded.store(renamed ? nullptr : &temporary_);
    guarded_ = !renamed;
    ::SetLastError(error);
    return renamed;
  }

  // A compressed deck stays compressed: NTFS compresses what is written once this is set. Where
  // the file system cannot, the deck is written as it is.
  void KeepCompression() {
    if (previousInfo_ && (previousInfo_->dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0) {
      USHORT format = COMPRESSION_FORMAT_DEFAULT;
      DWORD returned = 0;
      ::DeviceIoControl(file_.Get(), FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0,
                        &returned, nullptr);
    }
  }

  void RemoveTemporary() {
    if (file_.IsOpen()) {
      MarkForDeletion(file_.Get());
      StopGuarding();
      file_.Close();
    }
  }

  void StopGuarding() {
    if (!guarded_) {
      return;
    }
    guarded_ = false;
    const TemporaryOutput* expected = &temporary_;
    if (!guarded.compare_exchange_strong(expected, nullptr)) {
      // The console handler took the output and is removing it: the process is ending.
      ::Sleep(INFINITE);
    }
  }

  std::wstring target_;  // the name that the new deck takes
  Handle previous_;
  std::optional<BY_HANDLE_FILE_INFORMATION> previousInfo_;
  Handle file_;  // the temporary file, until it is renamed or removed
  TemporaryOutput temporary_;
  bool guarded_ = false;
  NameRefusal refusal_ = NameRefusal::None;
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

// The file there now, opened for writing (never written) and shared with nobody until the commit,
// so that one that is read-only or open in another program fails now, as it always did; one held
// for a moment is waited for.
Handle OpenPrevious(const std::wstring& name, BY_HANDLE_FILE_INFORMATION& info) {
  for (int tries = 1;; ++tries) {
    Handle previous = OpenDiskFile(name, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, info);
    const DWORD error = ::GetLastError();
    if (previous.IsOpen() || tries == HeldTries || !IsHeld(error)) {
      ::SetLastError(error);
      return previous;
    }
    ::Sleep(HeldPause);
  }
}

}  // namespace

std::unique_ptr<OutputFile> Win32FileSystem::OpenOutput(const std::string& path, std::int64_t,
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
  Handle previous = OpenPrevious(name, info);
  std::optional<BY_HANDLE_FILE_INFORMATION> previousInfo;
  std::wstring target = name;
  std::string temporaryBase = path;
  if (previous.IsOpen()) {
    previousInfo = info;
    // A name that is a link leads to the file to replace: the link stays, and the temporary file
    // goes beside its target. A link whose target cannot be named is refused: replacing it by a
    // file would cut what it led to from its name.
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return nullptr;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      std::optional<std::wstring> final = FinalName(previous.Get());
      if (!final) {
        return nullptr;
      }
      target = std::move(*final);
      temporaryBase.clear();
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
  // The suffix is ASCII, so a name that the system could spell spells with it too.
  const auto nameFor = [&](std::uint64_t seed) {
    const std::wstring suffix = TemporarySuffix(seed);
    std::optional<std::wstring> spelled;
    if (!temporaryBase.empty()) {
      spelled = names_.SystemName(temporaryBase + ToUtf8(suffix));
    }
    return FitInFolder(spelled ? *spelled : target + suffix);
  };
  if (!out->Create(nameFor, tooManyOpen)) {
    return nullptr;
  }
  return out;
}

}  // namespace bulkjoin::win32
