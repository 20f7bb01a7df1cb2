// The pieces of the Win32 host, each in its own source file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/handle.h"

namespace bulkjoin::win32 {

// Text in the ANSI code page as UTF-16, for the user to read: a byte that is no text in the code
// page shows as the system's replacement character.
std::wstring FromAnsi(std::string_view bytes);
// A name's bytes as the UTF-16 name they spell; nullopt when they are no text in the code page
// (an invalid double-byte pair, an invalid UTF-8 sequence): then they name no file.
std::optional<std::wstring> NameFromAnsi(std::string_view bytes);
// The system knows names in UTF-16; above the seam they are bytes in the ANSI code page, which a
// name may hold characters beyond. '?' stands for each character that the code page lacks;
// `exact` tells whether the bytes lead back to `name`.
std::string ToAnsi(std::wstring_view name, bool& exact);

// The program's own words, in UTF-8 here, as UTF-16 and back.
std::wstring FromUtf8(std::string_view text);
std::string ToUtf8(std::wstring_view text);
// The program's own words for a file or a pipe, in the ANSI code page: each character as the code
// page spells it, else as its plain letter (e for \u00E9), else as '?'. Never a byte of another
// code page.
std::string OwnTextInAnsi(std::wstring_view text);

// A name with a NUL byte cannot reach the system whole: it names no file at all.
bool IsValidName(const std::string& path);
// Opens a file on a disk, never a device (CON would wait for the keyboard) and never a folder.
Handle OpenDiskFile(const std::wstring& name, DWORD access, DWORD sharing, DWORD disposition,
                    BY_HANDLE_FILE_INFORMATION& info);
FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info);

// A name of MAX_PATH characters or more reaches the file only through its \\?\ form, unless the
// system's long-path setting is on: the name in that form then, made from its full form, with its .
// and .. and its slashes resolved as the short form would have them. Any other name as it is.
std::wstring Extended(std::wstring name);
// True when the name holds * or ?, after a \\?\ prefix: no Windows file can.
bool HoldsPattern(std::wstring_view name);
// A \\?\ name read as the system reads the same name without the prefix: / as \, and . and ..
// by their spelling. The system takes the \\?\ form as it stands, where no folder is named . or
// .., so that includes behind a deck named in that form are found as behind the same deck
// without it. Any other name is left as it is.
std::wstring WithoutDotsInVerbatim(std::wstring name);

// The names the system is handed for the program's byte paths. The deck's own name may hold
// characters that its bytes cannot: once remembered, its bytes and the paths that the run builds
// on them (the output, the deck's bytes with a suffix; an include, the bytes of its directory part
// and a name) lead to the real file and its real folder, never to a look-alike. An include's name
// that holds '?' never gets here (Win32FileSystem::MayNameAFile), so no '?' of a name can take the
// place of a character of the deck's.
class RealNames {
 public:
  // Remembers the deck of the merge that starts, in place of any before it.
  void RememberDeck(std::string bytes, std::wstring name);
  // The merge that starts reads a deck whose bytes lead back to its name.
  void ForgetDeck();
  // A folder that the run builds include paths on (a logical symbol's), remembered in the same way
  // where its bytes do not lead back to it. False, and nothing remembered, where its bytes spell
  // another folder or deck remembered before as far as they go (Sigma and Delta are both '?' in
  // code page 1252): then they cannot lead to it.
  bool RememberFolder(std::string bytes, std::wstring name);
  // Long names get their \\?\ form, so that they are reached whatever the long-path setting.
  // Nullopt for bytes that are no text in the code page: they name no file.
  std::optional<std::wstring> SystemName(std::string_view path) const;

 private:
  std::string deckBytes_;
  std::wstring deck_;
  std::string directoryBytes_;
  std::wstring directory_;
  std::vector<std::pair<std::string, std::wstring>> folders_;
};

class Win32FileSystem : public FileSystem {
 public:
  explicit Win32FileSystem(const RealNames& names) : names_(names) {}

  bool IsPresent(const std::string& path) override;
  // No name that holds * or ?, outside a \\?\ prefix, or bytes that are no text in the code page.
  bool MayNameAFile(std::string_view name) override;
  // Folders too, and what is neither a file nor a folder (a device), by name as IsPresent looks.
  PathKind KindOf(const std::string& path) override;
  OpenOutcome OpenInput(const std::string& path, std::unique_ptr<InputFile>& file) override;
  // Whether a file may stay open is left to the default: the handle limit is far away.
  // The output's own room: win32_output.cpp.
  std::unique_ptr<OutputFile> OpenOutput(const std::string& path, std::int64_t expectedSize,
                                         const std::vector<FileIdentity>& keptOpen,
                                         bool& tooManyOpen) override;

 private:
  const RealNames& names_;
};

// System codes are Windows error codes already: the console-failure table speaks them.
class Win32Console : public ConsoleStreams {
 public:
  int QueryOutputKind(OutputKind& kind) override;
  // To a console, the text is shown as the user reads it: its ANSI bytes as UTF-16 characters.
  // To a file or a pipe, the bytes go as they are.
  int Write(std::string_view bytes) override;
  // To a console, the program's own words as their characters; to a file or a pipe, in the ANSI
  // code page (OwnTextInAnsi).
  int WriteText(const std::vector<TextPiece>& text) override;
  int ReadByte(std::optional<unsigned char>& byte) override;
};

// The system's file-open dialog for one existing file; nullopt when it is cancelled or fails.
std::optional<std::wstring> ChooseInDialog();

}  // namespace bulkjoin::win32
