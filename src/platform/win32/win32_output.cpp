// The output on Windows. The new deck is written whole into a temporary file beside its name,
// marked for deletion from its creation on, so that a run that ends before the commit, in whatever
// way, leaves nothing. It replaces the previous deck by a rename only where it keeps everything
// that deck had; otherwise, or where the system refuses the rename, its bytes are written over the
// previous deck, which keeps its owner, access list, links and streams as they are.
#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32/handle.h"
#include "platform/win32/win32_parts.h"

namespace bulkjoin::win32 {

namespace {

// An indexer, a virus scanner or a sync client holds a file for a moment: the output is opened
// again for this long before it counts as held.
constexpr int HeldTries = 40;
constexpr DWORD HeldPause = 50;  // milliseconds; two seconds in all

// The longest name of a folder entry, in UTF-16 units.
constexpr std::size_t LongestEntryName = 255;

constexpr std::wstring_view TemporaryEnding = L".tmp";
constexpr std::wstring_view TemporaryLetters = L"abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t TemporaryRandomSize = 6;
// ".k3x9qa.tmp"
constexpr std::size_t TemporarySuffixSize = 1 + TemporaryRandomSize + TemporaryEnding.size();

// The attributes that the new deck takes from the previous one, besides the archive attribute
// that every changed file gets; and those that must come out the same for a rename to lose nothing.
constexpr DWORD KeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr DWORD ComparedAttributes =
    KeptAttributes | FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED;

// Held by the run while the output changes hands: while the temporary file is unmarked for its
// rename, and while a deck is written over in place. A console event's handler takes it and never
// gives it back, so the system's default handling ends the process only outside those moments:
// with the temporary file marked, and the deck whole.
struct ChangeLock {
  SRWLOCK Lock = SRWLOCK_INIT;
  void lock() { ::AcquireSRWLockExclusive(&Lock); }
  void unlock() { ::ReleaseSRWLockExclusive(&Lock); }
} changing;

BOOL WINAPI EndOutsideAChange(DWORD /*event*/) {
  changing.lock();
  return FALSE;
}

// Marked, the file goes when its last handle closes, which the end of the process does too.
bool MarkForDeletion(HANDLE file, bool marked) {
  FILE_DISPOSITION_INFO dispose{static_cast<BOOLEAN>(marked)};
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose) != FALSE;
}

bool SetSize(HANDLE file, std::int64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  return ::SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != FALSE;
}

// True when the file has a named stream (a download's zone mark, another program's notes), which
// a new file would not have. A file system that keeps no streams says so by failing.
bool HasNamedStreams(HANDLE file) {
  alignas(FILE_STREAM_INFO) char buffer[4096];
  if (::GetFileInformationByHandleEx(file, FileStreamInfo, buffer, sizeof buffer) == FALSE) {
    return ::GetLastError() == ERROR_MORE_DATA;
  }
  return reinterpret_cast<const FILE_STREAM_INFO*>(buffer)->NextEntryOffset != 0;
}

struct LocalDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalDeleter>;

// The entries of an access list, each as its own entry whether it was inherited or not.
std::vector<BYTE> Entries(PACL list) {
  std::vector<BYTE> bytes;
  for (DWORD index = 0; list != nullptr && index < list->AceCount; ++index) {
    void* ace = nullptr;
    if (::GetAce(list, index, &ace) == FALSE) {
      return {0};  // never a list's entries
    }
    const std::size_t at = bytes.size();
    const auto* start = static_cast<const BYTE*>(ace);
    bytes.insert(bytes.end(), start, start + static_cast<const ACE_HEADER*>(ace)->AceSize);
    bytes[at + offsetof(ACE_HEADER, AceFlags)] &= static_cast<BYTE>(~INHERITED_ACE);
  }
  return bytes;
}

// The previous deck's owner and access list, for the new deck.
class Security {
 public:
  // Empty when the file system keeps no security (FAT): the new file is then as any other there.
  static Security Of(HANDLE file) {
    PSECURITY_DESCRIPTOR described = nullptr;
    Security security;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (::GetSecurityInfo(file, SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &security.owner_,
                          nullptr, &security.dacl_, nullptr, &described) != ERROR_SUCCESS) {
      return Security();
    }
    security.memory_.reset(described);
    security.protected_ = ::GetSecurityDescriptorControl(described, &control, &revision) != FALSE &&
                          (control & SE_DACL_PROTECTED) != 0;
    security.known_ = true;
    return security;
  }

  // For CreateFileW: the previous access list as it stood, protected from the folder's entries
  // for now, so that the new file is never open wider than the previous one was. Null when
  // nothing is known. Without `withOwner`, the run's user owns the file.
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

  // Where the previous list was not protected from its folder, its own entries are set again and
  // the folder's inheritable ones inherited anew, so that the new deck follows its folder as the
  // previous one did.
  bool FollowFolder(HANDLE file) const {
    if (!known_ || protected_ || dacl_ == nullptr) {
      return true;
    }
    const auto* bytes = reinterpret_cast<const char*>(dacl_);
    std::vector<char> buffer(bytes, bytes + dacl_->AclSize);
    auto* own = reinterpret_cast<ACL*>(buffer.data());
    for (DWORD index = own->AceCount; index-- > 0;) {
      void* ace = nullptr;
      if (::GetAce(own, index, &ace) == FALSE ||
          ((static_cast<const ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE) != 0 &&
           ::DeleteAce(own, index) == FALSE)) {
        return false;
      }
    }
    return ::SetSecurityInfo(file, SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, own, nullptr) == ERROR_SUCCESS;
  }

  // True when the file's access list came out entry for entry as the previous one stood: the
  // folder gives what it gave before (Wine keeps no inherited entries and no protection, only a
  // file's mode).
  bool KeptBy(HANDLE file) const {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR described = nullptr;
    if (!known_) {
      return true;
    }
    if (::GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                          nullptr, &described) != ERROR_SUCCESS) {
      return false;
    }
    const LocalMemory memory(described);
    return (dacl == nullptr) == (dacl_ == nullptr) && Entries(dacl) == Entries(dacl_);
  }

 private:
  LocalMemory memory_;
  PSID owner_ = nullptr;
  PACL dacl_ = nullptr;
  bool protected_ = false;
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
// room for it, or where the system `refused` it whole (Wine's file systems count a name in bytes of
// UTF-8, which a character outside ASCII takes more than one of): then as long as the output's own
// name, whose start still says which deck it is for.
std::wstring FitInFolder(std::wstring name, bool refused) {
  const std::size_t start = LastPartStart(name);
  if (!refused && name.size() - start <= LongestEntryName) {
    return name;
  }
  const std::size_t stemEnd = name.size() - TemporarySuffixSize;
  std::size_t cut = stemEnd - std::min(TemporarySuffixSize, stemEnd - start);
  // Never half of a surrogate pair.
  if (cut > start && name[cut] >= 0xDC00 && name[cut] <= 0xDFFF) {
    --cut;
  }
  name.erase(cut, stemEnd - cut);
  return name;
}

// The file there now, opened for writing and shared with nobody until the commit, so that one that
// is read-only or open in another program fails now, as it always did; one held for a moment is
// waited for.
Handle OpenPrevious(const std::wstring& name, BY_HANDLE_FILE_INFORMATION& info) {
  for (int tries = 1;; ++tries) {
    Handle previous = OpenDiskFile(name, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, info);
    const DWORD error = ::GetLastError();
    if (previous.IsOpen() || tries == HeldTries ||
        (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION)) {
      ::SetLastError(error);
      return previous;
    }
    ::Sleep(HeldPause);
  }
}

class Win32OutputFile : public OutputFile {
 public:
  // `previous`: the file under the output's name, open and shared with nobody, if there is one.
  Win32OutputFile(std::wstring target, Handle previous,
                  std::optional<BY_HANDLE_FILE_INFORMATION> previousInfo)
      : target_(std::move(target)), previous_(std::move(previous)), previousInfo_(previousInfo) {}
  // Not through the virtual RollBack: a destructor's call never reaches an override anyway.
  ~Win32OutputFile() override { RemoveTemporary(); }
  Win32OutputFile(const Win32OutputFile&) = delete;
  Win32OutputFile& operator=(const Win32OutputFile&) = delete;

  // Creates the temporary file beside the output, marked for deletion, with the previous deck's
  // owner, access list and attributes, and decides from what came out whether a rename would lose
  // anything. False when it cannot be; `tooManyOpen` then tells whether handles ran out.
  bool Create(bool& tooManyOpen) {
    static const bool handled = ::SetConsoleCtrlHandler(EndOutsideAChange, TRUE) != FALSE;
    static_cast<void>(handled);
    Security security = previous_.IsOpen() ? Security::Of(previous_.Get()) : Security();
    // Another user's owner takes a privilege to set: then the previous deck is written over.
    bool withOwner = security.HasOwner();
    bool refused = false;
    std::uint64_t seed = ::GetCurrentProcessId() * 0x9E3779B97F4A7C15u ^ ::GetTickCount64();
    for (int tries = 0; tries < 100; ++tries, seed = seed * 6364136223846793005u + 1) {
      std::wstring name = FitInFolder(Extended(target_ + TemporarySuffix(seed)), refused);
      Handle file(::CreateFileW(name.c_str(),
                                GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC, 0,
                                security.Attributes(withOwner), CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
      const DWORD error = file.IsOpen() ? ERROR_SUCCESS : ::GetLastError();
      if (error == ERROR_FILE_EXISTS) {
        continue;
      }
      if (!refused && (error == ERROR_FILE_NOT_FOUND || error == ERROR_INVALID_NAME ||
                       error == ERROR_FILENAME_EXCED_RANGE)) {
        refused = true;
        continue;
      }
      if (withOwner && (error == ERROR_INVALID_OWNER || error == ERROR_PRIVILEGE_NOT_HELD)) {
        withOwner = false;
        inPlace_ = true;
        continue;
      }
      if (!file.IsOpen()) {
        tooManyOpen = error == ERROR_TOO_MANY_OPEN_FILES;
        return false;
      }
      // Where the file system cannot mark it, the file is removed by its name, which this run made.
      marked_ = MarkForDeletion(file.Get(), true);
      file_ = std::move(file);
      temporary_ = std::move(name);
      if (previousInfo_ && !inPlace_) {
        inPlace_ = !KeepsEverything(security);
      }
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

  // Nothing is flushed first: a whole deck on disk would cost as much as the merge (see the manual
  // on what a system crash can leave).
  bool Commit() override {
    if (!file_.IsOpen()) {
      return false;
    }
    if (!inPlace_ && Rename()) {
      return file_.Close();
    }
    if (!previous_.IsOpen() && previousInfo_) {
      // The rename was refused, and the previous deck let go for it: it is opened again.
      BY_HANDLE_FILE_INFORMATION info;
      previous_ = OpenPrevious(target_, info);
      if (previous_.IsOpen() && IdentityOf(info) != IdentityOf(*previousInfo_)) {
        previous_ = Handle();
      }
    }
    if (!previous_.IsOpen()) {
      refusal_ = NameRefusal::Held;
      RemoveTemporary();
      return false;
    }
    const bool written = WriteOver();
    RemoveTemporary();
    return written;
  }

  NameRefusal Refusal() const override { return refusal_; }

  void RollBack() override { RemoveTemporary(); }

 private:
  // Gives the new file the previous deck's attributes, and its access list the folder's entries
  // where the previous one took them; true when everything came out as the previous deck had it:
  // its access list and attributes, one link, no named stream, and a name that is no link.
  bool KeepsEverything(const Security& security) {
    const BY_HANDLE_FILE_INFORMATION& previous = *previousInfo_;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = (previous.dwFileAttributes & KeptAttributes) | FILE_ATTRIBUTE_ARCHIVE;
    BY_HANDLE_FILE_INFORMATION made;
    const DWORD name = ::GetFileAttributesW(target_.c_str());
    return name != INVALID_FILE_ATTRIBUTES && (name & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
           previous.nNumberOfLinks == 1 && !HasNamedStreams(previous_.Get()) &&
           ::SetFileInformationByHandle(file_.Get(), FileBasicInfo, &basic, sizeof basic) &&
           security.FollowFolder(file_.Get()) && security.KeptBy(file_.Get()) &&
           ::GetFileInformationByHandle(file_.Get(), &made) &&
           (made.dwFileAttributes & ComparedAttributes) ==
               (previous.dwFileAttributes & ComparedAttributes);
  }

  // Renames the temporary file over the target through its own handle, unmarked for the instant
  // of the rename. The previous deck is let go first: its handle would refuse the rename. False
  // when the system refused it: the file is marked again.
  bool Rename() {
    previous_.Close();
    const std::size_t nameBytes = target_.size() * sizeof(wchar_t);
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(rename->FileName, target_.data(), nameBytes);
    const std::lock_guard held(changing);
    if (marked_ && !MarkForDeletion(file_.Get(), false)) {
      return false;
    }
    if (::SetFileInformationByHandle(file_.Get(), FileRenameInfo, rename,
                                     static_cast<DWORD>(buffer.size())) != FALSE) {
      marked_ = false;
      temporary_.clear();
      return true;
    }
    marked_ = marked_ && MarkForDeletion(file_.Get(), true);
    return false;
  }

  // The whole new deck over the previous one, from the temporary file. The room is taken first,
  // so that a full disk fails before a byte changes; a console event waits until the deck is
  // whole. The deck gets the archive attribute, as any changed file does.
  bool WriteOver() {
    LARGE_INTEGER size{};
    LARGE_INTEGER previousSize{};
    LARGE_INTEGER start{};
    if (!::GetFileSizeEx(file_.Get(), &size) || !::GetFileSizeEx(previous_.Get(), &previousSize) ||
        !::SetFilePointerEx(file_.Get(), start, nullptr, FILE_BEGIN)) {
      return false;
    }
    constexpr std::int64_t BufferSize = std::int64_t{1} << 20;
    std::vector<char> buffer(static_cast<std::size_t>(BufferSize));
    const std::lock_guard held(changing);
    if (size.QuadPart > previousSize.QuadPart && !SetSize(previous_.Get(), size.QuadPart)) {
      return false;
    }
    for (std::int64_t left = size.QuadPart; left > 0;) {
      DWORD got = 0;
      const auto wanted = static_cast<DWORD>(std::min(left, BufferSize));
      if (!::ReadFile(file_.Get(), buffer.data(), wanted, &got, nullptr) || got == 0 ||
          WriteAll(previous_.Get(), buffer.data(), got) != 0) {
        return false;
      }
      left -= got;
    }
    FILE_BASIC_INFO basic{};
    basic.FileAttributes =
        (previousInfo_->dwFileAttributes & KeptAttributes) | FILE_ATTRIBUTE_ARCHIVE;
    ::SetFileInformationByHandle(previous_.Get(), FileBasicInfo, &basic, sizeof basic);
    return SetSize(previous_.Get(), size.QuadPart) && previous_.Close();
  }

  void RemoveTemporary() {
    if (!file_.IsOpen()) {
      return;
    }
    file_.Close();
    if (!marked_ && !temporary_.empty()) {
      ::DeleteFileW(temporary_.c_str());
    }
    temporary_.clear();
  }

  std::wstring target_;  // the name that the new deck takes
  Handle previous_;
  std::optional<BY_HANDLE_FILE_INFORMATION> previousInfo_;
  bool inPlace_ = false;    // the new deck is written over the previous one
  Handle file_;             // the temporary file, until it is renamed or removed
  std::wstring temporary_;  // its name, until it is renamed
  bool marked_ = false;     // for deletion
  NameRefusal refusal_ = NameRefusal::None;
};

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
  if (previous.IsOpen()) {
    previousInfo = info;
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
  auto out = std::make_unique<Win32OutputFile>(name, std::move(previous), previousInfo);
  if (!out->Create(tooManyOpen)) {
    return nullptr;
  }
  return out;
}

}  // namespace bulkjoin::win32
