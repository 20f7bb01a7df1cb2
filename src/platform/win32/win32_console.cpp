#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/win32/handle.h"
#include "platform/win32/win32_parts.h"

namespace bulkjoin::win32 {

namespace {

// Old consoles refuse large writes; console lines are short, so smaller pieces cost nothing.
constexpr std::size_t ConsoleChunk = 8 * 1024;

HANDLE StandardHandle(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

// Where a piece of at most `size` bytes of the text ends without cutting a character in two.
std::size_t PieceEnd(std::string_view text, std::size_t size) {
  if (size >= text.size()) {
    return text.size();
  }
  if (::GetACP() == CP_UTF8) {
    std::size_t end = size;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    return end > 0 ? end : size;
  }
  std::size_t end = 0;
  while (end < size) {
    const std::size_t length =
        ::IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(text[end])) != FALSE ? 2 : 1;
    if (end + length > size) {
      break;
    }
    end += length;
  }
  return end > 0 ? end : size;
}

}  // namespace

int Win32Console::QueryOutputKind(OutputKind& kind) {
  const HANDLE output = StandardHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr) {
    return OutputUnavailable;
  }
  DWORD mode = 0;
  switch (::GetFileType(output)) {
    case FILE_TYPE_CHAR:
      // The NUL device is a character device too, but no console: it takes blocks like a file.
      kind = ::GetConsoleMode(output, &mode) ? OutputKind::Console : OutputKind::FileOrPipe;
      return 0;
    case FILE_TYPE_DISK:
    case FILE_TYPE_PIPE:
      kind = OutputKind::FileOrPipe;
      return 0;
    default:
      return OutputUnavailable;
  }
}

int Win32Console::Write(std::string_view bytes) {
  const HANDLE output = StandardHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr) {
    return OutputUnavailable;
  }
  DWORD mode = 0;
  if (!::GetConsoleMode(output, &mode)) {
    return static_cast<int>(WriteAll(output, bytes.data(), bytes.size()));
  }
  // The console shows characters in its own code page, the OEM one, where the bytes are in the
  // ANSI one: written as UTF-16, they show as the user reads them. Only the outcome of a write
  // counts, never the number of characters it reports.
  while (!bytes.empty()) {
    const std::size_t end = PieceEnd(bytes, ConsoleChunk);
    const std::wstring text = FromAnsi(bytes.substr(0, end));
    bytes.remove_prefix(end);
    DWORD written = 0;
    if (!text.empty() &&
        !::WriteConsoleW(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
      return static_cast<int>(::GetLastError());
    }
  }
  return 0;
}

int Win32Console::WriteText(const std::vector<TextPiece>& text) {
  const HANDLE output = StandardHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr) {
    return OutputUnavailable;
  }
  DWORD mode = 0;
  if (!::GetConsoleMode(output, &mode)) {
    std::string bytes;
    for (const TextPiece& piece : text) {
      bytes += piece.Own ? OwnTextInAnsi(FromUtf8(piece.Text)) : piece.Text;
    }
    return static_cast<int>(WriteAll(output, bytes.data(), bytes.size()));
  }
  std::wstring characters;
  for (const TextPiece& piece : text) {
    characters += piece.Own ? FromUtf8(piece.Text) : FromAnsi(piece.Text);
  }
  std::wstring_view rest = characters;
  while (!rest.empty()) {
    std::size_t end = std::min(rest.size(), ConsoleChunk);
    // A surrogate pair stays whole.
    if (end < rest.size() && rest[end] >= 0xDC00 && rest[end] <= 0xDFFF) {
      --end;
    }
    DWORD written = 0;
    if (!::WriteConsoleW(output, rest.data(), static_cast<DWORD>(end), &written, nullptr)) {
      return static_cast<int>(::GetLastError());
    }
    rest.remove_prefix(end);
  }
  return 0;
}

int Win32Console::ReadByte(std::optional<unsigned char>& byte) {
  const HANDLE input = StandardHandle(STD_INPUT_HANDLE);
  if (input == nullptr) {
    return InputUnavailable;
  }
  char read = 0;
  DWORD got = 0;
  if (!::ReadFile(input, &read, 1, &got, nullptr)) {
    const DWORD error = ::GetLastError();
    // A writer that went away ends the input like the end of a file.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
      byte.reset();
      return 0;
    }
    return static_cast<int>(error);
  }
  if (got == 0) {
    byte.reset();
  } else {
    byte = static_cast<unsigned char>(read);
  }
  return 0;
}

}  // namespace bulkjoin::win32
