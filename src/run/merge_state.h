// The state of one run, alive from start to exit.
#pragma once

#include <string>
#include <vector>

#include "linefile/line_list.h"
#include "platform/platform.h"

namespace bulkjoin {

struct MergeState {
  std::string InputPath;
  LineList OutputLines;
  // A problem of the merge itself (a missing deck or included file, a file cut at a NUL byte):
  // reported by the final status line, not as a failure.
  bool ErrorSeen = false;
  // Every file the run read, so that the output can never replace one of them.
  std::vector<FileIdentity> FilesRead;
};

}  // namespace bulkjoin
