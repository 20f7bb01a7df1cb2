// What the fuzz targets share: a check that stops the run with a message, and the plain line rules
// that the core's faster code is held against.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "linefile/line_list.h"
#include "plain_lines.h"

namespace bulkjoin::fuzz {

using Lines = std::vector<std::string>;
using testing::PlainJoin;
using testing::PlainSplit;

// A broken property is a crash to libFuzzer, which keeps the input that broke it.
inline void Require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
  }
}

inline Lines Texts(const LineList& list) {
  Lines texts;
  for (const LineList::LineRef& line : list) {
    texts.push_back(LineList::WholeText(line));
  }
  return texts;
}

inline bool HoldsBreakOrNul(std::string_view line) {
  return line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace bulkjoin::fuzz
