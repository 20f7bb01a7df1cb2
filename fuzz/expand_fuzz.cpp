// The whole expansion over an in-memory folder. The input's first byte picks the setting (bit 0
// Windows separators, bit 1 a double-byte code page, bit 2 the file b locked, bit 3 the file c
// unreadable, bit 4 the symbol SY's folder given with a separator at its end); the rest is the
// deck and then the files a, b, c, d and sub/e, separated by lines "@@". The symbol SY stands for
// the folder sub. The merged lines are held against a plain walk over the deck, include names that
// go on over the next lines and logical symbols included.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expand/expand_includes.h"
#include "expand/name_steps.h"
#include "failure/failure.h"
#include "fuzz_support.h"
#include "linefile/line_file.h"
#include "memory_file_system.h"

namespace bulkjoin::fuzz {
namespace {

constexpr std::string_view Separator = "\n@@\n";
constexpr std::string_view FileNames[] = {"a", "b", "c", "d", "sub/e"};

constexpr std::string_view SymbolOfSub = "SY";

struct Setting {
  const PathStyle& Paths;
  CodePage Code;
  bool LockB;
  bool UnreadableC;
  bool SymbolEndsWithSeparator;
};

Setting SettingOf(unsigned char flags) {
  Setting setting{(flags & 1) != 0 ? WindowsPaths : PosixPaths,
                  {},
                  (flags & 4) != 0,
                  (flags & 8) != 0,
                  (flags & 16) != 0};
  if ((flags & 2) != 0) {
    for (int byte = 0x81; byte <= 0xFE; ++byte) {
      setting.Code.LeadBytes[static_cast<std::size_t>(byte)] = true;  // GBK
    }
  }
  return setting;
}

std::string WithSeparator(std::string_view name, const PathStyle& paths) {
  std::string path(name);
  for (char& byte : path) {
    byte = byte == '/' ? paths.Separator : byte;
  }
  return path;
}

bool IsAbsolute(std::string_view name, const PathStyle& paths) {
  if (!name.empty() && name[0] == paths.Separator) {
    return true;
  }
  const auto isLetter = [](char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
  };
  return paths.DriveColon && name.size() >= 2 && isLetter(name[0]) && name[1] == ':';
}

// True when the names differ at most in the letter case of single-byte characters.
bool SameButCase(std::string_view a, std::string_view b, const CodePage& code) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (code.IsLeadByte(static_cast<unsigned char>(a[i])) && i + 1 < a.size()) {
      if (a[i] != b[i] || a[i + 1] != b[i + 1]) {
        return false;
      }
      ++i;
    } else if (UpperAsciiByte(a[i]) != UpperAsciiByte(b[i])) {
      return false;
    }
  }
  return true;
}

// The path as Windows reads it, by its spelling: empty components and "." dropped, ".." taking
// away the component before it (kept at the start of a relative path, dropped at the root).
// Nullopt for a folder's name: one that ends with a separator, or nothing at all.
std::optional<std::string> BySpelling(std::string_view path, const Setting& setting) {
  const char separator = setting.Paths.Separator;
  const bool absolute = !path.empty() && path[0] == separator;
  std::vector<std::string> names(1);
  for (std::size_t i = absolute ? 1 : 0; i < path.size(); ++i) {
    if (path[i] == separator) {
      names.emplace_back();
      continue;
    }
    names.back() += path[i];
    if (setting.Code.IsLeadByte(static_cast<unsigned char>(path[i])) && i + 1 < path.size()) {
      names.back() += path[++i];  // a second byte is never a separator
    }
  }
  if (names.back().empty()) {
    return std::nullopt;
  }
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    if (name == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(name);
      }
    } else if (!name.empty() && name != ".") {
      kept.push_back(name);
    }
  }
  if (kept.empty()) {
    return std::nullopt;
  }
  std::string spelled = absolute ? std::string(1, separator) : std::string();
  for (const std::string& name : kept) {
    spelled += name + separator;
  }
  spelled.pop_back();
  return spelled;
}

// The file a path finds: itself, or where the host looks for case variants, the one file of the
// folder whose name differs from the path's spelling in letter case only (no two of the folder's
// names do).
std::optional<std::string> FoundFile(const std::string& path,
                                     const testing::MemoryFileSystem& files,
                                     const Setting& setting) {
  if (files.Files.count(path) != 0) {
    return path;
  }
  if (setting.Paths.FindsCaseVariants) {
    const std::optional<std::string> spelled = BySpelling(path, setting);
    for (const auto& file : files.Files) {
      if (spelled && SameButCase(file.first, *spelled, setting.Code)) {
        return file.first;
      }
    }
  }
  return std::nullopt;
}

// What the pass must give: its output lines, its console lines, whether it sets ErrorSeen, and
// the failure it must end with, if any.
struct Expected {
  Lines Output;
  Lines Said;
  bool ErrorSeen = false;
  std::optional<FailureKind> Failure;
  std::int64_t MissingMarkers = 0;
  std::int64_t IncludedLines = 0;
};

// True when the statement's text after the keyword, trimmed, opens a quote that nothing after it
// closes: a quote byte closes unless another follows it, and a second byte is no quote.
bool QuoteLeftOpen(std::string_view statement, const Setting& setting) {
  const std::string_view text =
      TrimBlanks(statement.substr(std::min<std::size_t>(7, statement.size())));
  if (text.empty() || (text[0] != '\'' && text[0] != '"')) {
    return false;
  }
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == text[0]) {
      if (i + 1 == text.size() || text[i + 1] != text[0]) {
        return false;
      }
      ++i;
    } else if (setting.Code.IsLeadByte(static_cast<unsigned char>(text[i]))) {
      ++i;
    }
  }
  return true;
}

// Appends the lines of a found file to what the pass must give; false when reading it must fail.
bool Include(const std::string& found, const testing::MemoryFileSystem& files, Expected& expected) {
  if (files.Locked.count(found) != 0) {
    expected.Failure = FailureKind::EFOpenError;
    return false;
  }
  if (files.Unreadable.count(found) != 0) {
    expected.Failure = FailureKind::EReadError;
    return false;
  }
  const std::string& bytes = files.Files.at(found);
  const Lines included = PlainSplit(bytes);
  expected.Output.insert(expected.Output.end(), included.begin(), included.end());
  expected.IncludedLines += static_cast<std::int64_t>(included.size());
  if (bytes.find('\0') != std::string::npos) {
    expected.Said.push_back(NulWarning(found));
    expected.ErrorSeen = true;
  }
  return true;
}

// A comment line: its first byte above 32 is '$'.
bool IsComment(std::string_view line) {
  for (const char byte : line) {
    if (static_cast<unsigned char>(byte) > 32) {
      return byte == '$';
    }
  }
  return false;
}

// Where a name leads: the name for the console, the path looked for last, the file found.
struct Place {
  std::string Shown;
  std::string Path;
  std::optional<std::string> File;
};

Place Locate(const std::string& name, const testing::MemoryFileSystem& files,
             const Setting& setting, const std::string& directory) {
  Place place{name, IsAbsolute(name, setting.Paths) ? name : directory + name, std::nullopt};
  place.File = FoundFile(place.Path, files, setting);
  // SY, then a colon: the only symbol that the environment holds.
  if (!place.File && name.starts_with(std::string(SymbolOfSub) + ":")) {
    place.Shown = directory + "sub" + setting.Paths.Separator + name.substr(SymbolOfSub.size() + 1);
    place.Path = place.Shown;
    place.File = FoundFile(place.Path, files, setting);
  }
  return place;
}

Expected PlainWalk(const Lines& deck, const testing::MemoryFileSystem& files,
                   const Setting& setting, const std::string& directory) {
  Expected expected;
  const auto locate = [&](std::string_view statement) {
    return Locate(ExtractIncludeName(statement, setting.Paths, setting.Code), files, setting,
                  directory);
  };
  for (std::size_t i = 0; i < deck.size(); ++i) {
    const std::string& line = deck[i];
    if (!IsIncludeStatement(line)) {
      expected.Output.push_back(line);
      continue;
    }
    // A name whose quote its own line leaves open may go on over up to eight lines, up to the one
    // that closes the quote: comment lines among them carry nothing, and a statement that names a
    // file of its own ends them. When that name is a file's, the statement is all those lines;
    // otherwise the lines are gone through as any others.
    if (QuoteLeftOpen(line, setting)) {
      std::string joined(TrimBlanks(line));
      std::size_t taken = 0;
      bool closed = false;
      while (!closed && taken < 8 && i + 1 + taken < deck.size()) {
        const std::string& next = deck[i + 1 + taken];
        if (IsIncludeStatement(next) && locate(next).File) {
          break;
        }
        if (!IsComment(next)) {
          joined += TrimBlanks(next);
          closed = !QuoteLeftOpen(joined, setting);
        }
        ++taken;
      }
      const Place joinedPlace = closed ? locate(joined) : Place{};
      if (joinedPlace.File) {
        for (std::size_t k = 0; k <= taken; ++k) {
          expected.Output.push_back("$BJ$" + deck[i + k]);
        }
        expected.Said.push_back("INCLUDE " + joinedPlace.Shown);
        if (!Include(*joinedPlace.File, files, expected)) {
          return expected;
        }
        i += taken;
        continue;
      }
    }
    const Place place = locate(line);
    expected.Output.push_back("$BJ$" + line);
    expected.Said.push_back("INCLUDE " + place.Shown);
    if (!place.File) {
      expected.Output.push_back("$BJ$Unable to find the file " + place.Path);
      ++expected.MissingMarkers;
      expected.ErrorSeen = true;
      continue;
    }
    if (!Include(*place.File, files, expected)) {
      return expected;
    }
  }
  return expected;
}

void CheckExpansion(std::string_view input) {
  const Setting setting = SettingOf(static_cast<unsigned char>(input[0]));
  input.remove_prefix(1);
  const std::string directory = std::string("m") + setting.Paths.Separator;
  const std::string deckPath = directory + "deck";

  testing::MemoryFileSystem files;
  HeldInputs held;
  std::size_t next = 0;
  for (std::size_t part = 0; part <= std::size(FileNames) && next <= input.size(); ++part) {
    const std::size_t end = std::min(input.find(Separator, next), input.size());
    const std::string path =
        part == 0 ? deckPath : directory + WithSeparator(FileNames[part - 1], setting.Paths);
    files.Files[path] = std::string(input.substr(next, end - next));
    next = end + Separator.size();
  }
  if (setting.LockB) {
    files.Locked.insert(directory + "b");
  }
  if (setting.UnreadableC) {
    files.Unreadable.insert(directory + "c");
  }

  ReadFacts facts;
  const LineList source = ReadLineFile(files, deckPath, facts, held);
  const Lines deck = Texts(source);
  const Expected expected = PlainWalk(deck, files, setting, directory);

  Lines said;
  const std::string symbolFolder =
      directory + "sub" +
      (setting.SymbolEndsWithSeparator ? std::string(1, setting.Paths.Separator) : "");
  const ExpandContext context{files,
                              held,
                              setting.Paths,
                              setting.Code,
                              [&said](std::string_view line) { said.emplace_back(line); },
                              [&symbolFolder](std::string_view name) {
                                return name == SymbolOfSub ? std::optional(symbolFolder)
                                                           : std::nullopt;
                              }};
  std::optional<FailureKind> failure;
  std::optional<Expansion> expansion;
  try {
    expansion = ExpandIncludes(source, deckPath, context);
  } catch (const Failure& caught) {
    failure = caught.Kind();
  }
  Require(failure == expected.Failure, "the pass fails exactly on a file that cannot be read");
  // The console lines up to a failure have been said before it; a failed pass has no output.
  Require(said == expected.Said, "one console line per include statement");
  if (failure) {
    return;
  }
  const Lines output = Texts(expansion->OutputLines);
  Require(output == expected.Output, "ordinary lines are copied, includes expanded or marked");
  for (const std::string& line : output) {
    Require(!HoldsBreakOrNul(line), "no output line holds CR, LF or NUL");
  }
  Require(expansion->ErrorSeen == expected.ErrorSeen, "missing and cut files are errors");
  // Each statement's marker takes the statement's place.
  Require(expansion->OutputLines.Count() == static_cast<std::int64_t>(deck.size()) +
                                                expected.IncludedLines + expected.MissingMarkers,
          "the count is the deck's plus the included lines plus the missing-file markers");

  WriteLineFile(files, "merged", expansion->OutputLines, expansion->FilesRead, held);
  Require(files.Files["merged"] == PlainJoin(output), "the merged lines are written as they are");
}

}  // namespace
}  // namespace bulkjoin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0) {
    bulkjoin::fuzz::CheckExpansion({reinterpret_cast<const char*>(data), size});
  }
  return 0;
}
