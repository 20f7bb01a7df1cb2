#include "expand/expand_includes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "linefile/line_file.h"
#include "memory_file_system.h"

namespace bulkjoin {
namespace {

using Lines = std::vector<std::string>;

struct ExpandCase {
  const char* name;
  std::string deckPath;
  std::string deck;
  std::map<std::string, std::string> files;
  Lines output;
  Lines said;
  bool errorSeen;
  const PathStyle* paths = &PosixPaths;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ExpandCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(c.name));
}

class ExpandIncludesTest : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandIncludesTest, MergesTheDecksOwnIncludes) {
  const ExpandCase& c = GetParam();
  testing::MemoryFileSystem files;
  files.Files = c.files;
  files.Files[c.deckPath] = c.deck;
  ReadFacts facts;
  const LineList source = ReadLineFile(files, c.deckPath, facts);

  MergeState state;
  state.InputPath = c.deckPath;
  Lines said;
  const CodePage code;
  ExpandIncludes(source, state, {files, *c.paths, code, [&said](std::string_view line) {
                                   said.emplace_back(line);
                                 }});

  Lines output;
  for (const LineList::LineRef& line : state.OutputLines) {
    output.emplace_back(line.Text);
  }
  EXPECT_EQ(output, c.output);
  EXPECT_EQ(state.OutputLines.Count(), static_cast<std::int64_t>(c.output.size()));
  EXPECT_EQ(said, c.said);
  EXPECT_EQ(state.ErrorSeen, c.errorSeen);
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
        ExpandCase{"OneLevelDeep",
                   "/m/deck.dat",
                   "include sub\\b.bdf\nX",
                   {{"/m/sub/b.bdf", "INCLUDE c.bdf"}, {"/m/sub/c.bdf", "C1"}},
                   {"$BJ$include sub\\b.bdf", "INCLUDE c.bdf", "X"},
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

TEST(ExpandIncludes, RecordsEveryFileRead) {
  testing::MemoryFileSystem files;
  files.Files["/m/deck.dat"] = "INCLUDE a\nINCLUDE b\nINCLUDE c";
  files.Files["/m/a"] = "A";
  files.Files["/m/c"] = "C";
  ReadFacts facts;
  const LineList source = ReadLineFile(files, "/m/deck.dat", facts);
  MergeState state;
  state.InputPath = "/m/deck.dat";
  ExpandIncludes(source, state, {files, PosixPaths, CodePage{}, [](std::string_view) {}});
  EXPECT_EQ(state.FilesRead,
            (std::vector<FileIdentity>{files.IdentityOf("/m/a"), files.IdentityOf("/m/c")}));
}

// A held deck's lines longer than the buffer they are gone through with: an ordinary one is copied
// without being held whole, and an include statement is read whole, for its marker line and name.
TEST(ExpandIncludes, LongLinesOfAHeldDeck) {
  testing::MemoryFileSystem files;
  files.HoldFiles = true;
  const std::string name(100 << 10, 'n');
  const std::string ordinary(200 << 10, 'x');
  files.Files["/m/deck.dat"] = "A\r\nINCLUDE '" + name + "'\r\n" + ordinary + "\r\nZ\r\n";
  files.Files["/m/" + name] = "B\n";
  ReadFacts facts;
  const LineList source = ReadLineFile(files, "/m/deck.dat", facts);
  MergeState state;
  state.InputPath = "/m/deck.dat";
  Lines said;
  ExpandIncludes(source, state, {files, PosixPaths, CodePage{}, [&said](std::string_view line) {
                                   said.emplace_back(line);
                                 }});
  Lines output;
  for (const LineList::LineRef& line : state.OutputLines) {
    output.push_back(LineList::WholeText(line));
  }
  EXPECT_TRUE(output == (Lines{"A", "$BJ$INCLUDE '" + name + "'", "B", ordinary, "Z"}));
  EXPECT_TRUE(said == Lines{"INCLUDE " + name});
}

}  // namespace
}  // namespace bulkjoin
