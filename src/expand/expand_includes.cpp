#include "expand/expand_includes.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "expand/file_finder.h"
#include "expand/name_steps.h"
#include "linefile/line_file.h"

namespace bulkjoin {

namespace {

// Decks are written in 72-column lines, so a long name runs on, inside its quotes, over the lines
// that follow its statement. This many are looked at, at the most, comment lines among them.
constexpr std::size_t MaxContinuationLines = 8;

// A line looked at and handed back to the pass. Its text is kept: a held line's is gone once the
// iterator moves on, but appending it needs only where it lies in its file.
struct KeptLine {
  LineList::LineRef Ref;
  std::string Text;
};

// The deck's lines in their order: those handed back first, then the iterator's.
class DeckLines {
 public:
  DeckLines(LineList::Iterator& line, const LineList::Iterator& end) : line_(line), end_(end) {}
  bool AtEnd() const { return kept_.empty() && line_ == end_; }
  bool HoldsKept() const { return !kept_.empty(); }
  const LineList::LineRef& Current() const { return kept_.empty() ? *line_ : kept_.front().Ref; }
  void Next() {
    if (kept_.empty()) {
      ++line_;
    } else {
      kept_.pop_front();
    }
  }
  // `lines` come next, in their order.
  void HandBack(std::vector<KeptLine> lines) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      kept_.push_front(std::move(*line));
      kept_.front().Ref.Text = kept_.front().Text;  // a deque's elements stay where they are
    }
  }

 private:
  LineList::Iterator& line_;
  const LineList::Iterator& end_;
  std::deque<KeptLine> kept_;
};

// The lines after a statement that may carry its name on, up to the one that closes the quote.
struct Continuation {
  std::vector<KeptLine> Lines;
  std::string Joined;  // the statement's text and the lines', each trimmed, comments left out
  bool Closed = false;
};

// Where an include's name leads.
struct Located {
  std::string Shown;  // the name for the console: as written, or inside its symbol's folder
  std::string Path;   // where the file was looked for last, for the missing-file line
  std::optional<std::string> File;
};

class Expander {
 public:
  Expander(std::string_view deckPath, const ExpandContext& context)
      : context_(context),
        deckDirectory_(DirectoryPart(deckPath, context.Paths, context.Code)),
        finder_(context.Files, context.Paths, context.Code) {}

  Expansion Run(const LineList& source) {
    LineList::Iterator line = source.begin();
    const LineList::Iterator end = source.end();
    // The loop over ordinary lines stays as bare as it can: it is the run's cost on large decks.
    DeckLines lines(line, end);
    while (line != end) {
      if (!IsIncludeStatement(line->Text)) {
        expansion_.OutputLines.AppendLine(*line);
        ++line;
        continue;
      }
      // Lines that a statement looked at and left go through the pass again before the deck's
      // next ones: one may be a statement.
      do {
        if (IsIncludeStatement(lines.Current().Text)) {
          Statement(lines);
        } else {
          expansion_.OutputLines.AppendLine(lines.Current());
          lines.Next();
        }
      } while (lines.HoldsKept());
    }
    return std::move(expansion_);
  }

 private:
  void Statement(DeckLines& lines) {
    // A statement is the one line that must be in memory whole, however long: it is read once,
    // into its marker line.
    std::string marker(MarkerPrefix);
    LineList::AppendWholeText(lines.Current(), marker);
    lines.Next();
    const std::string_view statement = std::string_view(marker).substr(MarkerPrefix.size());
    const std::string name = ExtractIncludeName(statement, context_.Paths, context_.Code);
    // A name that opens a quote may go on over the next lines, as the solvers read it. The look
    // costs nothing on a statement whose quotes close, however many there are.
    if (LeavesQuoteOpen(statement, context_.Code)) {
      Continuation continuation = ReadOn(statement, lines);
      if (continuation.Closed && IncludeContinued(marker, continuation)) {
        return;
      }
      lines.HandBack(std::move(continuation.Lines));
      IncludeLocated(std::move(marker), Locate(name));
      return;
    }
    if (SplitSymbol(name)) {
      IncludeLocated(std::move(marker), Locate(name));
      return;
    }
    expansion_.OutputLines.AppendMade(std::move(marker));
    context_.Say("INCLUDE " + name);
    IncludeOrMissing(name, PathOf(name));
  }

  // Moves `lines` past the lines it looks at. It stops before an include statement that names a
  // file of its own, and at a line too long to be held in memory whole: no name is that long. A
  // statement that names none may be a folder called INCLUDE at the start of a line.
  Continuation ReadOn(std::string_view statement, DeckLines& lines) {
    Continuation continuation;
    continuation.Joined = TrimBlanks(statement);
    while (!continuation.Closed && continuation.Lines.size() < MaxContinuationLines &&
           !lines.AtEnd()) {
      const LineList::LineRef& line = lines.Current();
      const bool whole = line.IsWhole();
      if (IsIncludeStatement(line.Text) &&
          (!whole || Locate(ExtractIncludeName(line.Text, context_.Paths, context_.Code)).File)) {
        break;
      }
      continuation.Lines.push_back({line, std::string(line.Text)});
      if (!IsCommentLine(line.Text)) {
        continuation.Joined += TrimBlanks(line.Text);
        continuation.Closed = whole && !LeavesQuoteOpen(continuation.Joined, context_.Code);
      }
      lines.Next();
      if (!whole) {
        break;
      }
    }
    return continuation;
  }

  // Expands a statement whose name went on over `continuation`, when that name is a file's: every
  // line of the statement becomes a marker line, and the file's lines follow the last of them.
  bool IncludeContinued(std::string& marker, const Continuation& continuation) {
    const std::string name = ExtractIncludeName(continuation.Joined, context_.Paths, context_.Code);
    const Located located = Locate(name);
    if (!located.File) {
      return false;
    }
    expansion_.OutputLines.AppendMade(std::move(marker));
    for (const KeptLine& line : continuation.Lines) {
      expansion_.OutputLines.AppendMade(std::string(MarkerPrefix) + line.Text);
    }
    IncludeLocated(std::nullopt, located);
    return true;
  }

  std::string PathOf(const std::string& name) const {
    return IsAbsoluteName(name, context_.Paths) ? name : std::string(deckDirectory_) + name;
  }

  // The file that an include's name finds, the long way: as written, or else, for a name that
  // starts with a logical symbol, inside the folder that the symbol's variable holds. A name that
  // no file's name can hold (on Windows, one with a '?') is looked for nowhere.
  Located Locate(const std::string& name) {
    Located located{name, PathOf(name), std::nullopt};
    if (!context_.Files.MayNameAFile(name)) {
      return located;
    }
    located.File = finder_.FindFile(located.Path);
    const std::optional<SymbolName> symbol = located.File ? std::nullopt : SplitSymbol(name);
    if (!symbol) {
      return located;
    }
    const std::optional<std::string>& folder = FolderOf(symbol->Symbol);
    if (!folder) {
      return located;
    }
    located.Shown = InFolder(*folder, symbol->Rest, context_.Paths, context_.Code);
    located.Path = located.Shown;
    located.File = finder_.FindFile(located.Path);
    return located;
  }

  // Each symbol's folder is asked for once. An empty value names no folder, as an unset one.
  const std::optional<std::string>& FolderOf(std::string_view symbol) {
    const auto known = folders_.find(std::string(symbol));
    if (known != folders_.end()) {
      return known->second;
    }
    std::optional<std::string> folder = context_.EnvironmentValue(symbol);
    if (folder && folder->empty()) {
      folder.reset();
    }
    return folders_.emplace(std::string(symbol), std::move(folder)).first->second;
  }

  // Writes the statement's marker line (none when it is written already), says the name, and
  // reads the file or marks it missing.
  void IncludeLocated(std::optional<std::string> marker, const Located& located) {
    if (marker) {
      expansion_.OutputLines.AppendMade(std::move(*marker));
    }
    context_.Say("INCLUDE " + located.Shown);
    if (!located.File) {
      Missing(located.Path);
      return;
    }
    ReadFacts facts;
    Include(ReadLineFile(context_.Files, *located.File, facts, context_.Held), *located.File,
            facts);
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
    const std::optional<std::string> file =
        context_.Files.MayNameAFile(name) ? finder_.FindFile(path) : std::nullopt;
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
  std::unordered_map<std::string, std::optional<std::string>> folders_;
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
