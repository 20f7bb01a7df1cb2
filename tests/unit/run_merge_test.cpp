// The whole run driven in memory: the arguments or the chooser, the files and their faults, and
// what reaches the console and when, compared byte for byte.
#include "run/run_merge.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "expected_transcript.h"
#include "fake_host.h"

namespace bulkjoin {
namespace {

using testing::ChosenAndMerged;
using testing::ExpectedTranscript;
using testing::FakeHost;

// A failure report's head, with the fake host's module name and code offset.
std::string Head(const std::string& kind, bool utf8 = true) {
  // The only accented letter here is two bytes in UTF-8 and the single byte E0 otherwise. The head
  // ends in a lone \n, while the message that the cases append ends in \r\n: both count, as
  // transcripts are compared byte for byte.
  return "Exception " + kind + " dans le module bulkjoin " + (utf8 ? "\xC3\xA0" : "\xE0") +
         " 00001A2B.\n";
}

// One row of Cases(), filled by position, so the order of the fields matters. The test body runs
// each row twice, once per output kind, on a fresh FakeHost.
struct RunCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> files;
  // Called after the arguments, files and Chosen are set, so it can override them, and before
  // Kind, Input and AtFirstRead, which the test body then sets itself. It must hold a function:
  // calling an empty std::function throws.
  std::function<void(FakeHost&)> arrange;
  // Everything the run writes, failure reports included, in the order it appears.
  std::string transcript;
  // 1 goes with a report headed by Head. A missing deck, a missing include or a cut at a NUL ends
  // in SomeError, yet still expects 0.
  int exitStatus;
  // The output file's bytes afterwards; nullopt when there is none.
  std::optional<std::string> output;
  // The run waits for Enter after its final status, and only then.
  bool waits;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.name;
}

// The line ends differ on purpose of coverage: \n in the deck, \r\n in the part, and none after
// P2, the part's last line.
const std::map<std::string, std::string> DeckAndPart = {{"deck.dat", "A\nINCLUDE part.bdf\nZ\n"},
                                                        {"part.bdf", "P1\r\nP2"}};
// Each line comes out with \r\n, P2 included, and the INCLUDE line stays as a $BJ$ comment ahead
// of the part's lines. That makes A, the comment, P1, P2 and Z: the 5 given to LinesWritten.
const std::string Merged = "A\r\n$BJ$INCLUDE part.bdf\r\nP1\r\nP2\r\nZ\r\n";
// The start shared by runs that fail on the part itself: the include is announced before the part
// is opened, and the output is not yet mentioned. Cases extend a copy, so this constant stays as
// it is.
const ExpectedTranscript UpToPart =
    ExpectedTranscript().Reading("deck.dat").LinesRead(3).Include("part.bdf");
// The output is announced before it is opened, so even a run that cannot create it has the Writing
// line before its report.
const ExpectedTranscript UpToWriting = ExpectedTranscript()
                                           .Reading("deck.dat")
                                           .LinesRead(3)
                                           .Include("part.bdf")
                                           .Writing("deck.dat.bdf");

// Each name becomes part of a GoogleTest test name, so it must be unique and made of letters,
// digits or underscores.
std::vector<RunCase> Cases() {
  // A callable that does nothing, because the test body calls arrange without checking it.
  const auto nothing = [](FakeHost&) {};
  return {
      {"Merged",
       {"deck.dat"},
       DeckAndPart,
       nothing,
       ExpectedTranscript(UpToWriting).LinesWritten(5).WellDone(),
       0,
       Merged,
       true},
      {"FurtherArgumentsIgnored",
       {"deck.dat", "other.dat"},
       DeckAndPart,
       nothing,
       ExpectedTranscript(UpToWriting).LinesWritten(5).WellDone(),
       0,
       Merged,
       true},
      {"EmptyDeck",
       {"deck.dat"},
       {{"deck.dat", ""}},
       nothing,
       ExpectedTranscript()
           .Reading("deck.dat")
           .LinesRead(0)
           .Writing("deck.dat.bdf")
           .LinesWritten(0)
           .WellDone(),
       0,
       "",
       true},
      // The output is complete before the wait, which fails.
      {"StandardInputFailsAtTheWait",
       {"deck.dat"},
       DeckAndPart,
       [](FakeHost& host) { host.Screen.ReadCode = InputUnavailable; },
       ExpectedTranscript(UpToWriting)
           .LinesWritten(5)
           .WellDone()
           .Report(Head("EInOutError") + "Erreur E/S 104.\r\n"),
       1,
       Merged,
       true},
      {"Version",
       {"-V"},
       DeckAndPart,
       nothing,
       "Bulkjoin " + std::string(ProgramVersion) + "\r\n",
       0,
       std::nullopt,
       false},
      // Help and version write as the transcript does, and fail as it does.
      {"HelpWithoutStandardOutput",
       {"--help"},
       DeckAndPart,
       [](FakeHost& host) { host.Screen.KindCode = OutputUnavailable; },
       Head("EInOutError") + "Erreur E/S 105.\r\n",
       1,
       std::nullopt,
       false},
      {"ChooserCancelled",
       {},
       DeckAndPart,
       [](FakeHost& host) { host.Chosen.reset(); },
       ExpectedTranscript().Choosing(),
       0,
       std::nullopt,
       false},
      {"ChooserChose",
       {},
       DeckAndPart,
       [](FakeHost& host) { host.Chosen = "deck.dat"; },
       ExpectedTranscript()
           .Choosing()
           .Reading("deck.dat")
           .LinesRead(3)
           .Include("part.bdf")
           .Writing("deck.dat.bdf")
           .LinesWritten(5)
           .WellDone(),
       0,
       Merged,
       true},
      {"MissingDeck",
       {"gone.dat"},
       DeckAndPart,
       nothing,
       ExpectedTranscript().Reading("gone.dat").SomeError(),
       0,
       std::nullopt,
       true},
      {"MissingInclude",
       {"deck.dat"},
       {{"deck.dat", "INCLUDE gone.bdf\nB\n"}},
       nothing,
       ExpectedTranscript()
           .Reading("deck.dat")
           .LinesRead(2)
           .Include("gone.bdf")
           .Writing("deck.dat.bdf")
           .LinesWritten(3)
           .SomeError(),
       0,
       "$BJ$INCLUDE gone.bdf\r\n$BJ$Unable to find the file gone.bdf\r\nB\r\n",
       true},
      {"IncludeCutAtNul",
       {"deck.dat"},
       {{"deck.dat", "INCLUDE part.bdf\n"}, {"part.bdf", std::string("P\nQ\0R\n", 6)}},
       nothing,
       ExpectedTranscript()
           .Reading("deck.dat")
           .LinesRead(1)
           .Include("part.bdf")
           .NulCut("part.bdf")
           .Writing("deck.dat.bdf")
           .LinesWritten(3)
           .SomeError(),
       0,
       "$BJ$INCLUDE part.bdf\r\nP\r\nQ\r\n",
       true},
      {"DeckCutAtNul",
       {"deck.dat"},
       {{"deck.dat", std::string("A\nB\0C\n", 6)}},
       nothing,
       ExpectedTranscript()
           .Reading("deck.dat")
           .LinesReadCutAtNul(2, "deck.dat")
           .Writing("deck.dat.bdf")
           .LinesWritten(2)
           .SomeError(),
       0,
       "A\r\nB\r\n",
       true},
      {"OutputIsAnInput",
       {"deck.dat"},
       {{"deck.dat", "INCLUDE deck.dat.bdf\n"}, {"deck.dat.bdf", "X\n"}},
       nothing,
       ExpectedTranscript()
           .Reading("deck.dat")
           .LinesRead(1)
           .Include("deck.dat.bdf")
           .Writing("deck.dat.bdf")
           .Report(Head("EFCreateError") +
                   "Impossible de cr\xC3\xA9"
                   "er le fichier deck.dat.bdf : ce fichier est lu par la fusion.\r\n"),
       1,
       "X\n",
       false},
      {"DeckCannotBeOpened",
       {"deck.dat"},
       DeckAndPart,
       [](FakeHost& host) { host.Disk.Locked.insert("deck.dat"); },
       ExpectedTranscript()
           .Reading("deck.dat")
           .Report(Head("EFOpenError") + "Impossible d'ouvrir le fichier deck.dat.\r\n"),
       1,
       std::nullopt,
       false},
      {"IncludeCannotBeOpened",
       {"deck.dat"},
       DeckAndPart,
       [](FakeHost& host) { host.Disk.Locked.insert("part.bdf"); },
       ExpectedTranscript(UpToPart).Report(Head("EFOpenError") +
                                           "Impossible d'ouvrir le fichier part.bdf.\r\n"),
       1,
       std::nullopt,
       false},
      {"IncludeCannotBeRead",
       {"deck.dat"},
       DeckAndPart,
       [](FakeHost& host) { host.Disk.Unreadable.insert("part.bdf"); },
       ExpectedTranscript(UpToPart).Report(Head("EReadError") +
                                           "Erreur de lecture du fichier part.bdf.\r\n"),
       1,
       std::nullopt,
       false},
      {"OutputCannotBeOpened",
       {"deck.dat"},
       DeckAndPart,
       [](FakeHost& host) { host.Disk.Locked.insert("deck.dat.bdf"); },
       ExpectedTranscript(UpToWriting)
           .Report(Head("EFCreateError") + "Impossible de cr\xC3\xA9"
                                           "er le fichier deck.dat.bdf.\r\n"),
       1,
       std::nullopt,
       false},
      // A partial output is removed before the failure is reported.
      {"OutputCannotBeWritten",
       {"deck.dat"},
       DeckAndPart,
       [](FakeHost& host) { host.Disk.WriteLimit = 10; },
       ExpectedTranscript(UpToWriting)
           .Report(Head("EWriteError") + "Erreur d'\xC3\xA9"
                                         "criture dans le flux.\r\n"),
       1,
       std::nullopt,
       false},
      // Windows names, and a report in the user's single-byte code page.
      {"WindowsPathsAndSingleByteReport",
       {"C:\\m\\deck.dat"},
       {{"C:\\m\\deck.dat", "INCLUDE 'sub/part.bdf'\n"}, {"C:\\m\\sub\\part.bdf", "P\n"}},
       [](FakeHost& host) {
         // With this style the quoted 'sub/part.bdf' is shown as sub\part.bdf and looked up beside
         // the deck, as C:\m\sub\part.bdf.
         host.Style = WindowsPaths;
         // The accented letters of the report are then single bytes, E0 in the head and E9 in the
         // message, hence Head(..., false).
         host.Screen.Utf8 = false;
         // Locking the output makes the run fail after its Writing line, which brings out a report
         // that contains a Windows path.
         host.Disk.Locked.insert("C:\\m\\deck.dat.bdf");
       },
       ExpectedTranscript()
           .Reading("C:\\m\\deck.dat")
           .LinesRead(1)
           .Include("sub\\part.bdf")
           .Writing("C:\\m\\deck.dat.bdf")
           .Report(Head("EFCreateError", false) + "Impossible de cr\xE9"
                                                  "er le fichier C:\\m\\deck.dat.bdf.\r\n"),
       1,
       std::nullopt,
       false},
  };
}

class RunMergeTest : public ::testing::TestWithParam<RunCase> {};

// Each case as a console sees it (every line written at once) and as a pipe does (gathered): the
// same bytes. On a console, everything up to the final status is out before the wait begins.
TEST_P(RunMergeTest, TranscriptOutputAndExitStatus) {
  const RunCase& c = GetParam();
  // The kind must change when bytes are written, not which bytes, so both passes share one
  // expected transcript.
  for (const OutputKind kind : {OutputKind::Console, OutputKind::FileOrPipe}) {
    SCOPED_TRACE(kind == OutputKind::Console ? "console" : "pipe");
    FakeHost host;
    host.Args = c.args;
    host.Disk.Files = c.files;
    // Cases without arguments replace this in arrange. With arguments the chooser must stay shut,
    // and a run that used this name would show it in the transcript.
    host.Chosen = "not chosen";
    c.arrange(host);
    host.Screen.Kind = kind;
    // One Enter, enough for the single wait a run may make.
    host.Screen.Input = "\n";
    // Stays nullopt when the run never reads, so has_value() tells whether it waited. A read that
    // fails counts too, as StandardInputFailsAtTheWait expects.
    std::optional<std::string> atWait;
    host.Screen.AtFirstRead = [&host, &atWait] { atWait = host.Screen.Written(); };

    EXPECT_EQ(RunMerge(host), c.exitStatus);
    EXPECT_EQ(host.Screen.Written(), c.transcript);
    // Opened exactly once without arguments, and not at all with them.
    EXPECT_EQ(host.ChooserOpened, c.args.empty() ? 1 : 0);
    // The output is named after the deck: the first argument plus .bdf. Without arguments it is
    // deck.dat.bdf, from the only deck the chooser cases pick. For an option such as -V the lookup
    // is for -V.bdf, which must not exist.
    const auto output =
        host.Disk.Files.find(c.args.empty() ? "deck.dat.bdf" : c.args.front() + ".bdf");
    // The optional keeps an absent output apart from an empty one: EmptyDeck expects an existing
    // file of no bytes.
    EXPECT_EQ(output != host.Disk.Files.end() ? std::optional(output->second) : std::nullopt,
              c.output);
    EXPECT_EQ(atWait.has_value(), c.waits);
    // Only a console is held to this: a pipe's output is gathered, so its bytes may still be
    // pending when the wait begins.
    if (c.waits && kind == OutputKind::Console) {
      // Finds the end of the last line that starts with "! ". In "a\r\n! ok\r\nz", rfind gives 1,
      // adding 2 skips to the "!" at 3, and find gives 7, so the 9 bytes kept end just after the
      // status line. Whatever follows, such as the report of a failed read, is written after the
      // wait. A waiting case must therefore contain such a line.
      const std::size_t status = c.transcript.find("\r\n", c.transcript.rfind("\r\n! ") + 2);
      EXPECT_EQ(atWait, c.transcript.substr(0, status + 2));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, RunMergeTest, ::testing::ValuesIn(Cases()),
                         [](const auto& test) { return std::string(test.param.name); });

// The first argument alone is an option, and only when no file or folder of its name is in the
// current folder: then it is a deck as before.
TEST(RunMerge, HelpAndVersion) {
  // Deck means that the argument is taken as a deck's name, whether or not such a deck exists.
  enum Answer { Help, Version, Deck };
  // Options are case-sensitive: -V is the version, while -v and --HELP are decks. Arguments after
  // an option do not cancel it, and an option after a deck is not one.
  const struct {
    std::vector<std::string> args;
    Answer answer;
    // Whether the host takes /? as a request for help. Without it, /? is a deck's name.
    bool slashQuestion = false;
    // Extra files put on the disk. One named --help turns that argument back into a deck.
    std::vector<std::string> files = {};
    // Folders count as well as files: one named -V is enough to make -V a deck.
    std::set<std::string> folders = {};
  } cases[] = {
      {{"--help"}, Help},
      {{"-h", "deck.dat"}, Help},
      {{"--version"}, Version},
      {{"-V"}, Version},
      {{"/?"}, Help, true},
      {{"/?"}, Deck},
      {{"--help"}, Deck, false, {"--help"}},
      {{"-V"}, Deck, false, {}, {"-V"}},
      {{"deck.dat", "--help"}, Deck},
      {{"--HELP"}, Deck},
      {{"-v"}, Deck},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FakeHost host;
    host.Args = c.args;
    host.SlashQuestion = c.slashQuestion;
    host.Disk.Files = DeckAndPart;
    for (const std::string& file : c.files) {
      host.Disk.Files[file] = "A\n";
    }
    host.Disk.Folders = c.folders;
    host.Screen.Input = "\n";
    bool waited = false;
    host.Screen.AtFirstRead = [&waited] { waited = true; };

    // The same status for the three answers. Deck rows such as --HELP name no file, and a missing
    // deck also ends in 0.
    EXPECT_EQ(RunMerge(host), 0);
    const std::string written = host.Screen.Written();
    switch (c.answer) {
      case Help:
        EXPECT_TRUE(written.starts_with("Usage: bulkjoin [DECK]\r\n")) << written;
        EXPECT_NE(written.find("bulkjoin \"" + std::string(DeckListMarker) + "\" DECK..."),
                  std::string::npos);
        EXPECT_TRUE(written.ends_with(".\r\n")) << written;
        EXPECT_EQ(written.find("Bulkjoin NASTRAN"), std::string::npos);
        break;
      case Version:
        EXPECT_EQ(written, "Bulkjoin " + std::string(ProgramVersion) + "\r\n");
        break;
      case Deck:
        // Only the start is compared, since what follows differs by row: some of these decks are
        // merged, others are missing.
        EXPECT_TRUE(written.starts_with(ExpectedTranscript().Reading(c.args.front()).Text()))
            << written;
        break;
    }
    // Help and version return at once; a deck's run waits for Enter, even if the deck was missing.
    EXPECT_EQ(waited, c.answer == Deck);
  }
}

// After the marker, each deck is merged in a run of its own but for the final wait: a failure ends
// its deck's run, the next one goes on. One summary and one wait follow, and the exit status tells
// whether any deck failed.
TEST(RunMerge, SeveralDecksSentAtOnce) {
  // No Writing line and no status line: the failure on the include ends this deck's run before its
  // output is announced.
  const std::string failed =
      ExpectedTranscript().Reading("held.dat").LinesRead(1).Include("held.bdf") +
      Head("EFOpenError") + "Impossible d'ouvrir le fichier held.bdf.\r\n";
  const std::string missing = ExpectedTranscript().Reading("gone.dat").SomeError();
  const std::string merged = ExpectedTranscript(UpToWriting).LinesWritten(5).WellDone();
  const std::string marker(DeckListMarker);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string transcript;
    int exitStatus;
    std::map<std::string, std::string> outputs;
    // Places in args of the decks, the marker being 0. Failed and missing decks are listed too,
    // while a deck picked in the dialog has no place and leaves the list empty.
    std::vector<std::size_t> decksUsed;
  } cases[] = {
      {"FailedMissingAndMerged",
       {marker, "held.dat", "gone.dat", "deck.dat"},
       failed + "\r\n" + missing + "\r\n" + merged + "\r\n! Decks well done : 1 of 3\r\n",
       1,
       {{"deck.dat.bdf", Merged}},
       {1, 2, 3}},
      {"AllWell",
       {marker, "one.dat", "deck.dat"},
       testing::MergedRun("one.dat", 1, {}, 1, false) + "\r\n" + merged +
           "\r\n! Decks well done : 2 of 2\r\n",
       0,
       {{"one.dat.bdf", "1\r\n"}, {"deck.dat.bdf", Merged}},
       {1, 2}},
      // The shortcut opened itself, without a file: the dialog.
      {"MarkerAlone", {marker}, ChosenAndMerged("one.dat"), 0, {{"one.dat.bdf", "1\r\n"}}, {}},
  };
  for (const auto& c : cases) {
    for (const OutputKind kind : {OutputKind::Console, OutputKind::FileOrPipe}) {
      SCOPED_TRACE(std::string(c.name) + (kind == OutputKind::Console ? ", console" : ", pipe"));
      FakeHost host;
      host.Args = c.args;
      host.Disk.Files = DeckAndPart;
      host.Disk.Files["one.dat"] = "1\n";
      host.Disk.Files["held.dat"] = "INCLUDE held.bdf\n";
      host.Disk.Files["held.bdf"] = "H\n";
      // The include exists but cannot be opened, which ends the run with a report. Were it merely
      // missing, the run would go on and only note it in the output, as in MissingInclude.
      host.Disk.Locked.insert("held.bdf");
      // Used only by MarkerAlone; the other rows name their decks.
      host.Chosen = "one.dat";
      host.Screen.Kind = kind;
      // More Enters than needed, so a wait after each deck would find its input and show up in
      // InputRead.
      host.Screen.Input = "\n\n\n";
      std::optional<std::string> atWait;
      host.Screen.AtFirstRead = [&host, &atWait] { atWait = host.Screen.Written(); };

      EXPECT_EQ(RunMerge(host), c.exitStatus);
      EXPECT_EQ(host.Screen.Written(), c.transcript);
      EXPECT_EQ(host.Screen.InputRead, 1U) << "one wait, at the end";
      if (kind == OutputKind::Console) {
        // Nothing is written after the wait here, so the whole transcript, summary included, must
        // already be on the console.
        EXPECT_EQ(atWait, c.transcript);
      }
      std::map<std::string, std::string> outputs;
      for (const auto& [name, bytes] : host.Disk.Files) {
        // Leaves out the two .bdf inputs. An output left behind for held.dat or gone.dat would
        // appear here as a surplus entry.
        if (name.ends_with(".bdf") && name != "part.bdf" && name != "held.bdf") {
          outputs[name] = bytes;
        }
      }
      EXPECT_EQ(outputs, c.outputs);
      EXPECT_EQ(host.DecksUsed, c.decksUsed);
    }
  }
}

// A file named as the marker is a deck like any other.
TEST(RunMerge, DeckNamedAsTheMarker) {
  const std::string marker(DeckListMarker);
  FakeHost host;
  // As the marker's name is a file on the disk, it is the deck, and deck.dat becomes a further
  // argument to ignore: it is not on the disk, yet the run reports nothing about it.
  host.Args = {marker, "deck.dat"};
  host.Disk.Files = {{marker, "M\n"}};
  EXPECT_EQ(RunMerge(host), 0);
  EXPECT_EQ(host.Screen.Written(), testing::MergedRun(marker, 1, {}, 1, false));
  EXPECT_EQ(host.Disk.Files[marker + ".bdf"], "M\r\n");
}

// Large files are held open and locked while their lines are listed: never while the run waits
// for Enter, when the user may be saving one of them again.
TEST(RunMerge, HeldFilesAreClosedBeforeTheWait) {
  // One line of 1,048,576 characters that already ends in \r\n, so the merge copies it unchanged.
  const std::string large = std::string(1 << 20, 'x') + "\r\n";
  FakeHost host;
  host.Args = {"deck.dat"};
  host.Disk.Files = {{"deck.dat", "INCLUDE part.bdf\r\n" + large}, {"part.bdf", large}};
  host.Disk.HoldFiles = true;
  host.Screen.Input = "\n";
  // If the run never waited this would stay nullopt, which differs from 0, and the last check
  // would fail.
  std::optional<std::size_t> openAtWait;
  host.Screen.AtFirstRead = [&] { openAtWait = host.Disk.OpenInputs; };

  EXPECT_EQ(RunMerge(host), 0);
  // The part's long line takes the place of the INCLUDE, ahead of the deck's own. A plain
  // comparison keeps a mismatch from printing both strings, some two million bytes each.
  EXPECT_TRUE(host.Disk.Files["deck.dat.bdf"] == "$BJ$INCLUDE part.bdf\r\n" + large + large);
  // Shows that the files really were held together; without it, the zero at the wait would also
  // pass if none had ever been kept open.
  EXPECT_EQ(host.Disk.MostOpenInputs, 2U) << "both files held while the lines were listed";
  EXPECT_EQ(openAtWait, 0U);
}

}  // namespace
}  // namespace bulkjoin
