#include "expand/expand_includes.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "expand/file_finder.h"
#include "expand/name_steps.h"
#include "linefile/line_file.h"

namespace bulkjoin {

namespace {

// Decks are written in 72-column lines, so a long name runs on, inside its quotes, over the lines
// that follow its statement. This many are looked at, at the most.
constexpr std::size_t MaxContinuationLines = 8;

// The lines after a statement that may carry its name on, up to the one that closes the quote.
struct Continuation {
  // Kept to be copied as ordinary lines when the name they give is no file. A held line's text is
  // gone once the iterator moves on, but appending it needs only where it lies in its file.
  std::vector<LineList::LineRef> Lines;
  std::vector<std::string> Texts;
  std::string Joined;  // the statement's text and the lines', each trimmed, one after the other
  bool Closed = false;
};

// Moves `line` past the lines it looks at. It stops before an include statement, which never goes
// on a name, and at a line too long to be held in memory whole: no name is that long.
Continuation ReadOn(std::string_view statement, LineList::Iterator& line,
                    const LineList::Iterator& end, const CodePage& code) {
  Continuation continuation;
  continuation.Joined = TrimBlanks(statement);
  while (!continuation.Closed && continuation.Lines.size() < MaxContinuationLines && line != end &&
         !IsIncludeStatement(line->Text)) {
    const bool whole = line->IsWhole();
    continuation.Lines.push_back(*line);
    continuation.Texts.emplace_back(line->Text);
    continuation.Joined += TrimBlanks(line->Text);
    continuation.Closed = whole && !LeavesQuoteOpen(continuation.Joined, code);
    ++line;
    if (!whole) {
      break;
    }
  }
  return continuation;
}

class Expander {
 public:
  Expander(std::string_view deckPath, const ExpandContext& context)
      : context_(context),
        deckDirectory_(DirectoryPart(deckPath, context.Paths, context.Code)),
        finder_(context.Files, context.Paths, context.Code) {}

  Expansion Run(const LineList& source) {
    LineList::Iterator line = source.begin();
    const LineList::Iterator end = source.end();
    while (line != end) {
      if (!IsIncludeStatement(line->Text)) {
        expansion_.OutputLines.AppendLine(*line);
        ++line;
        continue;
      }
      // A statement is the one line that must be in memory whole, however long: it is read once,
      // into its marker line.
      std::string marker(MarkerPrefix);
      LineList::AppendWholeText(*line, marker);
      ++line;
      const std::string_view statement = std::string_view(marker).substr(MarkerPrefix.size());
      const std::string name = ExtractIncludeName(statement, context_.Paths, context_.Code);
      const std::string path = PathOf(name);
      // A name that opens a quote and names no file may go on over the next lines. The look
      // costs nothing on a statement whose quotes close, however many there are.
      if (LeavesQuoteOpen(statement, context_.Code) && !FindFile(name, path)) {
        const Continuation continuation = ReadOn(statement, line, end, context_.Code);
        if (continuation.Closed && IncludeContinued(marker, continuation)) {
          continue;
        }
        expansion_.OutputLines.AppendMade(std::move(marker));
        context_.Say("INCLUDE " + name);
        Missing(path);
        for (const LineList::LineRef& ordinary : continuation.Lines) {
          expansion_.OutputLines.AppendLine(ordinary);
        }
        continue;
      }
      expansion_.OutputLines.AppendMade(std::move(marker));
      context_.Say("INCLUDE " + name);
      IncludeOrMissing(name, path);
    }
    return std::move(expansion_);
  }

 private:
  // Expands a statement whose name went on over `continuation`, when that name is a file's: every
  // line of the statement becomes a marker line, and the file's lines follow the last of them.
  bool IncludeContinued(std::string& marker, const Continuation& continuation) {
    const std::string name = ExtractIncludeName(continuation.Joined, context_.Paths, context_.Code);
    const std::optional<std::string> file = FindFile(name, PathOf(name));
    if (!file) {
      return false;
    }
    expansion_.OutputLines.AppendMade(std::move(marker));
    for (const std::string& text : continuation.Texts) {
      expansion_.OutputLines.AppendMade(std::string(MarkerPrefix) + text);
    }
    context_.Say("INCLUDE " + name);
    ReadFacts facts;
    Include(ReadLineFile(context_.Files, *file, facts, context_.Held), *file, facts);
    return true;
  }

  std::string PathOf(const std::string& name) const {
    return IsAbsoluteName(name, context_.Paths) ? name : std::string(deckDirectory_) + name;
  }

  // The file that an include's name finds, the long way. A name that no file's name can hold (on
  // Windows, one with a '?') is looked for nowhere.
  std::optional<std::string> FindFile(const std::string& name, const std::string& path) {
    if (!context_.Files.MayNameAFile(name)) {
      return std::nullopt;
    }
    return finder_.FindFile(path);
  }

  void IncludeOrMissing(const std::string& name, const std::string& path) {
    // Most includes name a file that is there, as written: it is simply opened. Any other goes the
    // long way, which tells a missing file, one in another letter case and one that cannot be
    // opened apart. The marker lines show the name as the deck wrote it; what is read is the file
    // found.
    ReadFacts facts;
    if (context_.Files.MayNameAFile(name)) {
      if (std::optional<LineList> included =
              ReadLineFileIfItOpens(context_.Files, path, facts, context_.Held)) {
        Include(*included, path, facts);
        return;
      }
    }
    const std::optional<std::string> file = FindFile(name, path);
    if (!file) {
      Missing(path);
      return;
    }
    Include(ReadLineFile(context_.Files, *file, facts, context_.Held), *file, facts);
  }

  void Include(const LineList& included, const std::string& file, const ReadFacts& facts) {
    expansion_.FilesRead.push_back(facts.Identity);
    if (facts.CutAtNul) {
      context_.Say(NulWarning(file));
      expansion_.ErrorSeen = true;
    }
    expansion_.OutputLines.AppendAll(included);
  }

  void Missing(const std::string& path) {
    expansion_.OutputLines.AppendMade(std::string(MarkerPrefix) + "Unable to find the file " +
                                      path);
    expansion_.ErrorSeen = true;
  }

  const ExpandContext& context_;
  const std::string_view deckDirectory_;
  FileFinder finder_;
  Expansion expansion_;
};

}  // namespace

std::string NulWarning(std::string_view path) {
  return "Warning : NUL byte in the file " + std::string(path) + ", the rest of it is ignored";
}

Expansion ExpandIncludes(const LineList& source, std::string_view deckPath,
                         const ExpandContext& context) {
  return Expander(deckPath, context).Run(source);
}

}  // namespace bulkjoin
