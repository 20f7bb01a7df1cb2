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

Expansion ExpandIncludes(const LineList& source, std::string_view deckPath,
                         const ExpandContext& context) {
  Expansion expansion;
  const std::string_view deckDirectory = DirectoryPart(deckPath, context.Paths, context.Code);
  FileFinder finder(context.Files, context.Paths, context.Code);
  for (const LineList::LineRef& line : source) {
    if (!IsIncludeStatement(line.Text)) {
      expansion.OutputLines.AppendLine(line);
      continue;
    }
    // A statement is the one line that must be in memory whole, however long: it is read once,
    // into its marker line.
    std::string marker(MarkerPrefix);
    LineList::AppendWholeText(line, marker);
    const std::string name = ExtractIncludeName(
        std::string_view(marker).substr(MarkerPrefix.size()), context.Paths, context.Code);
    expansion.OutputLines.AppendMade(std::move(marker));
    context.Say("INCLUDE " + name);

    const std::string path =
        IsAbsoluteName(name, context.Paths) ? name : std::string(deckDirectory) + name;
    // Most includes name a file that is there, as written: it is simply opened. Any other goes the
    // long way, which tells a missing file, one in another letter case and one that cannot be
    // opened apart. The marker lines show the name as the deck wrote it; what is read is the file
    // found.
    ReadFacts facts;
    // A name that no file's name can hold (on Windows, one with a '?') is looked for nowhere.
    const bool mayExist = context.Files.MayNameAFile(name);
    std::optional<LineList> included;
    if (mayExist) {
      included = ReadLineFileIfItOpens(context.Files, path, facts, context.Held);
    }
    std::optional<std::string> file = path;
    if (!included) {
      file = mayExist ? finder.FindFile(path) : std::nullopt;
      if (!file) {
        expansion.OutputLines.AppendMade(std::string(MarkerPrefix) + "Unable to find the file " +
                                         path);
        expansion.ErrorSeen = true;
        continue;
      }
      included = ReadLineFile(context.Files, *file, facts, context.Held);
    }
    expansion.FilesRead.push_back(facts.Identity);
    if (facts.CutAtNul) {
      context.Say(NulWarning(*file));
      expansion.ErrorSeen = true;
    }
    expansion.OutputLines.AppendAll(*included);
  }
  return expansion;
}

}  // namespace bulkjoin
