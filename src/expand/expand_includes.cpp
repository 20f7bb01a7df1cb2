#include "expand/expand_includes.h"

#include <optional>
#include <utility>

#include "expand/file_finder.h"
#include "expand/name_steps.h"
#include "linefile/line_file.h"

namespace bulkjoin {

std::string NulWarning(std::string_view path) {
  return "Warning : NUL byte in the file " + std::string(path) + ", the rest of it is ignored";
}

void ExpandIncludes(const LineList& source, MergeState& state, const ExpandContext& context) {
  const std::string_view deckDirectory =
      DirectoryPart(state.InputPath, context.Paths, context.Code);
  FileFinder finder(context.Files, context.Paths, context.Code);
  for (const LineList::LineRef& line : source) {
    if (!IsIncludeStatement(line.Text, context.Code)) {
      state.OutputLines.AppendLine(line);
      continue;
    }
    // A statement is the one line that must be in memory whole, however long: it is read once,
    // into its marker line.
    std::string marker(MarkerPrefix);
    LineList::AppendWholeText(line, marker);
    const std::string name = ExtractIncludeName(
        std::string_view(marker).substr(MarkerPrefix.size()), context.Paths, context.Code);
    state.OutputLines.AppendMade(std::move(marker));
    context.Say("INCLUDE " + name);

    const std::string path =
        IsAbsoluteName(name, context.Paths) ? name : std::string(deckDirectory) + name;
    // The marker lines show the name as the deck wrote it; what is read is the file found.
    const std::optional<std::string> found = finder.FindFile(path);
    if (!found) {
      state.OutputLines.AppendMade(std::string(MarkerPrefix) + "Unable to find the file " + path);
      state.ErrorSeen = true;
      continue;
    }
    ReadFacts facts;
    const LineList included = ReadLineFile(context.Files, *found, facts, context.Held);
    state.FilesRead.push_back(facts.Identity);
    if (facts.CutAtNul) {
      context.Say(NulWarning(*found));
      state.ErrorSeen = true;
    }
    state.OutputLines.AppendAll(included);
  }
}

}  // namespace bulkjoin
