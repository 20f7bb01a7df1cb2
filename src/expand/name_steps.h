// Recognising include statements and cleaning the file names they give. The steps that search
// inside a name (those given a CodePage) walk it character by character, so the second byte of a
// two-byte character never matches a letter, a slash, a quote, a separator or a colon; the others
// look only at bytes that cannot be second bytes. Letter case in names is the CodePage's: the
// user's locale where the host has one, A-Z only elsewhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace bulkjoin {

// Decks are written in 72-column lines, so a long name runs on, inside its quotes, over the lines
// that follow its statement. This many are looked at, at the most, comment lines among them.
inline constexpr std::size_t MaxContinuationLines = 8;
inline constexpr std::size_t DeckColumns = 72;

// The length of the character that starts at `pos`: two for a lead byte with a byte after it.
std::size_t CharLength(std::string_view text, std::size_t pos, const CodePage& code);

// The bytes of the keyword "include", which begins an include statement.
inline constexpr std::size_t KeywordSize = 7;

// True when the line's first seven bytes are "include", A-Z folded whatever the locale.
bool IsIncludeStatement(std::string_view line);

// The file name that an include statement gives, with the host's separators.
std::string ExtractIncludeName(std::string_view line, const PathStyle& paths, const CodePage& code);

// True when a cleaned name is absolute on the host: it then stands without the deck's directory.
bool IsAbsoluteName(std::string_view name, const PathStyle& paths);

// The path up to and including its last separator (either one, where the system takes both) or
// drive colon; empty when it has none.
std::string_view DirectoryPart(std::string_view path, const PathStyle& paths, const CodePage& code);

// Replaces every occurrence of `pattern`, found without regard to letter case, left to right and
// never overlapping; the other bytes keep their case.
std::string ReplaceAllNoCase(std::string_view text, std::string_view pattern,
                             std::string_view replacement, const CodePage& code);

// Removes every byte of code 32 or less from both ends.
std::string_view TrimBlanks(std::string_view text);

// True when the text after an include statement's keyword, trimmed, opens with a double quote or an
// apostrophe that the text does not close. As in Dequote, a doubled quote closes nothing.
bool LeavesQuoteOpen(std::string_view statement, const CodePage& code);

// True when the line is a comment: its first byte that is not a blank is '$'.
bool IsCommentLine(std::string_view line);

// A name that starts with a logical symbol, as the solvers read one: two or more letters, digits or
// underscores, a letter first, then a colon. One letter before the colon is a drive, never a
// symbol. `Rest` is what follows the colon.
struct SymbolName {
  std::string_view Symbol;
  std::string_view Rest;
};
std::optional<SymbolName> SplitSymbol(std::string_view name);

// `rest` inside `folder`: one separator between them, the folder's own if it ends with one (either
// one, where the system takes both), else the host's; the rest's leading separators are dropped.
std::string InFolder(std::string_view folder, std::string_view rest, const PathStyle& paths,
                     const CodePage& code);

// The name that an include statement gives, as the deck wrote it: unquoted, its separators as
// they stand.
std::string WrittenIncludeName(std::string_view line, const CodePage& code);

// The folder part of a name as written: up to and including its last separator, '/' or '\\',
// whatever the host; without one, up to the colon of a logical symbol, or of a drive on a host
// that has drives. Empty when it has none of them.
std::string_view WrittenFolderPart(std::string_view name, const PathStyle& paths,
                                   const CodePage& code);

// True for a cleaned name that is a file's name alone: no folder part, no symbol or drive, not
// absolute. The solvers read such a name in the folder of the file that holds the statement.
bool IsBareName(std::string_view name, const PathStyle& paths);

// An include statement with `keyword` as written and `name` in apostrophes, in lines of at most
// DeckColumns bytes: a longer name goes on over the lines after it, indented, as the solvers and
// ExpandIncludes read a name that goes on. No line ends or starts with a blank, none starts with
// '$' or with the keyword, no line splits a character or a doubled quote, and there are at most
// MaxContinuationLines after the first. A name that cannot be written so is written on one line.
std::vector<std::string> IncludeStatementLines(std::string_view keyword, std::string_view name,
                                               const CodePage& code);

// When the text starts with `quote`, the quoted text with doubled quotes made single, up to the
// first lone quote or the end; the text itself when it does not, or when the quoted text is empty.
std::string Dequote(std::string_view text, char quote, const CodePage& code);

}  // namespace bulkjoin
