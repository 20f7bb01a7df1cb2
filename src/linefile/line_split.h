// Where lines end: CR LF, a lone CR and a lone LF each end one line. Text given here never holds a
// NUL byte; files are cut at their first one before they get this far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace bulkjoin {

// The position of the first CR or LF at or after `pos`, or text.size() when there is none.
inline std::size_t FindBreak(std::string_view text, std::size_t pos) {
  const char* begin = text.data() + pos;
  const char* end = text.data() + text.size();
  const void* lf = std::memchr(begin, '\n', static_cast<std::size_t>(end - begin));
  const char* stop = lf ? static_cast<const char*>(lf) : end;
  const void* cr = std::memchr(begin, '\r', static_cast<std::size_t>(stop - begin));
  return static_cast<std::size_t>((cr ? static_cast<const char*>(cr) : stop) - text.data());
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
