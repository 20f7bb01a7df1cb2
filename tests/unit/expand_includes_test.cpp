#include "expand/expand_includes.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "expand/file_finder.h"
#include "linefile/line_file.h"
#include "memory_file_system.h"
#include "shift_jis.h"

namespace bulkjoin {
namespace {

using Lines = std::vector<std::string>;

std::optional<std::string> NoEnvironment(std::string_view /*name*/) {
  return std::nullopt;
}

// Turkish casing, as Windows does it under tr-TR in code page 1254: i upper-cases to the dotted
// capital I (0xDD), the dotless small i (0xFD) to I.
void UpperTurkish(char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = text[i] == 'i' ? '\xDD' : text[i] == '\xFD' ? 'I' : UpperAsciiByte(text[i]);
  }
}
CodePage Turkish() {
  CodePage code;
  code.UpperCase = UpperTurkish;
  return code;
}

struct ExpandCase {
  const char* name;
  std::string deckPath;
  std::string deck;
  std::map<std::string, std::string> files;
  Lines output;
  Lines said;
  bool errorSeen;
  const PathStyle* paths = &PosixPaths;
  std::set<std::string> folders = {};
  CodePage code = {};
  std::map<std::string, std::string, std::less<>> environment = {};
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ExpandCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(c.name));
}

class ExpandIncludesTest : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandIncludesTest, MergesTheDecksOwnIncludes) {
  const ExpandCase& c = GetParam();
  testing::MemoryFileSystem files;
  HeldInputs held(HeldInputs::Rule{0});  // every file the memory file system lets stay open
  files.Files = c.files;
  files.Files[c.deckPath] = c.deck;
  files.Folders = c.folders;
  ReadFacts facts;
  const LineList source = ReadLineFile(files, c.deckPath, facts, held);

  Lines said;
  const Expansion expansion = ExpandIncludes(
      source, c.deckPath,
      {files, held, *c.paths, c.code, [&said](std::string_view line) { said.emplace_back(line); },
       [&c](std::string_view name) {
         const auto found = c.environment.find(name);
         return found == c.environment.end() ? std::nullopt : std::optional(found->second);
       }});

  Lines output;
  for (const LineList::LineRef& line : expansion.OutputLines) {
    output.emplace_back(line.Text);
  }
  EXPECT_EQ(output, c.output);
  EXPECT_EQ(expansion.OutputLines.Count(), static_cast<std::int64_t>(c.output.size()));
  EXPECT_EQ(said, c.said);
  EXPECT_EQ(expansion.ErrorSeen, c.errorSeen);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Decks, ExpandIncludesTest,
    ::testing::Values(
        ExpandCase{"Found",
                   "/m/deck.dat",
                   "A\r\nINCLUDE 'b.bdf'\r\nC\r\n",
                   {{"/m/b.bdf", "B1\nB2\n"}},
                   {"A", "$BJ$INCLUDE 'b.bdf'", "B1", "B2", "C"},
                   {"INCLUDE b.bdf"},
                   false},
        ExpandCase{"Missing",
                   "/m/deck.dat",
                   "A\r\nINCLUDE 'b.bdf'\r\nC\r\n",
                   {},
                   {"A", "$BJ$INCLUDE 'b.bdf'", "$BJ$Unable to find the file /m/b.bdf", "C"},
                   {"INCLUDE b.bdf"},
                   true},
        ExpandCase{"MissingOnWindows",
                   "D:\\m\\deck.dat",
                   "A\r\nINCLUDE 'b.bdf'\r\nC\r\n",
                   {},
                   {"A", "$BJ$INCLUDE 'b.bdf'", "$BJ$Unable to find the file D:\\m\\b.bdf", "C"},
                   {"INCLUDE b.bdf"},
                   true,
                   &WindowsPaths},
        // The statement inside is not followed; it names its file from the deck's folder.
        ExpandCase{"OneLevelDeep",
                   "/m/deck.dat",
                   "include sub\\b.bdf\nX",
                   {{"/m/sub/b.bdf", "INCLUDE c.bdf"}, {"/m/sub/c.bdf", "C1"}},
                   {"$BJ$include sub\\b.bdf", "$BJN$INCLUDE c.bdf", "INCLUDE 'sub\\c.bdf'", "X"},
                   {"INCLUDE sub/b.bdf"},
                   false},
        ExpandCase{"OrdinaryLooksAlike",
                   "/m/deck.dat",
                   " INCLUDE b.bdf\n$INCLUDE b.bdf\n",
                   {{"/m/b.bdf", "B"}},
                   {" INCLUDE b.bdf", "$INCLUDE b.bdf"},
                   {},
                   false},
        ExpandCase{"AbsoluteName",
                   "/m/deck.dat",
                   "INCLUDE '/lib/b.bdf'",
                   {{"/lib/b.bdf", "B"}, {"/m//lib/b.bdf", "wrong"}},
                   {"$BJ$INCLUDE '/lib/b.bdf'", "B"},
                   {"INCLUDE /lib/b.bdf"},
                   false},
        ExpandCase{"MissingAbsoluteName",
                   "/m/deck.dat",
                   "INCLUDE /lib/b.bdf",
                   {},
                   {"$BJ$INCLUDE /lib/b.bdf", "$BJ$Unable to find the file /lib/b.bdf"},
                   {"INCLUDE /lib/b.bdf"},
                   true},
        ExpandCase{"BareDeckName",
                   "deck.dat",
                   "INCLUDE b.bdf",
                   {{"b.bdf", "B"}},
                   {"$BJ$INCLUDE b.bdf", "B"},
                   {"INCLUDE b.bdf"},
                   false},
        ExpandCase{"BareKeyword",
                   "/m/deck.dat",
                   "INCLUDE",
                   {},
                   {"$BJ$INCLUDE", "$BJ$Unable to find the file /m/"},
                   {"INCLUDE "},
                   true},
        ExpandCase{"SameFileTwice",
                   "/m/deck.dat",
                   "INCLUDE b\nINCLUDE b",
                   {{"/m/b", "B\r\n"}},
                   {"$BJ$INCLUDE b", "B", "$BJ$INCLUDE b", "B"},
                   {"INCLUDE b", "INCLUDE b"},
                   false},
        ExpandCase{"EmptyIncludedFile",
                   "/m/deck.dat",
                   "INCLUDE b\nZ",
                   {{"/m/b", ""}},
                   {"$BJ$INCLUDE b", "Z"},
                   {"INCLUDE b"},
                   false},
        // A file cut at a NUL byte keeps its lines but is reported and fails the run.
        ExpandCase{"IncludedFileWithNul",
                   "/m/deck.dat",
                   "INCLUDE b\nZ",
                   {{"/m/b", "B1\nB2\0B3\n"s}},
                   {"$BJ$INCLUDE b", "B1", "B2", "Z"},
                   {"INCLUDE b", "Warning : NUL byte in the file /m/b, the rest of it is ignored"},
                   true}),
    [](const auto& test) { return std::string(test.param.name); });

// Names written on Windows in another letter case than the files' own. The markers keep the name
// as written, and a file that stays missing is reported at the path that was tried. Each deck also
// finds one variant, so that every case needs the look-up.
INSTANTIATE_TEST_SUITE_P(
    CaseVariants, ExpandIncludesTest,
    ::testing::Values(
        ExpandCase{"BackslashAndCase",
                   "/m/deck.dat",
                   "INCLUDE 'Mesh\\Grids.BDF'",
                   {{"/m/mesh/grids.bdf", "G"}},
                   {"$BJ$INCLUDE 'Mesh\\Grids.BDF'", "G"},
                   {"INCLUDE Mesh/Grids.BDF"},
                   false},
        ExpandCase{"EveryFolderLevel",
                   "/m/deck.dat",
                   "include SUB/Deeper/PART.bdf",
                   {{"/m/sub/deeper/part.bdf", "P"}},
                   {"$BJ$include SUB/Deeper/PART.bdf", "P"},
                   {"INCLUDE SUB/Deeper/PART.bdf"},
                   false},
        ExpandCase{"AbsoluteName",
                   "/m/deck.dat",
                   "INCLUDE /LIB/b.BDF",
                   {{"/lib/b.bdf", "B"}},
                   {"$BJ$INCLUDE /LIB/b.BDF", "B"},
                   {"INCLUDE /LIB/b.BDF"},
                   false},
        ExpandCase{"BareDeckName",
                   "deck.dat",
                   "INCLUDE Sub/B.bdf",
                   {{"sub/b.bdf", "B"}},
                   {"$BJ$INCLUDE Sub/B.bdf", "B"},
                   {"INCLUDE Sub/B.bdf"},
                   false},
        // A folder and then a file found as written beside variants of them.
        // A folder, then a file, then a folder where a file is wanted, each found as written
        // beside a variant.
        ExpandCase{"ExactNameWins",
                   "/m/deck.dat",
                   "INCLUDE Mesh/B.BDF\nINCLUDE SUB/b.bdf\nINCLUDE data",
                   {{"/m/Mesh/b.bdf", "folder as written"},
                    {"/m/mesh/B.bdf", "variant"},
                    {"/m/sub/B.bdf", "variant"},
                    {"/m/sub/b.bdf", "file as written"},
                    {"/m/data/x", ""},
                    {"/m/DATA", "variant"}},
                   {"$BJ$INCLUDE Mesh/B.BDF", "folder as written", "$BJ$INCLUDE SUB/b.bdf",
                    "file as written", "$BJ$INCLUDE data", "$BJ$Unable to find the file /m/data"},
                   {"INCLUDE Mesh/B.BDF", "INCLUDE SUB/b.bdf", "INCLUDE data"},
                   true},
        ExpandCase{
            "AmbiguousStaysMissing",
            "/m/deck.dat",
            "INCLUDE A.bdf\nINCLUDE B.bdf\nINCLUDE Sub/c",
            {{"/m/a.bdf", "A"},
             {"/m/b.bdf", "b"},
             {"/m/b.BDF", "B"},
             {"/m/sub/c", "c"},
             {"/m/SUB/c", "C"}},
            {"$BJ$INCLUDE A.bdf", "A", "$BJ$INCLUDE B.bdf", "$BJ$Unable to find the file /m/B.bdf",
             "$BJ$INCLUDE Sub/c", "$BJ$Unable to find the file /m/Sub/c"},
            {"INCLUDE A.bdf", "INCLUDE B.bdf", "INCLUDE Sub/c"},
            true},
        ExpandCase{"NothingMatches",
                   "/m/deck.dat",
                   "INCLUDE A.bdf\nINCLUDE MESH/Gone.bdf\nINCLUDE Gone/a.bdf",
                   {{"/m/a.bdf", "A"}, {"/m/mesh/grids.bdf", "G"}},
                   {"$BJ$INCLUDE A.bdf", "A", "$BJ$INCLUDE MESH/Gone.bdf",
                    "$BJ$Unable to find the file /m/MESH/Gone.bdf", "$BJ$INCLUDE Gone/a.bdf",
                    "$BJ$Unable to find the file /m/Gone/a.bdf"},
                   {"INCLUDE A.bdf", "INCLUDE MESH/Gone.bdf", "INCLUDE Gone/a.bdf"},
                   true},
        // Only folders match a folder's name, and only files a file's.
        ExpandCase{"KindsNeverMix",
                   "/m/deck.dat",
                   "INCLUDE Grids.bdf\nINCLUDE Mesh/b\nINCLUDE Props",
                   {{"/m/grids.bdf", "G"},
                    {"/m/GRIDS.BDF/x", ""},
                    {"/m/mesh", "file"},
                    {"/m/MESH/b", "B"}},
                   {"$BJ$INCLUDE Grids.bdf", "G", "$BJ$INCLUDE Mesh/b", "B", "$BJ$INCLUDE Props",
                    "$BJ$Unable to find the file /m/Props"},
                   {"INCLUDE Grids.bdf", "INCLUDE Mesh/b", "INCLUDE Props"},
                   true,
                   &PosixPaths,
                   {"/m/props"}},
        // Windows finds variants itself; the program never looks for them there.
        ExpandCase{"NotOnWindows",
                   "D:\\m\\deck.dat",
                   "INCLUDE B.bdf",
                   {{"D:\\m\\b.bdf", "B"}},
                   {"$BJ$INCLUDE B.bdf", "$BJ$Unable to find the file D:\\m\\B.bdf"},
                   {"INCLUDE B.bdf"},
                   true,
                   &WindowsPaths},
        // The keyword is an ASCII word: A-Z folded whatever the locale's rules, under which INCLUDE
        // and include are different words in Turkish.
        ExpandCase{
            "KeywordUnderTurkishRules",
            "D:\\m\\deck.dat",
            "INCLUDE a.bdf\nInclude a.bdf\ninclude a.bdf\n\xDDNCLUDE a.bdf\n\xFDnclude a.bdf\n",
            {{"D:\\m\\a.bdf", "A1\n"}},
            {"$BJ$INCLUDE a.bdf", "A1", "$BJ$Include a.bdf", "A1", "$BJ$include a.bdf", "A1",
             "\xDDNCLUDE a.bdf", "\xFDnclude a.bdf"},
            {"INCLUDE a.bdf", "INCLUDE a.bdf", "INCLUDE a.bdf"},
            false,
            &WindowsPaths,
            {},
            Turkish()}),
    [](const auto& test) { return std::string(test.param.name); });

// Statements inside an included file of another folder that name a file beside it by its name
// alone: found as the file's lines are counted (every file here is held), written again with the
// folder of the deck's statement in front, their own lines kept before as comments. Every other
// statement stays as it stands.
INSTANTIATE_TEST_SUITE_P(
    NestedStatements, ExpandIncludesTest,
    ::testing::Values(
        ExpandCase{"AmongOtherLines",
                   "/m/deck.dat",
                   "A\nINCLUDE 'sub/b.bdf'\nZ",
                   {{"/m/sub/b.bdf", "B1\r\nInclude 'c.bdf' $ shells\r\nB2\r\ninclude c.bdf"},
                    {"/m/sub/c.bdf", "C1"},
                    {"/m/c.bdf", "not this one"}},
                   {"A", "$BJ$INCLUDE 'sub/b.bdf'", "B1", "$BJN$Include 'c.bdf' $ shells",
                    "Include 'sub/c.bdf'", "B2", "$BJN$include c.bdf", "include 'sub/c.bdf'", "Z"},
                   {"INCLUDE sub/b.bdf"},
                   false},
        ExpandCase{
            "NameGoesOnOverLines",
            "/m/deck.dat",
            "INCLUDE 'sub/b.bdf'",
            {{"/m/sub/b.bdf", "INCLUDE 'lo\n$ a comment\n  ng.bdf'\nINCLUDE 'no\n  such'\nB"},
             {"/m/sub/long.bdf", "L"},
             {"/m/sub/no", "N"}},
            {"$BJ$INCLUDE 'sub/b.bdf'", "$BJN$INCLUDE 'lo", "$BJN$$ a comment", "$BJN$  ng.bdf'",
             "INCLUDE 'sub/long.bdf'", "$BJN$INCLUDE 'no", "INCLUDE 'sub/no'", "  such'", "B"},
            {"INCLUDE sub/b.bdf"},
            false},
        ExpandCase{"ThroughASymbol",
                   "/m/deck.dat",
                   "INCLUDE 'LIB:p.bdf'",
                   {{"/lib/p.bdf", "INCLUDE q.bdf"}, {"/lib/q.bdf", "Q"}},
                   {"$BJ$INCLUDE 'LIB:p.bdf'", "$BJN$INCLUDE q.bdf", "INCLUDE 'LIB:q.bdf'"},
                   {"INCLUDE /lib/p.bdf"},
                   false,
                   &PosixPaths,
                   {},
                   {},
                   {{"LIB", "/lib"}}},
        ExpandCase{"OnWindows",
                   "D:\\m\\deck.dat",
                   "INCLUDE 'Sub/b.bdf'",
                   {{"D:\\m\\Sub\\b.bdf", "INCLUDE c.bdf"}, {"D:\\m\\Sub\\c.bdf", "C"}},
                   {"$BJ$INCLUDE 'Sub/b.bdf'", "$BJN$INCLUDE c.bdf", "INCLUDE 'Sub/c.bdf'"},
                   {"INCLUDE Sub\\b.bdf"},
                   false,
                   &WindowsPaths},
        ExpandCase{
            "LeftAsTheyStand",
            "/m/deck.dat",
            "INCLUDE sub/b.bdf\nINCLUDE e.bdf",
            {{"/m/sub/b.bdf",
              "INCLUDE other/d.bdf\nINCLUDE /abs/d.bdf\nINCLUDE 'LIB:d.bdf'\n"
              "INCLUDE gone.bdf\n INCLUDE d.bdf\n$INCLUDE d.bdf\nINCLUDE\nincludes"},
             {"/m/sub/other/d.bdf", "D"},
             {"/abs/d.bdf", "D"},
             {"/m/sub/d.bdf", "D"},
             {"/m/sub/s", "S"},
             {"/m/e.bdf", "INCLUDE d.bdf"},
             {"/m/d.bdf", "D"}},
            {"$BJ$INCLUDE sub/b.bdf", "INCLUDE other/d.bdf", "INCLUDE /abs/d.bdf",
             "INCLUDE 'LIB:d.bdf'", "INCLUDE gone.bdf", " INCLUDE d.bdf", "$INCLUDE d.bdf",
             "INCLUDE", "$BJN$includes", "include 'sub/s'", "$BJ$INCLUDE e.bdf", "INCLUDE d.bdf"},
            {"INCLUDE sub/b.bdf", "INCLUDE e.bdf"},
            false,
            &PosixPaths,
            {},
            {},
            {{"LIB", "/abs"}}}),
    [](const auto& test) { return std::string(test.param.name); });

// A thousand variants in one folder cost one listing of it, and one of each folder above it.
TEST(ExpandIncludes, ListsEachFolderOnce) {
  testing::MemoryFileSystem files;
  HeldInputs held(HeldInputs::Rule{0});  // every file the memory file system lets stay open
  std::string deck;
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    const std::string number = std::to_string(i);
    files.Files["/m/Mesh/part" + number + ".bdf"] = number;
    deck += "INCLUDE MESH/PART" + number + ".BDF\n";
    expected.push_back("$BJ$INCLUDE MESH/PART" + number + ".BDF");
    expected.push_back(number);
  }
  files.Files["/m/deck.dat"] = deck;
  ReadFacts facts;
  const LineList source = ReadLineFile(files, "/m/deck.dat", facts, held);
  const Expansion expansion =
      ExpandIncludes(source, "/m/deck.dat",
                     {files, held, PosixPaths, CodePage{}, [](std::string_view) {}, NoEnvironment});
  Lines output;
  for (const LineList::LineRef& line : expansion.OutputLines) {
    output.emplace_back(line.Text);
  }
  EXPECT_EQ(output, expected);
  EXPECT_EQ(files.Listings, (std::map<std::string, int>{{"/m/", 1}, {"/m/Mesh/", 1}}));
}

// Letter case folds for single bytes only: the second byte of a two-byte character is no letter.
TEST(CaseFoldKey, FoldsLettersNotSecondBytes) {
  const CodePage sjis = testing::ShiftJis();
  EXPECT_EQ(CaseFoldKey("Mesh\x95"
                        "a.bdf",
                        sjis),
            "MESH\x95"
            "a.BDF");
  EXPECT_EQ(CaseFoldKey("Mesh\x95"
                        "a.bdf",
                        CodePage{}),
            "MESH\x95"
            "A.BDF");
  EXPECT_EQ(CaseFoldKey("b\x95", sjis), "B\x95");
}

TEST(ExpandIncludes, RecordsEveryFileRead) {
  testing::MemoryFileSystem files;
  HeldInputs held(HeldInputs::Rule{0});  // every file the memory file system lets stay open
  files.Files["/m/deck.dat"] = "INCLUDE a\nINCLUDE b\nINCLUDE c";
  files.Files["/m/a"] = "A";
  files.Files["/m/c"] = "C";
  ReadFacts facts;
  const LineList source = ReadLineFile(files, "/m/deck.dat", facts, held);
  const Expansion expansion =
      ExpandIncludes(source, "/m/deck.dat",
                     {files, held, PosixPaths, CodePage{}, [](std::string_view) {}, NoEnvironment});
  EXPECT_EQ(expansion.FilesRead,
            (std::vector<FileIdentity>{files.IdentityOf("/m/a"), files.IdentityOf("/m/c")}));
}

// A held deck's lines longer than the buffer they are gone through with: an ordinary one is copied
// without being held whole, and an include statement is read whole, for its marker line and name.
TEST(ExpandIncludes, LongLinesOfAHeldDeck) {
  testing::MemoryFileSystem files;
  HeldInputs held(HeldInputs::Rule{0});  // every file the memory file system lets stay open
  files.HoldFiles = true;
  const std::string name(100 << 10, 'n');
  const std::string ordinary(200 << 10, 'x');
  files.Files["/m/deck.dat"] = "A\r\nINCLUDE '" + name + "'\r\n" + ordinary + "\r\nZ\r\n";
  files.Files["/m/" + name] = "B\n";
  ReadFacts facts;
  const LineList source = ReadLineFile(files, "/m/deck.dat", facts, held);
  Lines said;
  const Expansion expansion =
      ExpandIncludes(source, "/m/deck.dat",
                     {files, held, PosixPaths, CodePage{},
                      [&said](std::string_view line) { said.emplace_back(line); }, NoEnvironment});
  Lines output;
  for (const LineList::LineRef& line : expansion.OutputLines) {
    output.push_back(LineList::WholeText(line));
  }
  EXPECT_TRUE(output == (Lines{"A", "$BJ$INCLUDE '" + name + "'", "B", ordinary, "Z"}));
  EXPECT_TRUE(said == Lines{"INCLUDE " + name});
}

}  // namespace
}  // namespace bulkjoin
