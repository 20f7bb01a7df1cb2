// Where lines end: CR LF, a lone CR and a lone LF each end one line. Text given here never holds a
// NUL byte; files are cut at their first one before they get this far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace bulkjoin {

// The position of the first CR or LF at or after `pos`, or text.size() when there is none. One
// pass that stops at either byte: eight bytes at a time, then byte by byte inside the word that
// holds a break.
inline std::size_t FindBreak(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t Ones = 0x0101010101010101;
  constexpr std::uint64_t Highs = 0x8080808080808080;
  const auto hasZeroByte = [](std::uint64_t word) { return ((word - Ones) & ~word & Highs) != 0; };
  const char* p = text.data() + pos;
  const char* end = text.data() + text.size();
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (hasZeroByte(word ^ (Ones * '\n')) || hasZeroByte(word ^ (Ones * '\r'))) {
      break;
    }
    p += 8;
  }
  while (p < end && *p != '\n' && *p != '\r') {
    ++p;
  }
  return static_cast<std::size_t>(p - text.data());
}

// Past the line break that starts at `pos`; CR LF counts as one break.
inline std::size_t SkipBreak(std::string_view text, std::size_t pos) {
  if (pos == text.size()) {
    return pos;
  }
  if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') {
    return pos + 2;
  }
  return pos + 1;
}

// The number of lines in `text`; a break at the very end starts no further line.
inline std::int64_t CountLines(std::string_view text) {
  std::int64_t lines = 0;
  for (std::size_t pos = 0; pos < text.size(); pos = SkipBreak(text, FindBreak(text, pos))) {
    ++lines;
  }
  return lines;
}

}  // namespace bulkjoin
