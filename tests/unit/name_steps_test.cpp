#include "expand/name_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "shift_jis.h"

namespace bulkjoin {
namespace {

const CodePage SingleByte{};

using testing::ShiftJis;

TEST(IsIncludeStatement, LooksAtTheFirstSevenBytesOnly) {
  for (const char* line : {"INCLUDE 'b.bdf'", "include", "InClUdE'x'", "INCLUDES.dat"}) {
    EXPECT_TRUE(IsIncludeStatement(line)) << line;
  }
  for (const char* line : {"", "includ", " INCLUDE b", "\tINCLUDE b", "$INCLUDE b", "INKLUDE"}) {
    EXPECT_FALSE(IsIncludeStatement(line)) << line;
  }
}

struct NameCase {
  std::string line;
  std::string windowsName;
  std::string posixName;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(c.line));
}

class ExtractIncludeNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ExtractIncludeNameTest, CleansTheNameForEachHost) {
  const NameCase& c = GetParam();
  EXPECT_EQ(ExtractIncludeName(c.line, WindowsPaths, SingleByte), c.windowsName);
  EXPECT_EQ(ExtractIncludeName(c.line, PosixPaths, SingleByte), c.posixName);
}

INSTANTIATE_TEST_SUITE_P(
    Statements, ExtractIncludeNameTest,
    ::testing::Values(
        NameCase{"INCLUDE 'b.bdf'", "b.bdf", "b.bdf"},
        NameCase{"include dir/sub/b.bdf", "dir\\sub\\b.bdf", "dir/sub/b.bdf"},
        NameCase{"INCLUDE dir\\sub\\b.bdf", "dir\\sub\\b.bdf", "dir/sub/b.bdf"},
        NameCase{"Include b.bdf", "b.bdf", "b.bdf"},
        NameCase{"INCLUDE 'it''s.bdf'", "it's.bdf", "it's.bdf"},
        NameCase{"INCLUDE 'a.bdf' $ note", "a.bdf", "a.bdf"},
        NameCase{"INCLUDE 'a.bdf", "a.bdf", "a.bdf"}, NameCase{"INCLUDE ''", "''", "''"},
        NameCase{"INCLUDE '", "'", "'"}, NameCase{"INCLUDE ' a.bdf'", " a.bdf", " a.bdf"},
        NameCase{"INCLUDE\t 'b.bdf' \t", "b.bdf", "b.bdf"},
        // Only the leading keyword is removed: names that hold "include" stay whole.
        NameCase{"INCLUDE 'myinclude.bdf'", "myinclude.bdf", "myinclude.bdf"},
        NameCase{"INCLUDE 'Includes/mesh.bdf'", "Includes\\mesh.bdf", "Includes/mesh.bdf"},
        NameCase{"includes.dat", "s.dat", "s.dat"}, NameCase{"INCLUDE", "", ""},
        // Double quotes go first, so they take apostrophes inside with them, not the reverse.
        NameCase{"INCLUDE \"'x.bdf'\"", "x.bdf", "x.bdf"},
        NameCase{"INCLUDE '\"x.bdf\"'", "\"x.bdf\"", "\"x.bdf\""},
        NameCase{"INCLUDE \"a b.bdf\" $ c", "a b.bdf", "a b.bdf"}));

TEST(ReplaceAllNoCase, ReplacesLeftToRightWithoutRescanning) {
  EXPECT_EQ(ReplaceAllNoCase("incincludelude", "include", "", SingleByte), "include");
  EXPECT_EQ(ReplaceAllNoCase("ABCabc", "b", "xy", SingleByte), "AxyCaxyc");
  EXPECT_EQ(ReplaceAllNoCase("aaaa", "aa", "b", SingleByte), "bb");
  EXPECT_EQ(ReplaceAllNoCase("\xE0INCLUDE", "include", "", SingleByte), "\xE0");
}

TEST(TrimBlanks, RemovesControlBytesAndBlanksAtBothEnds) {
  EXPECT_EQ(TrimBlanks("\t\x01 a b \x7F\x80 \x1F"), "a b \x7F\x80");
  EXPECT_EQ(TrimBlanks(" \t\r "), "");
}

TEST(Dequote, TakesTheQuotedTextOrLeavesTheTextAlone) {
  const struct {
    std::string text;
    char quote;
    std::string result;
  } cases[] = {
      {"'b.bdf'", '\'', "b.bdf"}, {"'it''s'", '\'', "it's"},  {"'a' rest", '\'', "a"},
      {"'open", '\'', "open"},    {"''", '\'', "''"},         {"'", '\'', "'"},
      {"''''", '\'', "'"},        {"b.bdf'", '\'', "b.bdf'"}, {"", '\'', ""},
      {"\"a\"", '"', "a"},        {"'a'", '"', "'a'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dequote(c.text, c.quote, SingleByte), c.result) << c.text;
  }
}

// A statement whose quote stays open may carry its name on over the next lines.
TEST(LeavesQuoteOpen, OnlyAnOpeningQuoteThatNothingCloses) {
  for (const char* open : {"INCLUDE 'sub/long_", "include \"a", "INCLUDE  'it''", "INCLUDE '",
                           "INCLUDE 'a \"b\"", "INCLUDE \"a''"}) {
    EXPECT_TRUE(LeavesQuoteOpen(open, SingleByte)) << open;
  }
  for (const char* closed : {"INCLUDE 'a'", "INCLUDE 'a' $ note", "INCLUDE ''", "INCLUDE 'it'''",
                             "INCLUDE a'b", "INCLUDE", "INCLUDE \"a\"'", "INCLUDE 'a'  "}) {
    EXPECT_FALSE(LeavesQuoteOpen(closed, SingleByte)) << closed;
  }
  CodePage anyTrail;
  anyTrail.LeadBytes[0x81] = true;
  // The quote after a lead byte is its second byte, which closes nothing.
  EXPECT_TRUE(LeavesQuoteOpen("INCLUDE 'a\x81'", anyTrail));
  EXPECT_FALSE(LeavesQuoteOpen("INCLUDE 'a\x81'", SingleByte));
}

// A symbol is two or more letters, digits or underscores, a letter first, and a colon; the rest of
// the name goes into the folder whatever separator the folder's value ends with.
TEST(SplitSymbol, TheSpellingOfALogicalSymbol) {
  const struct {
    std::string name;
    std::string symbol;  // empty: no symbol
    std::string rest;
  } cases[] = {
      {"Satellite_V02_BULK:CONM2/a.blk", "Satellite_V02_BULK", "CONM2/a.blk"},
      {"AB:a.blk", "AB", "a.blk"},
      {"a1_:x", "a1_", "x"},
      {"SYM:", "SYM", ""},
      {"SYM::x", "SYM", ":x"},
      {"C:a.blk", "", ""},
      {"c:\\m\\a.blk", "", ""},
      {"1AB:a.blk", "", ""},
      {"_AB:a.blk", "", ""},
      {"A-B:a.blk", "", ""},
      {"A B:a.blk", "", ""},
      {" AB:a.blk", "", ""},
      {"AB", "", ""},
      {"ABC/d:e", "", ""},
      {"\x81"
       "AB:a",
       "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const std::optional<SymbolName> split = SplitSymbol(c.name);
    EXPECT_EQ(split.has_value(), !c.symbol.empty()) << c.name;
    if (split) {
      EXPECT_EQ(split->Symbol, c.symbol) << c.name;
      EXPECT_EQ(split->Rest, c.rest) << c.name;
    }
  }
}

TEST(InFolder, OneSeparatorBetweenTheFolderAndTheRest) {
  // A rest that begins with a separator (BULK:/a.blk, as the host spells it) gets no second one.
  const struct {
    std::string folder;
    std::string windows;
    std::string posix;
  } cases[] = {
      {"/m/BULK", "/m/BULK\\a.blk", "/m/BULK/a.blk"},
      {"/m/BULK/", "/m/BULK/a.blk", "/m/BULK/a.blk"},
      {"M:\\ACA\\BULK\\", "M:\\ACA\\BULK\\a.blk", "M:\\ACA\\BULK\\/a.blk"},
      {"M:\\ACA/BULK", "M:\\ACA/BULK\\a.blk", "M:\\ACA/BULK/a.blk"},
      {"rel", "rel\\a.blk", "rel/a.blk"},
  };
  for (const auto& c : cases) {
    for (const char* rest : {"a.blk", "/a.blk", "//a.blk"}) {
      std::string windowsRest = rest;
      std::replace(windowsRest.begin(), windowsRest.end(), '/', '\\');
      EXPECT_EQ(InFolder(c.folder, windowsRest, WindowsPaths, SingleByte), c.windows) << c.folder;
      EXPECT_EQ(InFolder(c.folder, rest, PosixPaths, SingleByte), c.posix) << c.folder << rest;
    }
  }
  // A folder that ends with a two-byte character whose second byte is a backslash (Shift JIS
  // 0x95 0x5C) ends with no separator.
  EXPECT_EQ(InFolder("C:\\\x95\\", "a", WindowsPaths, ShiftJis()), "C:\\\x95\\\\a");
  EXPECT_EQ(InFolder("C:\\\x95\\", "a", WindowsPaths, SingleByte), "C:\\\x95\\a");
}

// Windows takes '/' as a separator too, so a deck given as sub/deck.dat has its folder there.
TEST(DirectoryPart, EndsAtTheHostsSeparatorOrDriveColon) {
  const struct {
    std::string path;
    std::string windows;
    std::string posix;
  } cases[] = {
      {"D:\\m\\deck.dat", "D:\\m\\", ""},
      {"deck.dat", "", ""},
      {"C:deck.dat", "C:", ""},
      {"C:/m/deck.dat", "C:/m/", "C:/m/"},
      {"Z:/models/deck.dat", "Z:/models/", "Z:/models/"},
      {"sub/deck.dat", "sub/", "sub/"},
      {"sub\\deck.dat", "sub\\", ""},
      {"m/n\\deck.dat", "m/n\\", "m/"},
      {"m\\n/deck.dat", "m\\n/", "m\\n/"},
      {"/home/eng/deck.dat", "/home/eng/", "/home/eng/"},
      {"m/", "m/", "m/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirectoryPart(c.path, WindowsPaths, SingleByte), c.windows) << c.path;
    EXPECT_EQ(DirectoryPart(c.path, PosixPaths, SingleByte), c.posix) << c.path;
  }
}

TEST(IsAbsoluteName, FollowsTheHost) {
  EXPECT_TRUE(IsAbsoluteName("/lib/b.bdf", PosixPaths));
  EXPECT_FALSE(IsAbsoluteName("lib/b.bdf", PosixPaths));
  EXPECT_FALSE(IsAbsoluteName("C:\\lib\\b.bdf", PosixPaths));
  EXPECT_FALSE(IsAbsoluteName("", PosixPaths));
  for (const char* name : {"\\lib\\b.bdf", "C:\\lib\\b.bdf", "c:b.bdf"}) {
    EXPECT_TRUE(IsAbsoluteName(name, WindowsPaths)) << name;
  }
  for (const char* name : {"lib\\b.bdf", "1:b.bdf", "", "C"}) {
    EXPECT_FALSE(IsAbsoluteName(name, WindowsPaths)) << name;
  }
}

// The folder part of the deck's statement as the deck wrote it: either separator on every host, a
// symbol's colon, and a drive's where there are drives.
TEST(WrittenFolderPart, KeepsTheDecksSpelling) {
  const struct {
    const char* name;
    const char* windows;
    const char* posix;
  } cases[] = {
      {"include_dir/include.inc", "include_dir/", "include_dir/"},
      {"Sub\\Dir\\a.inc", "Sub\\Dir\\", "Sub\\Dir\\"},
      {"../lib/a.inc", "../lib/", "../lib/"},
      {"MODEL_BULK:mesh/a.inc", "MODEL_BULK:mesh/", "MODEL_BULK:mesh/"},
      {"MODEL_BULK:a.inc", "MODEL_BULK:", "MODEL_BULK:"},
      {"C:a.inc", "C:", ""},
      {"/abs/a.inc", "/abs/", "/abs/"},
      {"a.inc", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WrittenFolderPart(c.name, WindowsPaths, SingleByte), c.windows) << c.name;
    EXPECT_EQ(WrittenFolderPart(c.name, PosixPaths, SingleByte), c.posix) << c.name;
  }
  // 0x95 0x5C is one character whose second byte is a backslash.
  EXPECT_EQ(WrittenFolderPart("d/\x95\x5C.inc", WindowsPaths, ShiftJis()), "d/");
  EXPECT_EQ(WrittenIncludeName("include 'Sub\\it''s.inc' $ c", SingleByte), "Sub\\it's.inc");
}

TEST(IsBareName, AFilesNameAlone) {
  EXPECT_TRUE(IsBareName("include2.inc", PosixPaths));
  EXPECT_TRUE(IsBareName("it's a.inc", WindowsPaths));
  for (const char* name : {"", "sub/a.inc", "/a.inc", "BULK:a.inc", "C:a.inc"}) {
    EXPECT_FALSE(IsBareName(name, PosixPaths)) << name;
  }
  EXPECT_FALSE(IsBareName("sub\\a.inc", WindowsPaths));
}

// Reads an include statement's lines back as the expansion reads the deck's own: each line
// trimmed, joined until the quote closes.
std::optional<std::string> ReadBack(const std::vector<std::string>& lines) {
  std::string joined(TrimBlanks(lines.front()));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!LeavesQuoteOpen(joined, SingleByte) || IsCommentLine(lines[i]) ||
        IsIncludeStatement(lines[i])) {
      return std::nullopt;
    }
    joined += TrimBlanks(lines[i]);
  }
  if (LeavesQuoteOpen(joined, SingleByte)) {
    return std::nullopt;
  }
  return WrittenIncludeName(joined, SingleByte);
}

// A statement written again keeps to 72 columns where the name lets it, and reads back as the
// name it was given; a name that cannot be cut so is written on one line.
TEST(IncludeStatementLines, SeventyTwoColumnsThatReadBack) {
  const std::string folder(60, 'f');
  const struct {
    std::string name;
    std::size_t lines;
  } cases[] = {
      {"include_dir/include2.inc", 1},
      {std::string(62, 'n'), 1},  // 72 bytes with the keyword and the quotes
      {std::string(63, 'n'), 2},
      {folder + "/" + folder + "/" + folder + "/mesh.bdf", 4},
      // Never cut at a blank, before a '$', inside a doubled quote or before the keyword.
      {std::string(61, 'a') + "      b", 2},
      {std::string(62, 'a') + "$b", 2},
      {std::string(61, 'a') + "'" + std::string(20, 'b'), 2},
      {std::string(62, 'a') + "include" + std::string(60, 'c'), 3},
      // Blanks all the way: no cut is possible.
      {std::string(1, 'a').append(80, ' ').append(1, 'b'), 1},
      // More than nine lines.
      {std::string(700, 'x'), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = IncludeStatementLines("Include", c.name, SingleByte);
    EXPECT_EQ(lines.size(), c.lines);
    EXPECT_TRUE(lines.front().starts_with("Include '"));
    EXPECT_EQ(ReadBack(lines), c.name);
    if (lines.size() > 1) {
      for (const std::string& line : lines) {
        EXPECT_LE(line.size(), DeckColumns);
      }
    }
  }
  // A two-byte character stays whole.
  const std::string wide = std::string(62, 'a') + "\x95\x5C" + std::string(10, 'b');
  const std::vector<std::string> lines = IncludeStatementLines("INCLUDE", wide, ShiftJis());
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "INCLUDE '" + std::string(62, 'a'));
}

// In a double-byte code page the second byte of a character matches nothing: not a backslash,
// not a quote, not a letter of the keyword.
TEST(DoubleByteCodePage, SecondBytesNeverMatch) {
  const CodePage sjis = ShiftJis();
  // 0x95 0x5C is one character whose second byte is a backslash.
  EXPECT_EQ(ExtractIncludeName("INCLUDE \x95\x5C\\b.bdf", PosixPaths, sjis), "\x95\x5C/b.bdf");
  EXPECT_EQ(ExtractIncludeName("INCLUDE \x95\x5C\\b.bdf", PosixPaths, SingleByte), "\x95//b.bdf");
  EXPECT_EQ(DirectoryPart("C:\\m\\\x95\x5C.dat", WindowsPaths, sjis), "C:\\m\\");
  EXPECT_EQ(DirectoryPart("C:\\m\\\x95\x5C.dat", WindowsPaths, SingleByte), "C:\\m\\\x95\x5C");
  EXPECT_EQ(ReplaceAllNoCase("\x81include", "include", "", sjis), "\x81include");

  CodePage anyTrail;
  anyTrail.LeadBytes[0x81] = true;
  EXPECT_EQ(Dequote("'\x81'x'", '\'', anyTrail), "\x81'x");
  EXPECT_EQ(Dequote("'\x81'x'", '\'', SingleByte), "\x81");
  // A lead byte at the very end stands alone.
  EXPECT_EQ(Dequote("'a\x81", '\'', anyTrail), "a\x81");
}

// Case rules other than A-Z folding: i upper-cases to the dotted capital I (0xDD in Windows-1254),
// as Turkish linguistic casing does.
void UpperTurkish(char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = text[i] == 'i' ? '\xDD' : UpperAsciiByte(text[i]);
  }
}

// Letter case in names follows the rules that the host supplies, not A-Z folding.
TEST(LocaleRules, CaseFollowsTheCodePage) {
  CodePage turkish;
  turkish.UpperCase = UpperTurkish;
  EXPECT_EQ(ReplaceAllNoCase("a\xDDNCLUDEb INCLUDE include", "include", "", turkish),
            "ab INCLUDE ");
}

}  // namespace
}  // namespace bulkjoin
