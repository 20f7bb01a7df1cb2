// The real program, run as a user runs it: real files in a fresh folder, real processes, and the
// exact bytes of the transcript, the output and the exit status. These cases hold on every host.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "plain_lines.h"

namespace bulkjoin::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::PlainSplit;

// A deck, with the lines of its merged deck (LF breaks, which the program writes as CR LF), the
// names that the transcript says and whether it ends with an error.
struct DeckCase {
  const char* What;
  std::string Deck;
  std::string Output;
  std::vector<std::string> Said;
  bool ErrorSeen;
};

class MergesDecks : public MergeRun {
 protected:
  // Merges the case's deck.dat: the transcript and the merged deck, with the names said and the
  // missing-file lines' paths spelled as the host spells them.
  void ExpectMerged(const DeckCase& each) {
    SCOPED_TRACE(each.What);
    Write("deck.dat", each.Deck);
    std::vector<std::string> said;
    for (const std::string& name : each.Said) {
      said.push_back("INCLUDE " + HostPath(name));
    }
    std::string output;
    for (const std::string& line : PlainSplit(each.Output)) {
      const bool missing = line.starts_with("$BJ$Unable");
      output += (missing ? HostPath(line) : line) + "\r\n";
    }
    const RunResult result = Run({"deck.dat"});
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout,
              testing::MergedRun("deck.dat", std::ssize(PlainSplit(each.Deck)), said,
                                 std::ssize(PlainSplit(each.Output)), each.ErrorSeen));
    EXPECT_EQ(Read("deck.dat.bdf"), output);
  }
};

TEST_F(MergeRun, MergesFoundAndMissingIncludes) {
  Write("model.dat",
        "SOL 101\r\nCEND\r\nBEGIN BULK\r\nInclude 'mesh/grids.bdf'\r\n"
        "INCLUDE 'props.bdf' $ shells\r\n include 'skipped.bdf'\r\nENDDATA\r\n");
  Write("mesh/grids.bdf",
        "GRID    1               0.      0.      0.\n"
        "GRID    2               1.      0.      0.\n"
        "INCLUDE 'nested.bdf'\n");
  const RunResult result = Run({"model.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, ExpectedTranscript()
                               .Reading("model.dat")
                               .LinesRead(7)
                               .Include(HostPath("mesh/grids.bdf"))
                               .Include("props.bdf")
                               .Writing("model.dat.bdf")
                               .LinesWritten(11)
                               .SomeError());
  EXPECT_EQ(Read("model.dat.bdf"),
            "SOL 101\r\nCEND\r\nBEGIN BULK\r\n$BJ$Include 'mesh/grids.bdf'\r\n"
            "GRID    1               0.      0.      0.\r\n"
            "GRID    2               1.      0.      0.\r\n"
            "INCLUDE 'nested.bdf'\r\n"
            "$BJ$INCLUDE 'props.bdf' $ shells\r\n"
            "$BJ$Unable to find the file props.bdf\r\n"
            " include 'skipped.bdf'\r\nENDDATA\r\n");
}

TEST_F(MergeRun, DeckWithoutIncludesIsCopiedWithCrLf) {
  Write("plain.dat", "A\nB\rC\r\nD");
  Write("plain.dat.bdf", "an older output, replaced without a question");
  const RunResult result = Run({"plain.dat"}, {.StdinText = "\n"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, ExpectedTranscript()
                               .Reading("plain.dat")
                               .LinesRead(4)
                               .Writing("plain.dat.bdf")
                               .LinesWritten(4)
                               .WellDone());
  EXPECT_EQ(Read("plain.dat.bdf"), "A\r\nB\r\nC\r\nD\r\n");
}

TEST_F(MergeRun, EmptyDeckGivesAnEmptyOutput) {
  Write("empty.dat", "");
  const RunResult result = Run({"empty.dat"}, {.StdoutKind = Output::File});
  EXPECT_EQ(result.Stdout, ExpectedTranscript()
                               .Reading("empty.dat")
                               .LinesRead(0)
                               .Writing("empty.dat.bdf")
                               .LinesWritten(0)
                               .WellDone());
  EXPECT_TRUE(Exists("empty.dat.bdf"));
  EXPECT_EQ(Read("empty.dat.bdf"), "");
}

TEST_F(MergeRun, MissingDeckOrDirectoryIsAnErrorButNoFailure) {
  fs::create_directories(dir_ / "folder.dat");
  for (const std::string deck : {"absent.dat", "folder.dat"}) {
    const RunResult result = Run({deck});
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout, ExpectedTranscript().Reading(deck).SomeError());
    EXPECT_FALSE(Exists(deck + ".bdf"));
  }
}

TEST_F(MergeRun, FirstNonEmptyArgumentIsTheDeck) {
  Write("my deck.dat", "X");
  const RunResult result = Run({"", "my deck.dat", "ignored.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, ExpectedTranscript()
                               .Reading("my deck.dat")
                               .LinesRead(1)
                               .Writing("my deck.dat.bdf")
                               .LinesWritten(1)
                               .WellDone());
  EXPECT_EQ(Read("my deck.dat.bdf"), "X\r\n");
}

// The first argument alone is an option ("/?" too on Windows), and only when no file or folder of
// its name is in the current folder: help and version end at once, without a banner or a wait.
TEST_F(MergeRun, HelpAndVersionOnTheCommandLine) {
  Write("deck.dat", "X");
  const RunResult help = Run({"--help"});
  EXPECT_EQ(help.ExitStatus, 0);
  EXPECT_TRUE(help.Stdout.starts_with("Usage: bulkjoin [DECK]\r\n")) << help.Stdout;
  const std::string version = "Bulkjoin " BULKJOIN_VERSION "\r\n";
  const std::string merged = testing::MergedRun("deck.dat", 1, {}, 1, false);
  const struct {
    std::vector<std::string> arguments;
    std::string transcript;
    bool named = false;  // a file "--help" and a folder "-V" are there
  } cases[] = {
      {{"-h"}, help.Stdout},
      {{"/?"}, Host.SlashQuestion ? help.Stdout : ExpectedTranscript().Reading("/?").SomeError()},
      {{"--version"}, version},
      {{"-V", "deck.dat"}, version},
      {{"deck.dat", "--help"}, merged},
      {{"--help"}, testing::MergedRun("--help", 1, {}, 1, false), true},
      {{"-V", "deck.dat"}, ExpectedTranscript().Reading("-V").SomeError(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front() + (c.named ? ", named" : ""));
    if (c.named) {
      Write("--help", "H");
      fs::create_directories(dir_ / "-V");
    }
    const RunResult result = Run(c.arguments);
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout, c.transcript);
  }
  EXPECT_EQ(Read("--help.bdf"), "H\r\n");
}

TEST_F(MergeRun, NulByteCutsTheFileAndFailsTheRun) {
  Write("deck.dat", "A\nB\0junk\nINCLUDE x\n"s);
  const RunResult result = Run({"deck.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, ExpectedTranscript()
                               .Reading("deck.dat")
                               .LinesReadCutAtNul(2, "deck.dat")
                               .Writing("deck.dat.bdf")
                               .LinesWritten(2)
                               .SomeError());
  EXPECT_EQ(Read("deck.dat.bdf"), "A\r\nB\r\n");
}

// Included files of a megabyte or more are held open until the output is written, and copied file
// to file from 4 MiB on when their breaks are all CR LF already.
TEST_F(MergeRun, LargeIncludedFilesAreHeldAndCopied) {
  // Every card starts with a letter, so no break of the mixed file runs into the next one: each
  // becomes one CR LF, and the expected output is the CR LF file's cards.
  std::string crLf;
  std::string mixed;
  for (int i = 0; crLf.size() < (std::size_t{5} << 20); ++i) {
    const std::string card = "GRID    " + std::to_string(i) + "       0       1.0     2.0";
    crLf += card + "\r\n";
    mixed += card + (i % 3 == 0 ? "\n" : i % 3 == 1 ? "\r" : "\r\n");
  }
  Write("crlf.bdf", crLf + "LAST");
  Write("mixed.bdf", mixed);
  Write("deck.dat", "A\nINCLUDE crlf.bdf\ninclude mixed.bdf\nZ\n");
  const std::string& converted = crLf;
  const std::int64_t cards = std::count(crLf.begin(), crLf.end(), '\n');
  const RunResult result = Run({"deck.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, ExpectedTranscript()
                               .Reading("deck.dat")
                               .LinesRead(4)
                               .Include("crlf.bdf")
                               .Include("mixed.bdf")
                               .Writing("deck.dat.bdf")
                               .LinesWritten(2 * cards + 5)
                               .WellDone());
  EXPECT_TRUE(Read("deck.dat.bdf") == "A\r\n$BJ$INCLUDE crlf.bdf\r\n" + crLf + "LAST\r\n" +
                                          "$BJ$include mixed.bdf\r\n" + converted + "Z\r\n");

  // A held file still refuses to be the output, with the reason, rather than lock the run out.
  Write("model", "INCLUDE model.bdf\n");
  Write("model.bdf", crLf);
  const RunResult refused = Run({"model"});
  EXPECT_EQ(refused.ExitStatus, 1);
  EXPECT_EQ(
      MaskOffset(refused.Stdout),
      ExpectedTranscript().Reading("model").LinesRead(1).Include("model.bdf").Writing("model.bdf") +
          ReportHead("EFCreateError") +
          ReportText("Impossible de cr\xC3\xA9"
                     "er le fichier model.bdf : ce fichier est lu par la fusion.\r\n"));
  EXPECT_TRUE(Read("model.bdf") == crLf);
}

// A deck of a megabyte or more is held open too: its lines are counted first, gone through again
// for include statements, and written from the file in runs around them, as they stand or with
// their breaks made CR LF.
TEST_F(MergeRun, LargeDeckIsHeldAndGoneThroughAgain) {
  const std::string part = "GRID    1       0       1.0\r\nCQUAD4  1       1       1       2\r\n";
  Write("part.bdf", part);
  std::string upToWriting;  // the transcript of the last run, up to the output's name
  for (const bool crLfOnly : {true, false}) {
    SCOPED_TRACE(crLfOnly ? "CR LF only" : "mixed breaks");
    const char* const breaks[] = {"\r\n", "\n", "\r"};
    std::string deck;
    std::string merged;
    std::vector<std::string> said;
    std::int64_t lines = 0;
    std::int64_t written = 0;
    for (int i = 0; deck.size() < (std::size_t{3} << 20); ++i, ++lines) {
      const bool include = i % 20000 == 7;
      const std::string line = include ? (i % 3 == 0 ? "include 'part.bdf'" : "INCLUDE part.bdf")
                                       : "GRID    " + std::to_string(i) + "       0       1.0";
      deck += line + breaks[crLfOnly ? 0 : i % 3];
      merged += (include ? "$BJ$" : "") + line + "\r\n" + (include ? part : "");
      written += include ? 3 : 1;
      if (include) {
        said.emplace_back("INCLUDE part.bdf");
      }
    }
    deck += "ENDDATA";
    merged += "ENDDATA\r\n";
    Write("deck.dat", deck);
    const RunResult result = Run({"deck.dat"});
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout, testing::MergedRun("deck.dat", lines + 1, said, written + 1, false));
    EXPECT_TRUE(Read("deck.dat.bdf") == merged);
    // Without the count of lines written, the empty line and the final status.
    upToWriting = ExpectedTranscript()
                      .Reading("deck.dat")
                      .LinesRead(lines + 1)
                      .Lines(said)
                      .Writing("deck.dat.bdf");
  }

  // A held deck still refuses to be the output, with the reason, rather than lock the run out.
  fs::remove(dir_ / "deck.dat.bdf");
  fs::create_hard_link(dir_ / "deck.dat", dir_ / "deck.dat.bdf");
  const std::string deck = Read("deck.dat");
  const RunResult refused = Run({"deck.dat"});
  EXPECT_EQ(refused.ExitStatus, 1);
  EXPECT_EQ(MaskOffset(refused.Stdout),
            upToWriting + ReportHead("EFCreateError") +
                ReportText("Impossible de cr\xC3\xA9"
                           "er le fichier deck.dat.bdf : ce fichier est lu par la fusion.\r\n"));
  EXPECT_TRUE(Read("deck.dat") == deck);

  // A held deck that includes itself is read again from its start for the statement.
  const std::string x(std::size_t{3} << 19, 'x');
  const std::string self = x + "\r\nINCLUDE self.dat\r\nEND";
  Write("self.dat", self);
  const RunResult itself = Run({"self.dat"});
  EXPECT_EQ(itself.ExitStatus, 0);
  EXPECT_EQ(itself.Stdout, ExpectedTranscript()
                               .Reading("self.dat")
                               .LinesRead(3)
                               .Include("self.dat")
                               .Writing("self.dat.bdf")
                               .LinesWritten(6)
                               .WellDone());
  EXPECT_TRUE(Read("self.dat.bdf") == x + "\r\n$BJ$INCLUDE self.dat\r\n" + self + "\r\nEND\r\n");
}

// Sizes are 64-bit: an included file of more than 4 GiB is read to its real end. It is sparse, so
// that it takes no room on the disk; its hole reads as NUL bytes, which end its lines there.
TEST_F(MergeRun, IncludedFileOver4GiB) {
  Write("deck.dat", "A\nINCLUDE big.bdf\nZ\n");
  Write("big.bdf", "B1\r\nB2\n");
  fs::resize_file(dir_ / "big.bdf", (std::uintmax_t{4} << 30) + 4096);
  const RunResult result = Run({"deck.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, ExpectedTranscript()
                               .Reading("deck.dat")
                               .LinesRead(3)
                               .Include("big.bdf")
                               .NulCut("big.bdf")
                               .Writing("deck.dat.bdf")
                               .LinesWritten(5)
                               .SomeError());
  EXPECT_EQ(Read("deck.dat.bdf"), "A\r\n$BJ$INCLUDE big.bdf\r\nB1\r\nB2\r\nZ\r\n");
}

// An output that is one of the run's inputs, by any name, is refused before it is truncated.
TEST_F(MergeRun, OutputNeverReplacesAFileTheRunRead) {
  const std::string refused = ReportHead("EFCreateError") + ReportText(
                                                                "Impossible de cr\xC3\xA9"
                                                                "er le fichier ");
  const std::string reason = " : ce fichier est lu par la fusion.\r\n";
  // The deck "model" includes "model.bdf", the name of its own output.
  Write("model", "INCLUDE model.bdf\n");
  Write("model.bdf", "GRID 1\n");
  RunResult result = Run({"model"});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(
      MaskOffset(result.Stdout),
      ExpectedTranscript().Reading("model").LinesRead(1).Include("model.bdf").Writing("model.bdf") +
          refused + "model.bdf" + reason);
  EXPECT_EQ(Read("model.bdf"), "GRID 1\n");

  // The output name is a second hard link to the deck.
  Write("deck.dat", "GRID 2\n");
  fs::create_hard_link(dir_ / "deck.dat", dir_ / "deck.dat.bdf");
  result = Run({"deck.dat"});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(MaskOffset(result.Stdout),
            ExpectedTranscript().Reading("deck.dat").LinesRead(1).Writing("deck.dat.bdf") +
                refused + "deck.dat.bdf" + reason);
  EXPECT_EQ(Read("deck.dat"), "GRID 2\n");
  EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});
}

// An existing output is replaced whole: the new deck is written beside it and takes its name, and
// nothing else is left in the folder.
TEST_F(MergeRun, PreviousOutputIsReplacedWhole) {
  Write("deck.dat", "A\nB\n");
  Write("deck.dat.bdf", "an older output, longer than the new one");
  const RunResult result = Run({"deck.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(Read("deck.dat.bdf"), "A\r\nB\r\n");
  EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});
}

// A name written over several lines inside its quotes, as decks of 72 columns write long names, is
// joined when the joined name is a file's; in every other case the lines stand as they are.
TEST_F(MergesDecks, IncludeNamesGoOnOverLines) {
  Write("sub/long_name.bdf", "L1\n");
  Write("sub/deep/three.bdf", "T1\r\nT2");
  Write("sub/it's.bdf", "Q1\n");
  Write("sub/aaaaaaaa.bdf", "A8\n");
  Write("sub/own", "OWN\n");
  Write("inner.bdf", "INCLUDE 'sub/long_\n  name.bdf'\n");
  const std::string eightAs = "a\na\na\na\na\na\na\n";  // seven lines "a" and their breaks
  const std::string eightMarkers = "$BJ$a\n$BJ$a\n$BJ$a\n$BJ$a\n$BJ$a\n$BJ$a\n$BJ$a\n";
  const DeckCase cases[] = {
      {"two lines",
       "BEGIN BULK\nINCLUDE 'sub/long_\n        name.bdf'\nGRID,1\n",
       "BEGIN BULK\n$BJ$INCLUDE 'sub/long_\n$BJ$        name.bdf'\nL1\nGRID,1\n",
       {"sub/long_name.bdf"},
       false},
      {"three lines, blanks around each",
       "INCLUDE 'sub/  \n   deep/\n\tthree.bdf'  \nZ\n",
       "$BJ$INCLUDE 'sub/  \n$BJ$   deep/\n$BJ$\tthree.bdf'  \nT1\nT2\nZ\n",
       {"sub/deep/three.bdf"},
       false},
      {"double quotes, a comment after the closing one",
       "include \"sub/long_\n  name.bdf\" $ the mesh\n",
       "$BJ$include \"sub/long_\n$BJ$  name.bdf\" $ the mesh\nL1\n",
       {"sub/long_name.bdf"},
       false},
      {"a doubled quote inside the name",
       "INCLUDE 'sub/it''\ns.bdf'\n",
       "$BJ$INCLUDE 'sub/it''\n$BJ$s.bdf'\nQ1\n",
       {"sub/it's.bdf"},
       false},
      {"the joined name is no file",
       "INCLUDE 'sub/nos\n  uch.bdf'\nGRID\n",
       "$BJ$INCLUDE 'sub/nos\n$BJ$Unable to find the file sub/nos\n  uch.bdf'\nGRID\n",
       {"sub/nos"},
       true},
      {"closed on the eighth line",
       "INCLUDE 'sub/\n" + eightAs + "a.bdf'\n",
       "$BJ$INCLUDE 'sub/\n" + eightMarkers + "$BJ$a.bdf'\nA8\n",
       {"sub/aaaaaaaa.bdf"},
       false},
      {"no closing quote within eight lines",
       "INCLUDE 'sub/\n" + eightAs + "a\n.bdf'\n",
       "$BJ$INCLUDE 'sub/\n$BJ$Unable to find the file sub/\n" + eightAs + "a\n.bdf'\n",
       {"sub/"},
       true},
      {"the own line's name is a file, the joined one none",
       "INCLUDE 'sub/own\nless.bdf'\n",
       "$BJ$INCLUDE 'sub/own\nOWN\nless.bdf'\n",
       {"sub/own"},
       false},
      {"an include statement never goes on a name",
       "INCLUDE 'sub/long_\nINCLUDE 'sub/it''s.bdf'\nname.bdf'\n",
       "$BJ$INCLUDE 'sub/long_\n$BJ$Unable to find the file sub/long_\n"
       "$BJ$INCLUDE 'sub/it''s.bdf'\nQ1\nname.bdf'\n",
       {"sub/long_", "sub/it's.bdf"},
       true},
      {"inside an included file, copied",
       "INCLUDE 'inner.bdf'\n",
       "$BJ$INCLUDE 'inner.bdf'\nINCLUDE 'sub/long_\n  name.bdf'\n",
       {"inner.bdf"},
       false},
      {"two in a row",
       "INCLUDE 'sub/long_\nname.bdf'\nINCLUDE \"sub/deep/\nthree.bdf\"\n",
       "$BJ$INCLUDE 'sub/long_\n$BJ$name.bdf'\nL1\n$BJ$INCLUDE \"sub/deep/\n$BJ$three.bdf\"\n"
       "T1\nT2\n",
       {"sub/long_name.bdf", "sub/deep/three.bdf"},
       false},
  };
  for (const DeckCase& each : cases) {
    ExpectMerged(each);
  }
}

// In a deck held open, the lines looked at for a name's rest are read from the file: those that
// carry no name on are copied from there as they stand, or read again as statements.
TEST_F(MergeRun, IncludeNamesGoOnOverLinesOfAHeldDeck) {
  Write("sub/long_name.bdf", "L1\n");
  std::string padding;
  for (int i = 0; padding.size() < (std::size_t{3} << 19); ++i) {
    padding += "GRID    " + std::to_string(i) + "       0       1.0\r\n";
  }
  // The last statement is looked at as the rest of the one before it, then read on its own.
  const std::string tail =
      "INCLUDE 'sub/nos\r\n  uch.bdf'\r\nINCLUDE 'sub/long_\r\n name.bdf'\r\nINCLUDE 'sub/\r\n"
      "INCLUDE 'sub/long_\r\n name.bdf'\r\n";
  Write("deck.dat", padding + tail + padding);
  const std::int64_t paddingLines = std::ssize(PlainSplit(padding));
  const RunResult result = Run({"deck.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout,
            testing::MergedRun(
                "deck.dat", 2 * paddingLines + 7,
                {"INCLUDE " + HostPath("sub/nos"), "INCLUDE " + HostPath("sub/long_name.bdf"),
                 "INCLUDE " + HostPath("sub/"), "INCLUDE " + HostPath("sub/long_name.bdf")},
                2 * paddingLines + 11, true));
  EXPECT_TRUE(Read("deck.dat.bdf") ==
              padding + "$BJ$INCLUDE 'sub/nos\r\n" +
                  HostPath("$BJ$Unable to find the file sub/nos") +
                  "\r\n  uch.bdf'\r\n$BJ$INCLUDE 'sub/long_\r\n$BJ$ name.bdf'\r\nL1\r\n"
                  "$BJ$INCLUDE 'sub/\r\n" +
                  HostPath("$BJ$Unable to find the file sub/") +
                  "\r\n$BJ$INCLUDE 'sub/long_\r\n$BJ$ name.bdf'\r\nL1\r\n" + padding);
}

// The shapes of continued names that the solvers read too: a folder called INCLUDE at the start of
// a line, comment lines among the name's lines, and a joined name that wins over the file that the
// statement's own line names, a closing quote alone included.
TEST_F(MergesDecks, ContinuedNamesAsTheSolversReadThem) {
  Write("model/INCLUDE/panel.blk", "P1\n");
  Write("sub/long_name.bdf", "L1\n");
  Write("sub/own", "OWN\n");
  Write("sub/ownname.bdf", "NAME\n");
  const DeckCase cases[] = {
      {"a folder called INCLUDE at the start of a line",
       "INCLUDE 'model/\nINCLUDE/panel.blk'\nGRID\n",
       "$BJ$INCLUDE 'model/\n$BJ$INCLUDE/panel.blk'\nP1\nGRID\n",
       {"model/INCLUDE/panel.blk"},
       false},
      {"that line's name joined is no file: two statements of their own",
       "INCLUDE 'model/\nINCLUDE/nosuch.blk'\n",
       "$BJ$INCLUDE 'model/\n$BJ$Unable to find the file model/\n$BJ$INCLUDE/nosuch.blk'\n"
       "$BJ$Unable to find the file /nosuch.blk'\n",
       {"model/", "/nosuch.blk'"},
       true},
      {"comment lines among the name's lines, a quote in one",
       "INCLUDE 'sub/long_\n$ the panel's name\n  $\nname.bdf'\n",
       "$BJ$INCLUDE 'sub/long_\n$BJ$$ the panel's name\n$BJ$  $\n$BJ$name.bdf'\nL1\n",
       {"sub/long_name.bdf"},
       false},
      {"the own line's name is a file, the joined one another",
       "INCLUDE 'sub/own\nname.bdf'\n",
       "$BJ$INCLUDE 'sub/own\n$BJ$name.bdf'\nNAME\n",
       {"sub/ownname.bdf"},
       false},
      {"a closing quote alone on the next line",
       "INCLUDE 'sub/own\n'\nGRID\n",
       "$BJ$INCLUDE 'sub/own\n$BJ$'\nOWN\nGRID\n",
       {"sub/own"},
       false},
  };
  for (const DeckCase& each : cases) {
    ExpectMerged(each);
  }
}

// An include name that starts with a logical symbol, as the site's solver reads it: the file is
// looked for in the folder that the environment variable of that name holds, when the name as
// written finds none.
TEST_F(MergeRun, LogicalSymbolsInIncludeNames) {
  Write("model/BULK/CONM2/conm.blk", "CONM2 1\n");
  Write("model/inner.bdf", "INCLUDE 'BULK:CONM2/conm.blk'\n");
  const bool windows = Host.Separator == '\\';
  const std::string bulk = (dir_ / "model" / "BULK").string();
  const std::string inBulk = bulk + Host.Separator + HostPath("CONM2/conm.blk");
  const struct {
    const char* What;
    std::vector<std::string> Environment;
    std::string Deck;
    std::string Output;             // with LF breaks, which the program writes as CR LF
    std::vector<std::string> Said;  // the console's lines after "INCLUDE "
    bool ErrorSeen;
    bool PosixOnly = false;  // the last case: its file stays
  } cases[] = {
      {"found in the variable's folder",
       {"BULK=" + bulk},
       "BEGIN BULK\nINCLUDE 'BULK:CONM2/conm.blk'\nENDDATA\n",
       "BEGIN BULK\n$BJ$INCLUDE 'BULK:CONM2/conm.blk'\nCONM2 1\nENDDATA\n",
       {inBulk},
       false},
      {"a value that ends with a slash",
       {"BULK=" + bulk + "/"},
       "INCLUDE \"BULK:CONM2\\conm.blk\"\n",
       "$BJ$INCLUDE \"BULK:CONM2\\conm.blk\"\nCONM2 1\n",
       {bulk + "/" + HostPath("CONM2/conm.blk")},
       false},
      {"unset and empty variables leave the include missing",
       {"EMPTY_SYM="},
       "INCLUDE 'NO_SUCH_SYM:conm.blk'\nINCLUDE 'EMPTY_SYM:conm.blk'\n",
       "$BJ$INCLUDE 'NO_SUCH_SYM:conm.blk'\n$BJ$Unable to find the file NO_SUCH_SYM:conm.blk\n"
       "$BJ$INCLUDE 'EMPTY_SYM:conm.blk'\n$BJ$Unable to find the file EMPTY_SYM:conm.blk\n",
       {"NO_SUCH_SYM:conm.blk", "EMPTY_SYM:conm.blk"},
       true},
      {"one letter is a drive, never a symbol",
       {"C=" + bulk},
       "INCLUDE 'C:CONM2/conm.blk'\n",
       "$BJ$INCLUDE 'C:CONM2/conm.blk'\n$BJ$Unable to find the file " +
           HostPath("C:CONM2/conm.blk") + "\n",
       {HostPath("C:CONM2/conm.blk")},
       true},
      {"the variable's name in another letter case: Windows' environment finds it",
       {"bulk=" + bulk},
       "INCLUDE 'BULK:CONM2/conm.blk'\n",
       windows ? "$BJ$INCLUDE 'BULK:CONM2/conm.blk'\nCONM2 1\n"
               : "$BJ$INCLUDE 'BULK:CONM2/conm.blk'\n$BJ$Unable to find the file "
                 "BULK:CONM2/conm.blk\n",
       {windows ? inBulk : "BULK:CONM2/conm.blk"},
       !windows},
      {"a symbol with a continued name",
       {"BULK=" + bulk},
       "INCLUDE 'BULK:CONM2/\n  conm.blk'\n$\n",
       "$BJ$INCLUDE 'BULK:CONM2/\n$BJ$  conm.blk'\nCONM2 1\n$\n",
       {inBulk},
       false},
      {"inside an included file, copied",
       {"BULK=" + bulk},
       "INCLUDE 'model/inner.bdf'\n",
       "$BJ$INCLUDE 'model/inner.bdf'\nINCLUDE 'BULK:CONM2/conm.blk'\n",
       {HostPath("model/inner.bdf")},
       false},
      {"the name as written wins",
       {"BULK=" + bulk},
       "INCLUDE 'BULK:CONM2/conm.blk'\n",
       "$BJ$INCLUDE 'BULK:CONM2/conm.blk'\nAS WRITTEN\n",
       {"BULK:CONM2/conm.blk"},
       false,
       true},
  };
  for (const auto& each : cases) {
    if (each.PosixOnly) {
      if (windows) {
        continue;  // no Windows file's name holds a colon
      }
      Write("BULK:CONM2/conm.blk", "AS WRITTEN\n");
    }
    SCOPED_TRACE(each.What);
    Write("deck.dat", each.Deck);
    std::vector<std::string> said;
    for (const std::string& name : each.Said) {
      said.push_back("INCLUDE " + name);
    }
    std::string output;
    for (const std::string& line : PlainSplit(each.Output)) {
      output += line + "\r\n";
    }
    RunOptions options;
    options.Environment = each.Environment;
    const RunResult result = Run({"deck.dat"}, options);
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout,
              testing::MergedRun("deck.dat", std::ssize(PlainSplit(each.Deck)), said,
                                 std::ssize(PlainSplit(each.Output)), each.ErrorSeen));
    EXPECT_EQ(Read("deck.dat.bdf"), output);
  }
}

// A statement inside an included file of another folder than the deck's, that names a file beside
// that included file by its name alone, keeps naming that file in the merged deck, which is read
// from the deck's folder: it is written again with the folder part of the deck's statement in
// front, its own lines kept before it as comments. Every other statement stays as it stands. The
// deck is m/deck.dat; "@" in a text stands for the test's folder.
TEST_F(MergeRun, NestedStatementsKeepTheirFile) {
  const std::string longFolder =
      "a_folder_whose_name_is_long_enough_that_the_statement_passes_72_columns";
  const std::string longStatement = "INCLUDE '" + longFolder + "/b.inc'";
  const std::string lib = (dir_ / "lib").string();
  const struct {
    const char* What;
    std::vector<std::pair<std::string, std::string>> Files;
    std::string Deck;
    std::string Output;             // with LF breaks, which the program writes as CR LF
    std::vector<std::string> Said;  // the console's lines after "INCLUDE ", written with '/'
    std::vector<std::string> Environment = {};
  } cases[] = {
      {"a bare name beside the included file",
       {{"m/sub/a.inc", "A1\nINCLUDE 'b.inc'\nA2\n"}, {"m/sub/b.inc", "B\n"}},
       "SOL 101\nINCLUDE 'sub/a.inc'\nCEND\nBEGIN BULK\nENDDATA\n",
       "SOL 101\n$BJ$INCLUDE 'sub/a.inc'\nA1\n$BJN$INCLUDE 'b.inc'\nINCLUDE 'sub/b.inc'\nA2\n"
       "CEND\nBEGIN BULK\nENDDATA\n",
       {"sub/a.inc"}},
      {"the same name in the deck's folder too: the one beside wins",
       {{"m/sub/a.inc", "INCLUDE 'b.inc'\n"}, {"m/sub/b.inc", "B\n"}, {"m/b.inc", "not this\n"}},
       "INCLUDE 'sub/a.inc'\n",
       "$BJ$INCLUDE 'sub/a.inc'\n$BJN$INCLUDE 'b.inc'\nINCLUDE 'sub/b.inc'\n",
       {"sub/a.inc"}},
      {"unquoted and lower case, in any letter case of the file's",
       {{"m/sub/a.inc", "include b.inc\ninclude B.INC\n"}, {"m/sub/b.inc", "B\n"}},
       "INCLUDE 'sub/a.inc'\n",
       "$BJ$INCLUDE 'sub/a.inc'\n$BJN$include b.inc\ninclude 'sub/b.inc'\n$BJN$include B.INC\n"
       "include 'sub/B.INC'\n",
       {"sub/a.inc"}},
      {"the deck's statement with backslashes",
       {{"m/sub/dir/a.inc", "INCLUDE 'b.inc'\n"}, {"m/sub/dir/b.inc", "B\n"}},
       "INCLUDE 'sub\\dir\\a.inc'\n",
       "$BJ$INCLUDE 'sub\\dir\\a.inc'\n$BJN$INCLUDE 'b.inc'\nINCLUDE 'sub\\dir\\b.inc'\n",
       {"sub/dir/a.inc"}},
      {"with ..",
       {{"lib/a.inc", "INCLUDE 'b.inc'\n"}, {"lib/b.inc", "B\n"}},
       "INCLUDE '../lib/a.inc'\n",
       "$BJ$INCLUDE '../lib/a.inc'\n$BJN$INCLUDE 'b.inc'\nINCLUDE '../lib/b.inc'\n",
       {"../lib/a.inc"}},
      {"through a symbol",
       {{"lib/a.inc", "INCLUDE 'b.inc'\n"}, {"lib/b.inc", "B\n"}},
       "INCLUDE 'LIB_DIR:a.inc'\n",
       "$BJ$INCLUDE 'LIB_DIR:a.inc'\n$BJN$INCLUDE 'b.inc'\nINCLUDE 'LIB_DIR:b.inc'\n",
       {"@/lib/a.inc"},
       {"LIB_DIR=" + lib}},
      {"the deck's statement continued over two lines",
       {{"m/sub/a.inc", "INCLUDE 'b.inc'\n"}, {"m/sub/b.inc", "B\n"}},
       "INCLUDE 'sub/\n        a.inc'\n",
       "$BJ$INCLUDE 'sub/\n$BJ$        a.inc'\n$BJN$INCLUDE 'b.inc'\nINCLUDE 'sub/b.inc'\n",
       {"sub/a.inc"}},
      {"a folder long enough that the statement passes 72 columns",
       {{"m/" + longFolder + "/a.inc", "INCLUDE 'b.inc'\n"}, {"m/" + longFolder + "/b.inc", "B\n"}},
       "INCLUDE '" + longFolder + "/a.inc'\n",
       "$BJ$INCLUDE '" + longFolder + "/a.inc'\n$BJN$INCLUDE 'b.inc'\n" +
           longStatement.substr(0, 72) + "\n        " + longStatement.substr(72) + "\n",
       {longFolder + "/a.inc"}},
      {"the nested statement continued, with a comment after it",
       {{"m/sub/a.inc", "INCLUDE 'b.\n  inc' $ the b part\nA2\n"}, {"m/sub/b.inc", "B\n"}},
       "INCLUDE 'sub/a.inc'\n",
       "$BJ$INCLUDE 'sub/a.inc'\n$BJN$INCLUDE 'b.\n$BJN$  inc' $ the b part\n"
       "INCLUDE 'sub/b.inc'\nA2\n",
       {"sub/a.inc"}},
      {"names left as they stand",
       {{"m/sub/a.inc",
         "INCLUDE 'sub2/c.inc'\nINCLUDE '@/m/sub/b.inc'\nINCLUDE 'LIB_DIR:b.inc'\n"
         "INCLUDE 'none.inc'\n"},
        {"m/sub/sub2/c.inc", "C\n"},
        {"m/sub/b.inc", "B\n"},
        {"m/c.inc", "INCLUDE 'b.inc'\n"},
        {"m/d.inc", "INCLUDE 'b.inc'\n"},
        {"m/b.inc", "B0\n"},
        {"lib/b.inc", "B\n"}},
       "INCLUDE 'sub/a.inc'\nINCLUDE 'c.inc'\nINCLUDE './d.inc'\n",
       "$BJ$INCLUDE 'sub/a.inc'\nINCLUDE 'sub2/c.inc'\nINCLUDE '@/m/sub/b.inc'\n"
       "INCLUDE 'LIB_DIR:b.inc'\nINCLUDE 'none.inc'\n$BJ$INCLUDE 'c.inc'\nINCLUDE 'b.inc'\n"
       "$BJ$INCLUDE './d.inc'\nINCLUDE 'b.inc'\n",
       {"sub/a.inc", "c.inc", "./d.inc"},
       {"LIB_DIR=" + lib}},
  };
  const auto inFolder = [this](std::string text) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
      text.replace(at, 1, dir_.string());
    }
    return text;
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.What);
    fs::remove_all(dir_);
    for (const auto& [name, bytes] : each.Files) {
      Write(name, inFolder(bytes));
    }
    const std::string deck = inFolder(each.Deck);
    Write("m/deck.dat", deck);
    std::vector<std::string> said;
    for (const std::string& name : each.Said) {
      said.push_back("INCLUDE " + HostPath(inFolder(name)));
    }
    std::string output;
    for (const std::string& line : PlainSplit(inFolder(each.Output))) {
      output += line + "\r\n";
    }
    RunOptions options;
    options.Environment = each.Environment;
    const RunResult result = Run({HostPath("m/deck.dat")}, options);
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout,
              testing::MergedRun(HostPath("m/deck.dat"), std::ssize(PlainSplit(deck)), said,
                                 std::ssize(PlainSplit(output)), false));
    EXPECT_EQ(Read("m/deck.dat.bdf"), output);
  }
}

// A nested statement in the middle of a large included file, which is held and copied file to
// file around it, and one on its last line, which has no break.
TEST_F(MergeRun, NestedStatementsOfALargeFile) {
  std::string half;
  for (int i = 0; half.size() < (std::size_t{5} << 20); ++i) {
    half += "GRID    " + std::to_string(i) + "       0       1.0     2.0\r\n";
  }
  Write("sub/big.bdf", half + "INCLUDE 'b.inc'\r\n" + half + "include 'b.inc'");
  Write("sub/b.inc", "B\n");
  Write("deck.dat", "A\nINCLUDE 'sub/big.bdf'\nZ\n");
  const std::int64_t halfLines = std::ssize(PlainSplit(half));
  const RunResult result = Run({"deck.dat"});
  EXPECT_EQ(result.Stdout, testing::MergedRun("deck.dat", 3, {"INCLUDE " + HostPath("sub/big.bdf")},
                                              2 * halfLines + 7, false));
  EXPECT_TRUE(Read("deck.dat.bdf") == "A\r\n$BJ$INCLUDE 'sub/big.bdf'\r\n" + half +
                                          "$BJN$INCLUDE 'b.inc'\r\nINCLUDE 'sub/b.inc'\r\n" + half +
                                          "$BJN$include 'b.inc'\r\ninclude 'sub/b.inc'\r\nZ\r\n");
}

// Each merge of the merged deck takes it one level deeper: a deck three levels deep, with a file's
// name alone at each level below the first, reads as one deck after three runs.
TEST_F(MergeRun, MergingAgainGoesOneLevelDeeper) {
  Write("deck.dat", "SOL 101\nCEND\nBEGIN BULK\nINCLUDE 'model/part.inc'\nENDDATA\n");
  Write("model/part.inc", "PSHELL  1       1       0.1\nINCLUDE 'mesh.inc'\n");
  Write("model/mesh.inc",
        "CQUAD4  1       1       1       2       3       4\nINCLUDE 'grids.inc'\n");
  Write("model/grids.inc", "GRID    1               0.      0.      0.\n");
  const std::string merged[] = {
      "SOL 101\r\nCEND\r\nBEGIN BULK\r\n$BJ$INCLUDE 'model/part.inc'\r\n"
      "PSHELL  1       1       0.1\r\n$BJN$INCLUDE 'mesh.inc'\r\nINCLUDE 'model/mesh.inc'\r\n"
      "ENDDATA\r\n",
      "SOL 101\r\nCEND\r\nBEGIN BULK\r\n$BJ$INCLUDE 'model/part.inc'\r\n"
      "PSHELL  1       1       0.1\r\n$BJN$INCLUDE 'mesh.inc'\r\n$BJ$INCLUDE 'model/mesh.inc'\r\n"
      "CQUAD4  1       1       1       2       3       4\r\n$BJN$INCLUDE 'grids.inc'\r\n"
      "INCLUDE 'model/grids.inc'\r\nENDDATA\r\n",
      "SOL 101\r\nCEND\r\nBEGIN BULK\r\n$BJ$INCLUDE 'model/part.inc'\r\n"
      "PSHELL  1       1       0.1\r\n$BJN$INCLUDE 'mesh.inc'\r\n$BJ$INCLUDE 'model/mesh.inc'\r\n"
      "CQUAD4  1       1       1       2       3       4\r\n$BJN$INCLUDE 'grids.inc'\r\n"
      "$BJ$INCLUDE 'model/grids.inc'\r\nGRID    1               0.      0.      0.\r\n"
      "ENDDATA\r\n",
  };
  const char* said[] = {"model/part.inc", "model/mesh.inc", "model/grids.inc"};
  std::string deck = "deck.dat";
  std::int64_t linesRead = 5;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    const RunResult result = Run({deck});
    const std::int64_t linesWritten = std::ssize(PlainSplit(merged[run]));
    EXPECT_EQ(result.Stdout, testing::MergedRun(deck, linesRead, {"INCLUDE " + HostPath(said[run])},
                                                linesWritten, false));
    EXPECT_EQ(Read(deck + ".bdf"), merged[run]);
    deck += ".bdf";
    linesRead = linesWritten;
  }
  // No statement is left for a fourth run.
  const RunResult last = Run({deck});
  EXPECT_EQ(last.Stdout, testing::MergedRun(deck, linesRead, {}, linesRead, false));
}

TEST_F(MergeRun, ClosedStandardInputFailsTheFinalWait) {
  Write("deck.dat", "A\n");
  const RunResult result = Run({"deck.dat"}, {.StdinKind = Input::Closed});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(MaskOffset(result.Stdout), ExpectedTranscript()
                                               .Reading("deck.dat")
                                               .LinesRead(1)
                                               .Writing("deck.dat.bdf")
                                               .LinesWritten(1)
                                               .WellDone() +
                                           ReportHead("EInOutError") + "Erreur E/S 104.\r\n");
  EXPECT_EQ(Read("deck.dat.bdf"), "A\r\n");
}

}  // namespace
}  // namespace bulkjoin::e2e
