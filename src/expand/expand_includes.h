// The expansion pass: the deck's lines are copied to the output, and each of its include
// statements is kept as a marker line followed by the lines of the file it names. One level deep:
// include statements inside included files are copied as they stand.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "linefile/held_text.h"
#include "linefile/line_list.h"
#include "platform/platform.h"
#include "run/merge_state.h"

namespace bulkjoin {

inline constexpr std::string_view MarkerPrefix = "$BJ$";

struct ExpandContext {
  FileSystem& Files;
  HeldInputs& Held;  // where large included files are held until the output is written
  const PathStyle& Paths;
  const CodePage& Code;
  // Writes one console line.
  std::function<void(std::string_view)> Say;
};

// The console line that reports a file cut at its first NUL byte.
std::string NulWarning(std::string_view path);

void ExpandIncludes(const LineList& source, MergeState& state, const ExpandContext& context);

}  // namespace bulkjoin
