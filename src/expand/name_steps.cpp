#include "expand/name_steps.h"

#include <algorithm>
#include <cstddef>

namespace bulkjoin {

namespace {

constexpr std::string_view Keyword = "include";
static_assert(Keyword.size() == KeywordSize);

// Where the quoted text that starts at `text[0]` ends: at its first quote byte that is not doubled,
// or at the end of the text when none comes.
std::size_t ClosingQuote(std::string_view text, const CodePage& code) {
  const char quote = text[0];
  std::size_t pos = 1;
  while (pos < text.size()) {
    if (text[pos] == quote) {
      if (pos + 1 < text.size() && text[pos + 1] == quote) {
        pos += 2;
        continue;
      }
      return pos;
    }
    pos += CharLength(text, pos, code);
  }
  return text.size();
}

std::string_view AfterKeyword(std::string_view line) {
  return line.substr(std::min(line.size(), Keyword.size()));
}

}  // namespace

std::size_t CharLength(std::string_view text, std::size_t pos, const CodePage& code) {
  return (code.IsLeadByte(static_cast<unsigned char>(text[pos])) && pos + 1 < text.size()) ? 2 : 1;
}

bool IsIncludeStatement(std::string_view line) {
  // The keyword is an ASCII word of the deck format, not text in the user's language: A-Z folding
  // on every host, so that INCLUDE is one under Turkish rules too, where I and i are two letters.
  return line.size() >= Keyword.size() && EqualAsciiNoCase(line.substr(0, Keyword.size()), Keyword);
}

std::string ExtractIncludeName(std::string_view line, const PathStyle& paths,
                               const CodePage& code) {
  // Only the leading keyword goes: a name such as myinclude.bdf stays whole.
  const std::string slashed =
      ReplaceAllNoCase(TrimBlanks(AfterKeyword(line)), std::string_view(&paths.ForeignSeparator, 1),
                       std::string_view(&paths.Separator, 1), code);
  return Dequote(Dequote(slashed, '"', code), '\'', code);
}

bool IsAbsoluteName(std::string_view name, const PathStyle& paths) {
  if (!name.empty() && name[0] == paths.Separator) {
    return true;
  }
  const bool driveLetter = name.size() >= 2 && ((name[0] >= 'A' && name[0] <= 'Z') ||
                                                (name[0] >= 'a' && name[0] <= 'z'));
  return paths.DriveColon && driveLetter && name[1] == ':';
}

std::string_view DirectoryPart(std::string_view path, const PathStyle& paths,
                               const CodePage& code) {
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < path.size(); pos += CharLength(path, pos, code)) {
    if (path[pos] == paths.Separator || (paths.DriveColon && path[pos] == ':') ||
        (paths.ForeignSeparatorInPaths && path[pos] == paths.ForeignSeparator)) {
      end = pos + 1;
    }
  }
  return path.substr(0, end);
}

std::string ReplaceAllNoCase(std::string_view text, std::string_view pattern,
                             std::string_view replacement, const CodePage& code) {
  // Searched in upper-case copies, replaced in the text itself, so that other bytes keep their
  // case.
  std::string upperText(text);
  std::string upperPattern(pattern);
  code.UpperCase(upperText.data(), upperText.size());
  code.UpperCase(upperPattern.data(), upperPattern.size());
  std::string result;
  result.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!pattern.empty() && upperText.compare(pos, upperPattern.size(), upperPattern) == 0) {
      result += replacement;
      pos += pattern.size();
      continue;
    }
    const std::size_t length = CharLength(text, pos, code);
    result.append(text.substr(pos, length));
    pos += length;
  }
  return result;
}

std::string_view TrimBlanks(std::string_view text) {
  const auto isBlank = [](char byte) { return static_cast<unsigned char>(byte) <= 32; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isBlank(text[begin])) {
    ++begin;
  }
  while (end > begin && isBlank(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

bool LeavesQuoteOpen(std::string_view statement, const CodePage& code) {
  const std::string_view text = TrimBlanks(AfterKeyword(statement));
  return !text.empty() && (text[0] == '"' || text[0] == '\'') &&
         ClosingQuote(text, code) == text.size();
}

bool IsCommentLine(std::string_view line) {
  const std::string_view text = TrimBlanks(line);
  return !text.empty() && text[0] == '$';
}

std::optional<SymbolName> SplitSymbol(std::string_view name) {
  // Every byte up to the colon is ASCII and none of them is a lead byte, so the bytes are the
  // characters whatever the code page.
  const auto isLetter = [](char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
  };
  if (name.empty() || !isLetter(name[0])) {
    return std::nullopt;
  }
  std::size_t pos = 1;
  while (pos < name.size() &&
         (isLetter(name[pos]) || (name[pos] >= '0' && name[pos] <= '9') || name[pos] == '_')) {
    ++pos;
  }
  if (pos < 2 || pos == name.size() || name[pos] != ':') {
    return std::nullopt;
  }
  return SymbolName{name.substr(0, pos), name.substr(pos + 1)};
}

std::string InFolder(std::string_view folder, std::string_view rest, const PathStyle& paths,
                     const CodePage& code) {
  const auto isSeparator = [&paths](char byte) {
    return byte == paths.Separator ||
           (paths.ForeignSeparatorInPaths && byte == paths.ForeignSeparator);
  };
  // The last character, not the last byte: a second byte may be a backslash. The first byte of
  // the rest starts a character.
  bool endsWithSeparator = false;
  for (std::size_t pos = 0; pos < folder.size(); pos += CharLength(folder, pos, code)) {
    endsWithSeparator = isSeparator(folder[pos]);
  }
  while (!rest.empty() && isSeparator(rest.front())) {
    rest.remove_prefix(1);
  }
  std::string path(folder);
  if (!endsWithSeparator) {
    path += paths.Separator;
  }
  path += rest;
  return path;
}

std::string WrittenIncludeName(std::string_view line, const CodePage& code) {
  return Dequote(Dequote(TrimBlanks(AfterKeyword(line)), '"', code), '\'', code);
}

std::string_view WrittenFolderPart(std::string_view name, const PathStyle& paths,
                                   const CodePage& code) {
  std::size_t end = 0;
  std::size_t colonEnd = 0;
  for (std::size_t pos = 0; pos < name.size(); pos += CharLength(name, pos, code)) {
    if (name[pos] == '/' || name[pos] == '\\') {
      end = pos + 1;
    } else if (name[pos] == ':' && colonEnd == 0) {
      colonEnd = pos + 1;
    }
  }
  const bool colonCounts = SplitSymbol(name).has_value() || paths.DriveColon;
  return name.substr(0, end != 0 ? end : colonCounts ? colonEnd : 0);
}

bool IsBareName(std::string_view name, const PathStyle& paths) {
  // A separator is never the second byte of a character once names are cleaned: the host's own
  // is the only one left, and a colon, of a symbol or a drive, is ASCII whatever the code page.
  return !name.empty() && name.find(paths.Separator) == std::string_view::npos &&
         name.find(':') == std::string_view::npos;
}

std::vector<std::string> IncludeStatementLines(std::string_view keyword, std::string_view name,
                                               const CodePage& code) {
  constexpr std::string_view Indent = "        ";
  std::string text(keyword);
  text += " '";
  const std::size_t nameStart = text.size();
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t length = CharLength(name, pos, code);
    if (name[pos] == '\'') {
      text += '\'';  // doubled inside the quotes
    }
    text.append(name.substr(pos, length));
    pos += length;
  }
  text += '\'';
  if (text.size() <= DeckColumns) {
    return {text};
  }
  // Where a line may end: after a whole character of the name, between two bytes that are no
  // blanks, where the next line starts with neither '$' nor the keyword, nor inside a doubled
  // quote.
  std::vector<bool> breakable(text.size(), false);
  for (std::size_t pos = nameStart; pos < text.size(); pos += CharLength(text, pos, code)) {
    if (pos == nameStart) {
      continue;  // the first line holds a byte of the name at least
    }
    const auto blank = [](char byte) { return static_cast<unsigned char>(byte) <= 32; };
    const std::string_view next = std::string_view(text).substr(pos);
    breakable[pos] = !blank(text[pos - 1]) && !blank(text[pos]) && text[pos] != '$' &&
                     !(text[pos - 1] == '\'' && text[pos] == '\'') && !IsIncludeStatement(next);
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (text.size() - start > DeckColumns - (lines.empty() ? 0 : Indent.size())) {
    if (lines.size() == MaxContinuationLines) {
      return {text};
    }
    const std::size_t room = DeckColumns - (lines.empty() ? 0 : Indent.size());
    std::size_t end = start + room;
    while (end > start && !breakable[end]) {
      --end;
    }
    if (end == start) {
      return {text};
    }
    lines.push_back((lines.empty() ? std::string() : std::string(Indent)) +
                    text.substr(start, end - start));
    start = end;
  }
  lines.push_back(std::string(Indent) + text.substr(start));
  return lines;
}

std::string Dequote(std::string_view text, char quote, const CodePage& code) {
  if (text.empty() || text[0] != quote) {
    return std::string(text);
  }
  std::string quoted;
  const std::size_t close = ClosingQuote(text, code);
  for (std::size_t pos = 1; pos < close;) {
    if (text[pos] == quote) {
      quoted += quote;  // a doubled quote, which ClosingQuote stepped over
      pos += 2;
      continue;
    }
    const std::size_t length = CharLength(text, pos, code);
    quoted.append(text.substr(pos, length));
    pos += length;
  }
  return quoted.empty() ? std::string(text) : quoted;
}

}  // namespace bulkjoin
