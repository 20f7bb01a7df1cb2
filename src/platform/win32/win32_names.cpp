#include <windows.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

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

// Bytes in `codePage` as UTF-16; false, and nothing, when `flags` refuse them.
bool ToWide(UINT codePage, DWORD flags, std::string_view bytes, std::wstring& wide) {
  const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
  wide.assign(static_cast<std::size_t>(size), L'\0');
  if (size == 0) {
    return true;
  }
  const int length = ::MultiByteToWideChar(codePage, flags, bytes.data(), size, wide.data(), size);
  wide.resize(static_cast<std::size_t>(std::max(length, 0)));
  return length > 0;
}

// How many UTF-16 units the character at `pos` takes: two for a surrogate pair, else one.
std::size_t UnitsAt(std::wstring_view text, std::size_t pos) {
  const bool high = text[pos] >= 0xD800 && text[pos] <= 0xDBFF;
  return high && pos + 1 < text.size() && text[pos + 1] >= 0xDC00 && text[pos + 1] <= 0xDFFF ? 2
                                                                                             : 1;
}

bool IsSurrogate(wchar_t unit) {
  return unit >= 0xD800 && unit <= 0xDFFF;
}

// The character's bytes in the ANSI code page (not UTF-8), or nothing when the code page lacks it:
// never a look-alike from the system's "best fit" table.
std::string AnsiSpelling(std::wstring_view character) {
  char bytes[8];
  BOOL usedDefault = FALSE;
  const int length = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, character.data(),
                                           static_cast<int>(character.size()), bytes, sizeof bytes,
                                           nullptr, &usedDefault);
  if (length <= 0 || usedDefault) {
    return {};
  }
  return std::string(bytes, static_cast<std::size_t>(length));
}

}  // namespace

std::wstring Extended(std::wstring name) {
  if (name.starts_with(LocalPrefix)) {
    return WithoutDotsInVerbatim(std::move(name));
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

std::wstring FromAnsi(std::string_view bytes) {
  std::wstring wide;
  ToWide(CP_ACP, 0, bytes, wide);
  return wide;
}

std::optional<std::wstring> NameFromAnsi(std::string_view bytes) {
  std::wstring wide;
  if (!ToWide(CP_ACP, MB_ERR_INVALID_CHARS, bytes, wide)) {
    return std::nullopt;
  }
  return wide;
}

std::wstring FromUtf8(std::string_view text) {
  std::wstring wide;
  ToWide(CP_UTF8, 0, text, wide);
  return wide;
}

std::string ToUtf8(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX / 4));
  std::string bytes(static_cast<std::size_t>(size) * 3, '\0');
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, bytes.data(),
                                           static_cast<int>(bytes.size()), nullptr, nullptr);
  bytes.resize(static_cast<std::size_t>(std::max(length, 0)));
  return bytes;
}

std::string ToAnsi(std::wstring_view name, bool& exact) {
  exact = true;
  if (name.empty()) {
    return {};
  }
  // '?' for a character that the code page lacks, never a look-alike from the "best fit" table:
  // no file name holds a '?', so these bytes can never name another, existing file. UTF-8 lacks
  // only a lone half of a surrogate pair, which the system would make U+FFFD, a character that a
  // file's name may hold.
  const bool utf8 = ::GetACP() == CP_UTF8;
  std::wstring spelled(name);
  if (utf8) {
    for (std::size_t pos = 0; pos < spelled.size(); pos += UnitsAt(spelled, pos)) {
      if (IsSurrogate(spelled[pos]) && UnitsAt(spelled, pos) == 1) {
        spelled[pos] = L'?';
      }
    }
  }
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const char* const missing = utf8 ? nullptr : "?";
  const int size = static_cast<int>(std::min<std::size_t>(spelled.size(), INT_MAX / 4));
  std::string bytes(static_cast<std::size_t>(size) * 4, '\0');
  const int length = ::WideCharToMultiByte(CP_ACP, flags, spelled.data(), size, bytes.data(),
                                           static_cast<int>(bytes.size()), missing, nullptr);
  bytes.resize(static_cast<std::size_t>(std::max(length, 0)));
  exact = FromAnsi(bytes) == name;
  return bytes;
}

std::string OwnTextInAnsi(std::wstring_view text) {
  if (::GetACP() == CP_UTF8) {
    return ToUtf8(text);
  }
  std::string bytes;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::wstring_view character = text.substr(pos, UnitsAt(text, pos));
    pos += character.size();
    std::string spelled = AnsiSpelling(character);
    if (spelled.empty()) {
      // The plain letter: the first character of the canonical decomposition (e, then the
      // accent), where the code page has it.
      wchar_t parts[8];
      const int count = ::FoldStringW(MAP_COMPOSITE, character.data(),
                                      static_cast<int>(character.size()), parts, 8);
      if (count > 1 && parts[0] != character[0]) {
        spelled = AnsiSpelling(std::wstring_view(parts, 1));
      }
    }
    bytes += spelled.empty() ? std::string("?") : spelled;
  }
  return bytes;
}

std::wstring WithoutDotsInVerbatim(std::wstring name) {
  if (!name.starts_with(LocalPrefix)) {
    return name;
  }
  std::wstring rest = name.substr(LocalPrefix.size());
  std::replace(rest.begin(), rest.end(), L'/', L'\\');
  // The root stays as it is: the drive (C:\) or the volume, or for UNC\ the server and the share.
  const bool unc =
      rest.size() >= 4 && ::CompareStringOrdinal(rest.data(), 4, L"UNC\\", 4, TRUE) == CSTR_EQUAL;
  std::size_t rootEnd = 0;
  for (int part = unc ? 3 : 1; part > 0; --part) {
    rootEnd = rest.find(L'\\', rootEnd);
    if (rootEnd == std::wstring::npos) {
      return name;
    }
    ++rootEnd;
  }
  const std::wstring_view tail = std::wstring_view(rest).substr(rootEnd);
  std::vector<std::wstring_view> parts;
  for (std::size_t pos = 0; pos <= tail.size();) {
    const std::size_t end = std::min(tail.find(L'\\', pos), tail.size());
    const std::wstring_view part = tail.substr(pos, end - pos);
    if (part == L"..") {
      if (!parts.empty()) {
        parts.pop_back();  // the root's parent is the root
      }
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::wstring normal = std::wstring(LocalPrefix) + rest.substr(0, rootEnd);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    normal += parts[i];
    if (i + 1 < parts.size()) {
      normal += L'\\';
    }
  }
  // A final separator names a folder, as it did.
  if (!parts.empty() && tail.ends_with(L'\\')) {
    normal += L'\\';
  }
  return normal;
}

void RealNames::RememberDeck(std::string bytes, std::wstring name) {
  ForgetDeck();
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

void RealNames::ForgetDeck() {
  deckBytes_.clear();
  deck_.clear();
  directoryBytes_.clear();
  directory_.clear();
}

bool RealNames::RememberFolder(std::string bytes, std::wstring name) {
  // One name's bytes begin the other's, where a path built on either could start: their real names
  // must begin alike as far, or that path would have two real names.
  const auto beginsWith = [](std::wstring_view whole, std::wstring_view start) {
    return whole.size() >= start.size() &&
           ::CompareStringOrdinal(whole.data(), static_cast<int>(start.size()), start.data(),
                                  static_cast<int>(start.size()), TRUE) == CSTR_EQUAL;
  };
  const auto clashes = [&](const std::string& knownBytes, const std::wstring& known) {
    return !knownBytes.empty() && ((bytes.starts_with(knownBytes) && !beginsWith(name, known)) ||
                                   (knownBytes.starts_with(bytes) && !beginsWith(known, name)));
  };
  if (clashes(deckBytes_, deck_) || clashes(directoryBytes_, directory_) ||
      std::any_of(folders_.begin(), folders_.end(),
                  [&](const auto& folder) { return clashes(folder.first, folder.second); })) {
    return false;
  }
  folders_.emplace_back(std::move(bytes), std::move(name));
  return true;
}

std::optional<std::wstring> RealNames::SystemName(std::string_view path) const {
  std::wstring base;
  std::size_t baseBytes = 0;
  if (!deck_.empty()) {
    // The deck and its output, then the includes beside it.
    if (path.starts_with(deckBytes_)) {
      base = deck_;
      baseBytes = deckBytes_.size();
    } else if (!directory_.empty() && path.starts_with(directoryBytes_)) {
      base = directory_;
      baseBytes = directoryBytes_.size();
    }
  }
  // Then the includes in a symbol's folder. Their bytes hold a '?' where the folder's name has a
  // character that the code page lacks, and no include's own name holds one (MayNameAFile), so
  // only a path built on that folder starts with them.
  for (const auto& [bytes, name] : folders_) {
    if (baseBytes == 0 && path.starts_with(bytes)) {
      base = name;
      baseBytes = bytes.size();
    }
  }
  const std::optional<std::wstring> rest = NameFromAnsi(path.substr(baseBytes));
  if (!rest) {
    return std::nullopt;
  }
  return Extended(base + *rest);
}

bool HoldsPattern(std::wstring_view name) {
  if (name.starts_with(LocalPrefix)) {
    name.remove_prefix(LocalPrefix.size());
  }
  return name.find_first_of(L"*?") != std::wstring_view::npos;
}

}  // namespace bulkjoin::win32
