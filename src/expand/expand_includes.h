// The expansion pass: the deck's lines are copied to the output, and each of its include
// statements is kept as a marker line followed by the lines of the file it names. One level deep:
// include statements inside included files are copied, and keep their meaning in the merged deck,
// which is read from the deck's folder: one that names a file beside the included file by its
// name alone, in another folder than the deck's, is written again with the folder in front.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linefile/held_text.h"
#include "linefile/line_list.h"
#include "platform/platform.h"

namespace bulkjoin {

inline constexpr std::string_view MarkerPrefix = "$BJ$";
// Begins each line of a statement of an included file that is written again: the statement as the
// file wrote it, kept as a comment before the one that takes its place.
inline constexpr std::string_view NestedMarker = "$BJN$";

struct ExpandContext {
  FileSystem& Files;
  HeldInputs& Held;  // where large included files are held until the output is written
  const PathStyle& Paths;
  const CodePage& Code;
  // Writes one console line ("INCLUDE name", the NUL warning) as soon as it is known, so that it
  // reaches the console before a failure of a later file is reported.
  std::function<void(std::string_view)> Say;
  // The folder that a logical symbol of include names stands for (Host::EnvironmentValue).
  std::function<std::optional<std::string>(std::string_view)> EnvironmentValue;
};

// What one pass found.
struct Expansion {
  LineList OutputLines;
  // A problem of the merge itself (an included file missing or cut at a NUL byte): reported by the
  // final status line, not as a failure.
  bool ErrorSeen = false;
  // Every included file read, so that the output can never replace one of them.
  std::vector<FileIdentity> FilesRead;
};

// The console line that reports a file cut at its first NUL byte.
std::string NulWarning(std::string_view path);

// `deckPath` is the deck's path as the user gave it: relative include names start from its folder.
Expansion ExpandIncludes(const LineList& source, std::string_view deckPath,
                         const ExpandContext& context);

}  // namespace bulkjoin
