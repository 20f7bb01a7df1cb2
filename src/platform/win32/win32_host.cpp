#include <windows.h>
// The dialog's declarations need windows.h first.
#include <commdlg.h>
#include <objbase.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/win32/handle.h"
#include "platform/win32/win32_parts.h"

namespace bulkjoin {

namespace win32 {

std::optional<std::wstring> ChooseInDialog() {
  // The Explorer-style dialog expects a single-threaded apartment on the calling thread.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // The wide dialog returns the file's real name, which the ANSI one would give as a look-alike
  // where the code page lacks a character. Its buffer is larger than the 260 bytes that a choice
  // may take: the length is checked by the caller, in bytes, since some dialogs (Wine's among
  // them) cut a long path short and report success instead of failing.
  std::wstring chosen(std::size_t{1} << 15, L'\0');
  OPENFILENAMEW dialog = {};
  dialog.lStructSize = sizeof dialog;
  dialog.lpstrFile = chosen.data();
  dialog.nMaxFile = static_cast<DWORD>(chosen.size());
  // OFN_EXPLORER: the Explorer-style dialog that users know; without it, Windows shows its old
  // dialog of the 1990s.
  dialog.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_ENABLESIZING | OFN_EXPLORER;
  const bool picked = ::GetOpenFileNameW(&dialog) != FALSE;
  if (SUCCEEDED(com)) {
    ::CoUninitialize();
  }
  chosen.resize(std::char_traits<wchar_t>::length(chosen.c_str()));
  if (!picked || chosen.empty()) {
    return std::nullopt;
  }
  return chosen;
}

namespace {

// Letter case in names is folded by the system under the user's default locale.
void UpperInLocale(char* text, std::size_t size) {
  while (size > 0) {
    const auto part = static_cast<DWORD>(size < MaxTransfer ? size : MaxTransfer);
    // The positions of both copies must agree: a piece the system would not fold byte for byte
    // (an invalid double-byte sequence) is folded for A-Z only.
    std::string folded(text, part);
    if (::CharUpperBuffA(folded.data(), part) == part) {
      std::copy(folded.begin(), folded.end(), text);
    } else {
      UpperAscii(text, part);
    }
    text += part;
    size -= part;
  }
}

std::wstring_view BaseName(std::wstring_view path) {
  const std::size_t slash = path.find_last_of(L"\\/:");
  return slash == std::wstring_view::npos ? path : path.substr(slash + 1);
}

class Win32Host : public Host {
 public:
  Win32Host() {
    // A drive without its disk must fail the open, not stop the run at a system message box.
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // The system's own UTF-16 text: its ANSI form has a look-alike for a character that the code
    // page lacks (l for \u0142), which could name another file.
    wideArguments_ = SplitCommandLine(::GetCommandLineW());
    for (std::size_t i = 0; i < wideArguments_.size(); ++i) {
      bool exact = false;
      arguments_.push_back(i == 0 ? DeckBytes(wideArguments_[i])
                                  : ToAnsi(wideArguments_[i], exact));
    }
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
      code_.LeadBytes[static_cast<std::size_t>(byte)] =
          ::IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(byte)) != FALSE;
    }
    code_.UpperCase = UpperInLocale;
    // The program's own name, in characters: the report shows it as the rest of its words.
    std::wstring module(MAX_PATH, L'\0');
    for (;;) {
      const DWORD length =
          ::GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
      if (length < module.size()) {
        module.resize(length);
        break;
      }
      module.resize(module.size() * 2);
    }
    moduleName_ = module.empty() ? "bulkjoin.exe" : ToUtf8(BaseName(module));
  }

  const std::vector<std::string>& Arguments() const override { return arguments_; }
  FileSystem& Files() override { return files_; }
  ConsoleStreams& Console() override { return console_; }
  const PathStyle& Paths() const override { return WindowsPaths; }
  const bulkjoin::CodePage& CodePage() const override { return code_; }
  std::optional<std::string> ChooseInputFile() override {
    const std::optional<std::wstring> chosen = ChooseInDialog();
    if (!chosen) {
      return std::nullopt;
    }
    std::string bytes = DeckBytes(*chosen);
    // The dialog's 260-byte buffer, in the bytes that the run holds the path in.
    if (bytes.size() > LongestChosenPath) {
      return std::nullopt;
    }
    return bytes;
  }
  TextPiece ModuleName() const override { return {moduleName_, true}; }

  std::uint32_t CodeOffset(const void* address) const override {
    if (address == nullptr) {
      return 0;
    }
    return static_cast<std::uint32_t>(
        reinterpret_cast<std::uintptr_t>(address) -
        reinterpret_cast<std::uintptr_t>(::GetModuleHandleA(nullptr)));
  }

  bool AnswersSlashQuestion() const override { return true; }

  void UseArgumentAsDeck(std::size_t index) override {
    if (index >= wideArguments_.size()) {
      return;
    }
    bool exact = false;
    std::string bytes = ToAnsi(wideArguments_[index], exact);
    if (exact) {
      names_.ForgetDeck();
    } else {
      names_.RememberDeck(std::move(bytes), wideArguments_[index]);
    }
  }

  std::optional<std::string> EnvironmentValue(std::string_view name) override {
    // The wide call: the ANSI one would give a look-alike for a character of the folder's name
    // that the code page lacks, which could lead to another folder. Windows matches the name in
    // any letter case.
    const std::wstring wideName = FromAnsi(name);
    std::wstring value(MAX_PATH, L'\0');
    for (;;) {
      const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                                     static_cast<DWORD>(value.size()));
      if (length == 0) {
        return std::nullopt;  // not set, or empty
      }
      if (length < value.size()) {
        value.resize(length);
        break;
      }
      value.resize(length);  // the size it needs, its NUL included
    }
    bool exact = false;
    std::string bytes = ToAnsi(value, exact);
    if (exact || names_.RememberFolder(bytes, value)) {
      return bytes;
    }
    // Its bytes spell the deck's folder, or another symbol's: the folder goes by its short name,
    // where the system gives it one that the code page spells. Else it names no folder that the run
    // could tell from the other, and its includes are missing.
    std::wstring shortName(::GetShortPathNameW(value.c_str(), nullptr, 0), L'\0');
    const DWORD length =
        ::GetShortPathNameW(value.c_str(), shortName.data(), static_cast<DWORD>(shortName.size()));
    shortName.resize(length < shortName.size() ? length : 0);
    bytes = ToAnsi(shortName, exact);
    return exact && !bytes.empty() ? std::optional(bytes) : std::nullopt;
  }

 private:
  // The deck's name in the run's bytes; where they do not lead back to it, the files remember it.
  std::string DeckBytes(const std::wstring& name) {
    bool exact = false;
    std::string bytes = ToAnsi(name, exact);
    if (!exact) {
      names_.RememberDeck(bytes, name);
    }
    return bytes;
  }

  std::vector<std::string> arguments_;
  std::vector<std::wstring> wideArguments_;
  RealNames names_;
  Win32FileSystem files_{names_};
  Win32Console console_;
  bulkjoin::CodePage code_;
  std::string moduleName_;  // UTF-8
};

}  // namespace

}  // namespace win32

std::unique_ptr<Host> OpenHost(int, char**) {
  // Windows hands over one command-line text; the C runtime's own split of it is not used.
  return std::make_unique<win32::Win32Host>();
}

}  // namespace bulkjoin
