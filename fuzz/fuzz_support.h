// What the fuzz targets share: a check that stops the run with a message, and the line rules
// written the plain way, byte by byte, so that the core's faster code is held against them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "linefile/line_list.h"

namespace bulkjoin::fuzz {

using Lines = std::vector<std::string>;

// A broken property is a crash to libFuzzer, which keeps the input that broke it.
inline void Require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
  }
}

// The lines of a file's bytes: cut at the first NUL; CR LF, a lone CR and a lone LF each end one
// line; a break at the very end starts no further line.
inline Lines PlainSplit(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  Lines lines;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::string line;
    while (pos < bytes.size() && bytes[pos] != '\r' && bytes[pos] != '\n') {
      line += bytes[pos++];
    }
    lines.push_back(line);
    if (pos < bytes.size() && bytes[pos] == '\r') {
      ++pos;
      if (pos < bytes.size() && bytes[pos] == '\n') {
        ++pos;
      }
    } else if (pos < bytes.size()) {
      ++pos;  // a lone LF
    }
  }
  return lines;
}

// Every line followed by CR LF.
inline std::string PlainJoin(const Lines& lines) {
  std::string bytes;
  for (const std::string& line : lines) {
    bytes += line + "\r\n";
  }
  return bytes;
}

inline Lines Texts(const LineList& list) {
  Lines texts;
  for (const LineList::LineRef& line : list) {
    texts.emplace_back(line.Text);
  }
  return texts;
}

inline bool HoldsBreakOrNul(std::string_view line) {
  return line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace bulkjoin::fuzz
