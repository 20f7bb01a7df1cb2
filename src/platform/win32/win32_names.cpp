#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/win32/win32_parts.h"

namespace bulkjoin::win32 {

namespace {

constexpr std::wstring_view LocalPrefix = L"\\\\?\\";
constexpr std::wstring_view DevicePrefix = L"\\\\.\\";
constexpr std::wstring_view UncPrefix = L"\\\\?\\UNC\\";

// Where the directory part of a name ends: after its last separator or drive colon.
std::size_t DirectoryEnd(std::wstring_view name) {
  const std::size_t last = name.find_last_of(L"\\/:");
  return last == std::wstring_view::npos ? 0 : last + 1;
}

// A name of MAX_PATH characters or more reaches the file only through its \\?\ form, unless the
// system's long-path setting is on. That form is taken as it stands, so it is made from the full
// name, which has its . and .. and its slashes resolved as the short form would have them.
std::wstring Extended(std::wstring name) {
  if (name.starts_with(LocalPrefix)) {
    return name;
  }
  std::wstring full(name.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) {
      return name;
    }
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  if (full.size() < MAX_PATH || full.starts_with(LocalPrefix) || full.starts_with(DevicePrefix)) {
    return name;
  }
  if (full.size() > 2 && full[1] == L':' && full[2] == L'\\') {
    return std::wstring(LocalPrefix) + full;
  }
  if (full.starts_with(L"\\\\")) {
    return std::wstring(UncPrefix) + full.substr(2);
  }
  return name;
}

}  // namespace

std::wstring FromAnsi(std::string_view bytes) {
  if (bytes.empty()) {
    return {};
  }
  const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  const int length = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, wide.data(), size);
  wide.resize(static_cast<std::size_t>(std::max(length, 0)));
  return wide;
}

std::string ToAnsi(std::wstring_view name, bool& exact) {
  exact = true;
  if (name.empty()) {
    return {};
  }
  // '?' for a character that the code page lacks, never a look-alike from the "best fit" table:
  // no file name holds a '?', so these bytes can never name another, existing file.
  const bool utf8 = ::GetACP() == CP_UTF8;
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const char* const missing = utf8 ? nullptr : "?";
  const int size = static_cast<int>(std::min<std::size_t>(name.size(), INT_MAX / 4));
  std::string bytes(static_cast<std::size_t>(size) * 4, '\0');
  const int length = ::WideCharToMultiByte(CP_ACP, flags, name.data(), size, bytes.data(),
                                           static_cast<int>(bytes.size()), missing, nullptr);
  bytes.resize(static_cast<std::size_t>(std::max(length, 0)));
  exact = FromAnsi(bytes) == name;
  return bytes;
}

void RealNames::RememberDeck(std::string bytes, std::wstring name) {
  const std::size_t end = DirectoryEnd(name);
  bool exact = false;
  std::string directoryBytes = ToAnsi(std::wstring_view(name).substr(0, end), exact);
  deckBytes_ = std::move(bytes);
  deck_ = std::move(name);
  // The directory is spelled character for character as the whole name is: its bytes begin the
  // deck's. Were they not to, a path built on them would be looked for as written, and missed.
  if (deckBytes_.starts_with(directoryBytes)) {
    directoryBytes_ = std::move(directoryBytes);
    directory_ = deck_.substr(0, end);
  }
}

std::wstring RealNames::SystemName(std::string_view path) const {
  if (!deck_.empty()) {
    // The deck and its output, then the includes beside it.
    if (path.starts_with(deckBytes_)) {
      return Extended(deck_ + FromAnsi(path.substr(deckBytes_.size())));
    }
    if (!directory_.empty() && path.starts_with(directoryBytes_)) {
      return Extended(directory_ + FromAnsi(path.substr(directoryBytes_.size())));
    }
  }
  return Extended(FromAnsi(path));
}

bool HoldsPattern(std::wstring_view name) {
  if (name.starts_with(LocalPrefix)) {
    name.remove_prefix(LocalPrefix.size());
  }
  return name.find_first_of(L"*?") != std::wstring_view::npos;
}

}  // namespace bulkjoin::win32
