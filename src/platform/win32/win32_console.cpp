#include <windows.h>

#include <algorithm>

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
  // A console may count what it wrote in characters rather than bytes (older consoles do under
  // code page 65001), so its count is never used to resend a rest: only the outcome counts.
  for (std::size_t done = 0; done < bytes.size(); done += ConsoleChunk) {
    const std::size_t part = std::min(ConsoleChunk, bytes.size() - done);
    DWORD written = 0;
    if (!::WriteFile(output, bytes.data() + done, static_cast<DWORD>(part), &written, nullptr)) {
      return static_cast<int>(::GetLastError());
    }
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
