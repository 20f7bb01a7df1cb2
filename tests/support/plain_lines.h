// The line rules written the plain way, byte by byte: the reference that faster code and whole
// runs are held against.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bulkjoin::testing {

// The lines of a file's bytes: cut at the first NUL; CR LF, a lone CR and a lone LF each end one
// line; a break at the very end starts no further line.
inline std::vector<std::string> PlainSplit(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", pos);
    lines.emplace_back(bytes.substr(pos, end - pos));
    if (end == std::string_view::npos) {
      break;
    }
    pos = end + (bytes.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return lines;
}

// Every line followed by CR LF.
inline std::string PlainJoin(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (const std::string& line : lines) {
    size += line.size() + 2;
  }
  std::string bytes;
  bytes.reserve(size);
  for (const std::string& line : lines) {
    bytes += line;
    bytes += "\r\n";
  }
  return bytes;
}

}  // namespace bulkjoin::testing
