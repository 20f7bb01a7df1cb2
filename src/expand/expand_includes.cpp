#include "expand/expand_includes.h"

#include <cstddef>
#include <deque>
#include <memory>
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
      IncludeLocated(Locate(name), AppendMarker(std::move(marker)));
      return;
    }
    if (SplitSymbol(name)) {
      IncludeLocated(Locate(name), AppendMarker(std::move(marker)));
      return;
    }
    const std::string_view kept = AppendMarker(std::move(marker));
    context_.Say("INCLUDE " + name);
    IncludeOrMissing(name, PathOf(name), kept);
  }

  // Appends a statement's marker line, and returns the statement as the output keeps it.
  std::string_view AppendMarker(std::string marker) {
    return expansion_.OutputLines.AppendMade(std::move(marker)).substr(MarkerPrefix.size());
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
    IncludeLocated(located, continuation.Joined);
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

  // Says the name, and reads the file or marks it missing. `statement` is the deck's statement
  // that names it, its lines joined.
  void IncludeLocated(const Located& located, std::string_view statement) {
    context_.Say("INCLUDE " + located.Shown);
    if (!located.File) {
      Missing(located.Path);
      return;
    }
    ReadFacts facts;
    Include(
        ReadLineFile(context_.Files, *located.File, facts, context_.Held, SearchIn(*located.File)),
        *located.File, facts, statement);
  }

  void IncludeOrMissing(const std::string& name, const std::string& path,
                        std::string_view statement) {
    // Most includes name a file that is there, as written: it is simply opened. Any other goes the
    // long way, which tells a missing file, one in another letter case and one that cannot be
    // opened apart. The marker lines show the name as the deck wrote it; what is read is the file
    // found.
    ReadFacts facts;
    if (context_.Files.MayNameAFile(name)) {
      if (std::optional<LineList> included =
              ReadLineFileIfItOpens(context_.Files, path, facts, context_.Held, SearchIn(path))) {
        Include(*included, path, facts, statement);
        return;
      }
    }
    const std::optional<std::string> file =
        context_.Files.MayNameAFile(name) ? finder_.FindFile(path) : std::nullopt;
    if (!file) {
      Missing(path);
      return;
    }
    Include(ReadLineFile(context_.Files, *file, facts, context_.Held, SearchIn(*file)), *file,
            facts, statement);
  }

  // The statements of an included file are looked for, as its lines are counted, only where one
  // may need writing again: in a file of another folder than the deck's. Folders that differ only
  // in their spelling are told apart statement by statement (NameBeside).
  StatementSearch SearchIn(const std::string& file) const {
    if (!file.starts_with(deckDirectory_)) {
      return StatementSearch::On;
    }
    // A second byte that looks like a separator only makes the search happen.
    const PathStyle& paths = context_.Paths;
    const std::string_view rest = std::string_view(file).substr(deckDirectory_.size());
    const bool inDeckFolder = rest.find(paths.Separator) == std::string_view::npos &&
                              (!paths.ForeignSeparatorInPaths ||
                               rest.find(paths.ForeignSeparator) == std::string_view::npos) &&
                              (!paths.DriveColon || rest.find(':') == std::string_view::npos);
    return inDeckFolder ? StatementSearch::Off : StatementSearch::On;
  }

  void Include(const LineList& included, const std::string& file, const ReadFacts& facts,
               std::string_view statement) {
    expansion_.FilesRead.push_back(facts.Identity);
    if (facts.CutAtNul) {
      context_.Say(NulWarning(file));
      expansion_.ErrorSeen = true;
    }
    if (facts.Statements.empty()) {
      expansion_.OutputLines.AppendAll(included);
      return;
    }
    // The folder part of the name as the deck's statement wrote it, which the statements of the
    // file that name a file beside it get in front.
    const std::string written = WrittenIncludeName(statement, context_.Code);
    NestedStatements(included.Pieces().front(), file, facts.Statements,
                     WrittenFolderPart(written, context_.Paths, context_.Code));
  }

  // Copies the lines of an included file, each statement among them that names a file beside it by
  // its name alone written again so that it names that file from the deck's folder, where the
  // merged deck is read: the folder part of the deck's own statement, then the name. The
  // statement's own lines stay before it, as comments.
  void NestedStatements(const LineList::Piece& piece, const std::string& file,
                        const std::vector<LineStart>& statements, std::string_view folder) {
    const std::string_view fileFolder = DirectoryPart(file, context_.Paths, context_.Code);
    std::int64_t doneAt = 0;
    std::int64_t doneLines = 0;
    for (const LineStart& start : statements) {
      if (start.Offset < doneAt) {
        continue;  // a line of the name of the statement before
      }
      std::optional<Nested> nested = ReadNested(piece, start, fileFolder);
      if (!nested) {
        continue;
      }
      expansion_.OutputLines.AppendRange(piece, doneAt, start.Offset - doneAt,
                                         start.Line - doneLines);
      for (const std::string& line : nested->Lines) {
        expansion_.OutputLines.AppendMade(std::string(NestedMarker) + line);
      }
      for (std::string& line : IncludeStatementLines(
               nested->Keyword, std::string(folder) + nested->Name, context_.Code)) {
        expansion_.OutputLines.AppendMade(std::move(line));
      }
      doneAt = start.Offset + nested->RawSize;
      doneLines = start.Line + static_cast<std::int64_t>(nested->Lines.size());
    }
    expansion_.OutputLines.AppendRange(piece, doneAt, piece.Size() - doneAt,
                                       piece.Lines - doneLines);
  }

  // A statement of an included file that names a file beside it by its name alone.
  struct Nested {
    std::vector<std::string> Lines;  // its own, and those its name goes on over
    std::int64_t RawSize = 0;        // their bytes, breaks included
    std::string Keyword;
    std::string Name;
  };

  // The statement at `start` when it is to be written again. Its name is read as the deck's own
  // statements' are: over the lines after it when its quote stays open and the joined name is a
  // file's, else from its own line.
  std::optional<Nested> ReadNested(const LineList::Piece& piece, const LineStart& start,
                                   std::string_view fileFolder) {
    LineList rest;
    rest.AppendRange(piece, start.Offset, piece.Size() - start.Offset, piece.Lines - start.Line);
    LineList::Iterator line = rest.begin();
    const LineList::Iterator end = rest.end();
    Nested nested;
    nested.Lines.push_back(LineList::WholeText(*line));
    nested.RawSize = line->RawSize;
    const std::string& own = nested.Lines.front();
    if (!IsIncludeStatement(own)) {
      return std::nullopt;  // a line cut at the end of a stretch, that began as one
    }
    nested.Keyword = own.substr(0, KeywordSize);
    std::optional<std::string> name;
    if (LeavesQuoteOpen(own, context_.Code)) {
      std::string joined(TrimBlanks(own));
      std::vector<std::string> more;
      std::int64_t moreSize = 0;
      bool closed = false;
      for (++line; !closed && more.size() < MaxContinuationLines && !(line == end); ++line) {
        // A statement among them ends the name, whatever it names: such a name is left as it
        // stands rather than guessed at.
        if (IsIncludeStatement(line->Text) || !line->IsWhole()) {
          break;
        }
        more.emplace_back(line->Text);
        moreSize += line->RawSize;
        if (!IsCommentLine(line->Text)) {
          joined += TrimBlanks(line->Text);
          closed = !LeavesQuoteOpen(joined, context_.Code);
        }
      }
      if (closed) {
        name = NameBeside(ExtractIncludeName(joined, context_.Paths, context_.Code), fileFolder);
      }
      if (name) {
        nested.Lines.insert(nested.Lines.end(), more.begin(), more.end());
        nested.RawSize += moreSize;
      }
    }
    if (!name) {
      name = NameBeside(ExtractIncludeName(own, context_.Paths, context_.Code), fileFolder);
    }
    if (!name) {
      return std::nullopt;
    }
    nested.Name = std::move(*name);
    return nested;
  }

  // `name` when it is a file's name alone that finds a file in `fileFolder`, and that file is not
  // the one that the same name finds in the deck's folder.
  std::optional<std::string> NameBeside(const std::string& name, std::string_view fileFolder) {
    if (!IsBareName(name, context_.Paths) || !context_.Files.MayNameAFile(name)) {
      return std::nullopt;
    }
    const std::optional<std::string> beside = finder_.FindFile(std::string(fileFolder) + name);
    if (!beside) {
      return std::nullopt;
    }
    const std::optional<std::string> inDeckFolder = finder_.FindFile(PathOf(name));
    if (inDeckFolder && SameFile(*beside, *inDeckFolder)) {
      return std::nullopt;
    }
    return name;
  }

  // Whether two paths lead to one file, as far as opening both tells.
  bool SameFile(const std::string& first, const std::string& second) {
    std::unique_ptr<InputFile> one;
    std::unique_ptr<InputFile> other;
    return context_.Files.OpenInput(first, one) == OpenOutcome::Opened &&
           context_.Files.OpenInput(second, other) == OpenOutcome::Opened &&
           one->Identity() == other->Identity();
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
