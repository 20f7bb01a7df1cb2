// The real program, run as a user runs it: real files in a fresh folder, real processes, and the
// exact bytes of the transcript, the output and the exit status.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "run_program.h"

namespace bulkjoin::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string Banner =
    "Bulkjoin NASTRAN\r\n"
    "Merges the INCLUDE files of a NASTRAN deck - by the Bulkjoin developers\r\n"
    "\r\n";

// The transcript lines after the banner, each followed by CR LF.
std::string Transcript(std::initializer_list<std::string> lines) {
  std::string text = Banner;
  for (const std::string& line : lines) {
    text += line + "\r\n";
  }
  return text;
}

// The code offset in a failure report differs from build to build: it is the eight characters
// before the report's only LF.
std::string MaskOffset(std::string text) {
  const std::size_t lf = text.find(".\n");
  if (lf != std::string::npos && lf >= 8) {
    text.replace(lf - 8, 8, "XXXXXXXX");
  }
  return text;
}

class MergeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ =
        fs::temp_directory_path() / ("bulkjoin-e2e-" + std::to_string(::getpid())) / test->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_.parent_path()); }

  void Write(const std::string& name, const std::string& bytes) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }

  std::string Read(const std::string& name) {
    std::ifstream file(dir_ / name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  bool Exists(const std::string& name) { return fs::exists(dir_ / name); }

  RunResult Run(std::vector<std::string> arguments, RunOptions options = {}) {
    options.Arguments = std::move(arguments);
    options.Directory = dir_;
    RunResult result = RunProgram(options);
    EXPECT_EQ(result.Stderr, "") << "standard error is never used";
    return result;
  }

  fs::path dir_;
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
  EXPECT_EQ(result.Stdout, Transcript({"Reading the file :", "model.dat", "- 7 lines readed -", "",
                                       "INCLUDE mesh/grids.bdf", "INCLUDE props.bdf", "",
                                       "Writing the file :", "model.dat.bdf", "- 11 lines writed -",
                                       "", "! Some error occurs :-("}));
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
  EXPECT_EQ(result.Stdout, Transcript({"Reading the file :", "plain.dat", "- 4 lines readed -", "",
                                       "", "Writing the file :", "plain.dat.bdf",
                                       "- 4 lines writed -", "", "! Well done ^^"}));
  EXPECT_EQ(Read("plain.dat.bdf"), "A\r\nB\r\nC\r\nD\r\n");
}

TEST_F(MergeRun, EmptyDeckGivesAnEmptyOutput) {
  Write("empty.dat", "");
  const RunResult result = Run({"empty.dat"}, {.StdoutKind = Output::File});
  EXPECT_EQ(result.Stdout, Transcript({"Reading the file :", "empty.dat", "- 0 lines readed -", "",
                                       "", "Writing the file :", "empty.dat.bdf",
                                       "- 0 lines writed -", "", "! Well done ^^"}));
  EXPECT_TRUE(Exists("empty.dat.bdf"));
  EXPECT_EQ(Read("empty.dat.bdf"), "");
}

TEST_F(MergeRun, MissingDeckOrDirectoryIsAnErrorButNoFailure) {
  fs::create_directories(dir_ / "folder.dat");
  for (const std::string deck : {"absent.dat", "folder.dat"}) {
    const RunResult result = Run({deck});
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout,
              Transcript({"Reading the file :", deck, "", "! Some error occurs :-("}));
    EXPECT_FALSE(Exists(deck + ".bdf"));
  }
}

TEST_F(MergeRun, FirstNonEmptyArgumentIsTheDeck) {
  Write("my deck.dat", "X");
  const RunResult result = Run({"", "my deck.dat", "ignored.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, Transcript({"Reading the file :", "my deck.dat", "- 1 lines readed -",
                                       "", "", "Writing the file :", "my deck.dat.bdf",
                                       "- 1 lines writed -", "", "! Well done ^^"}));
  EXPECT_EQ(Read("my deck.dat.bdf"), "X\r\n");
}

TEST_F(MergeRun, AbsoluteAndWindowsStyleNames) {
  const std::string library = (dir_ / "lib").string();
  Write("lib/a.bdf", "A1");
  Write("m/deck.dat", "INCLUDE '" + library + "/a.bdf'\ninclude ..\\lib\\a.bdf\n" + "INCLUDE " +
                          library + "/gone.bdf\n");
  const RunResult result = Run({"m/deck.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, Transcript({"Reading the file :", "m/deck.dat", "- 3 lines readed -", "",
                                       "INCLUDE " + library + "/a.bdf", "INCLUDE ../lib/a.bdf",
                                       "INCLUDE " + library + "/gone.bdf", "",
                                       "Writing the file :", "m/deck.dat.bdf", "- 6 lines writed -",
                                       "", "! Some error occurs :-("}));
  EXPECT_EQ(Read("m/deck.dat.bdf"), "$BJ$INCLUDE '" + library + "/a.bdf'\r\nA1\r\n" +
                                        "$BJ$include ..\\lib\\a.bdf\r\nA1\r\n" + "$BJ$INCLUDE " +
                                        library + "/gone.bdf\r\n" + "$BJ$Unable to find the file " +
                                        library + "/gone.bdf\r\n");
}

TEST_F(MergeRun, NulByteCutsTheFileAndFailsTheRun) {
  Write("deck.dat", "A\nB\0junk\nINCLUDE x\n"s);
  const RunResult result = Run({"deck.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout,
            Transcript({"Reading the file :", "deck.dat", "- 2 lines readed -",
                        "Warning : NUL byte in the file deck.dat, the rest of it is ignored", "",
                        "", "Writing the file :", "deck.dat.bdf", "- 2 lines writed -", "",
                        "! Some error occurs :-("}));
  EXPECT_EQ(Read("deck.dat.bdf"), "A\r\nB\r\n");
}

// Included files of a megabyte or more are held open until the output is written, and copied file
// to file when their breaks are all CR LF already.
TEST_F(MergeRun, LargeIncludedFilesAreHeldAndCopied) {
  std::string crLf;
  std::string mixed;
  for (int i = 0; crLf.size() < (std::size_t{3} << 20); ++i) {
    const std::string card = "GRID    " + std::to_string(i) + "       0       1.0     2.0";
    crLf += card + "\r\n";
    mixed += card + (i % 3 == 0 ? "\n" : i % 3 == 1 ? "\r" : "\r\n");
  }
  Write("crlf.bdf", crLf + "LAST");
  Write("mixed.bdf", mixed);
  Write("deck.dat", "A\nINCLUDE crlf.bdf\ninclude mixed.bdf\nZ\n");
  std::string converted = mixed;
  for (std::size_t pos = 0; (pos = converted.find_first_of("\r\n", pos)) != std::string::npos;) {
    const bool pair = converted.compare(pos, 2, "\r\n") == 0;
    converted.replace(pos, pair ? 2 : 1, "\r\n");
    pos += 2;
  }
  const std::int64_t cards = std::count(crLf.begin(), crLf.end(), '\n');
  const RunResult result = Run({"deck.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(
      result.Stdout,
      Transcript({"Reading the file :", "deck.dat", "- 4 lines readed -", "", "INCLUDE crlf.bdf",
                  "INCLUDE mixed.bdf", "", "Writing the file :", "deck.dat.bdf",
                  "- " + std::to_string(2 * cards + 5) + " lines writed -", "", "! Well done ^^"}));
  EXPECT_TRUE(Read("deck.dat.bdf") == "A\r\n$BJ$INCLUDE crlf.bdf\r\n" + crLf + "LAST\r\n" +
                                          "$BJ$include mixed.bdf\r\n" + converted + "Z\r\n");

  // A held file still refuses to be the output, with the reason, rather than lock the run out.
  Write("model", "INCLUDE model.bdf\n");
  Write("model.bdf", crLf);
  const RunResult refused = Run({"model"});
  EXPECT_EQ(refused.ExitStatus, 1);
  EXPECT_EQ(MaskOffset(refused.Stdout),
            Transcript({"Reading the file :", "model", "- 1 lines readed -", "",
                        "INCLUDE model.bdf", "", "Writing the file :", "model.bdf"}) +
                "Exception EFCreateError dans le module bulkjoin \xC3\xA0 XXXXXXXX.\n"
                "Impossible de cr\xC3\xA9"
                "er le fichier model.bdf : ce fichier est lu par la fusion.\r\n");
  EXPECT_TRUE(Read("model.bdf") == crLf);
}

// Sizes are 64-bit: an included file of more than 4 GiB is read to its real end. It is sparse, so
// that it takes no room on the disk; its hole reads as NUL bytes, which end its lines there.
TEST_F(MergeRun, IncludedFileOver4GiB) {
  Write("deck.dat", "A\nINCLUDE big.bdf\nZ\n");
  Write("big.bdf", "B1\r\nB2\n");
  fs::resize_file(dir_ / "big.bdf", (std::uintmax_t{4} << 30) + 4096);
  const RunResult result = Run({"deck.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(
      result.Stdout,
      Transcript({"Reading the file :", "deck.dat", "- 3 lines readed -", "", "INCLUDE big.bdf",
                  "Warning : NUL byte in the file big.bdf, the rest of it is ignored", "",
                  "Writing the file :", "deck.dat.bdf", "- 5 lines writed -", "",
                  "! Some error occurs :-("}));
  EXPECT_EQ(Read("deck.dat.bdf"), "A\r\n$BJ$INCLUDE big.bdf\r\nB1\r\nB2\r\nZ\r\n");
}

// Failures end the run with the platform's report and exit status 1.
const std::string OpenFailure =
    "Exception EFOpenError dans le module bulkjoin \xC3\xA0 XXXXXXXX.\n";
const std::string CreateFailure =
    "Exception EFCreateError dans le module bulkjoin \xC3\xA0 XXXXXXXX.\n";

// Another process's advisory lock stands in for a Windows sharing mode: a reader lets others
// read, a writer lets nobody in.
TEST_F(MergeRun, LocksHeldByOthers) {
  const std::vector<std::string> reading{"Reading the file :", "deck.dat"};
  const std::vector<std::string> expanding{"Reading the file :", "deck.dat", "- 1 lines readed -",
                                           "", "INCLUDE part.bdf"};
  const std::vector<std::string> writing{
      "Reading the file :", "deck.dat", "- 1 lines readed -", "",
      "INCLUDE part.bdf",   "",         "Writing the file :", "deck.dat.bdf"};
  std::vector<std::string> success = writing;
  success.insert(success.end(), {"- 2 lines writed -", "", "! Well done ^^"});
  const struct {
    std::string file;
    int lock;
    std::vector<std::string> lines;
    std::string report;
  } cases[] = {
      {"deck.dat", LOCK_SH, success, ""},
      {"part.bdf", LOCK_SH, success, ""},
      {"deck.dat", LOCK_EX, reading, OpenFailure + "Impossible d'ouvrir le fichier deck.dat.\r\n"},
      {"part.bdf", LOCK_EX, expanding,
       OpenFailure + "Impossible d'ouvrir le fichier part.bdf.\r\n"},
      {"deck.dat.bdf", LOCK_SH, writing,
       CreateFailure + "Impossible de cr\xC3\xA9"
                       "er le fichier deck.dat.bdf.\r\n"},
      {"deck.dat.bdf", LOCK_EX, writing,
       CreateFailure + "Impossible de cr\xC3\xA9"
                       "er le fichier deck.dat.bdf.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.lock == LOCK_SH ? " shared" : " exclusive"));
    Write("deck.dat", "INCLUDE part.bdf\n");
    Write("part.bdf", "P\n");
    Write("deck.dat.bdf", "kept");
    const int fd = ::open((dir_ / c.file).c_str(), O_RDONLY);
    ASSERT_EQ(::flock(fd, c.lock | LOCK_NB), 0);
    const RunResult result = Run({"deck.dat"});
    ::close(fd);
    std::string expected = Banner;
    for (const std::string& line : c.lines) {
      expected += line + "\r\n";
    }
    EXPECT_EQ(MaskOffset(result.Stdout), expected + c.report);
    EXPECT_EQ(result.ExitStatus, c.report.empty() ? 0 : 1);
    EXPECT_EQ(Read("deck.dat.bdf"), c.report.empty() ? "$BJ$INCLUDE part.bdf\r\nP\r\n" : "kept");
  }
}

TEST_F(MergeRun, ReportIsInTheUsersCharset) {
  Write("deck.dat", "A\n");
  fs::create_directories(dir_ / "deck.dat.bdf");
  for (const auto& [locale, a, e] :
       {std::tuple{"C.UTF-8", "\xC3\xA0", "\xC3\xA9"}, std::tuple{"C", "\xE0", "\xE9"}}) {
    const RunResult result = Run({"deck.dat"}, {.Locale = locale});
    EXPECT_EQ(result.ExitStatus, 1);
    EXPECT_EQ(MaskOffset(result.Stdout),
              Transcript({"Reading the file :", "deck.dat", "- 1 lines readed -", "", "",
                          "Writing the file :", "deck.dat.bdf"}) +
                  "Exception EFCreateError dans le module bulkjoin " + a + " XXXXXXXX.\n" +
                  "Impossible de cr" + e + "er le fichier deck.dat.bdf.\r\n");
  }
}

// An output that is one of the run's inputs, by any name, is refused before it is truncated.
TEST_F(MergeRun, OutputNeverReplacesAFileTheRunRead) {
  const std::string refused = CreateFailure +
                              "Impossible de cr\xC3\xA9"
                              "er le fichier ";
  const std::string reason = " : ce fichier est lu par la fusion.\r\n";
  // The deck "model" includes "model.bdf", the name of its own output.
  Write("model", "INCLUDE model.bdf\n");
  Write("model.bdf", "GRID 1\n");
  RunResult result = Run({"model"});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(MaskOffset(result.Stdout),
            Transcript({"Reading the file :", "model", "- 1 lines readed -", "",
                        "INCLUDE model.bdf", "", "Writing the file :", "model.bdf"}) +
                refused + "model.bdf" + reason);
  EXPECT_EQ(Read("model.bdf"), "GRID 1\n");

  // The output name is a link to the deck.
  for (const bool symbolic : {true, false}) {
    Write("deck.dat", "GRID 2\n");
    fs::remove(dir_ / "deck.dat.bdf");
    symbolic ? fs::create_symlink("deck.dat", dir_ / "deck.dat.bdf")
             : fs::create_hard_link(dir_ / "deck.dat", dir_ / "deck.dat.bdf");
    result = Run({"deck.dat"});
    EXPECT_EQ(result.ExitStatus, 1);
    EXPECT_EQ(MaskOffset(result.Stdout),
              Transcript({"Reading the file :", "deck.dat", "- 1 lines readed -", "", "",
                          "Writing the file :", "deck.dat.bdf"}) +
                  refused + "deck.dat.bdf" + reason);
    EXPECT_EQ(Read("deck.dat"), "GRID 2\n");
  }
}

TEST_F(MergeRun, ShortWriteIsAWriteError) {
  Write("big.dat", std::string(5000, 'x') + "\n");
  const RunResult result = Run({"big.dat"}, {.FileSizeLimit = 1000});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(MaskOffset(result.Stdout),
            Transcript({"Reading the file :", "big.dat", "- 1 lines readed -", "", "",
                        "Writing the file :", "big.dat.bdf"}) +
                "Exception EWriteError dans le module bulkjoin \xC3\xA0 XXXXXXXX.\n"
                "Erreur d'\xC3\xA9"
                "criture dans le flux.\r\n");
  EXPECT_EQ(Read("big.dat.bdf"), std::string(1000, 'x')) << "what was written stays";
}

// The same when a held file is copied file to file, whether its lines go as they stand or are
// made CR LF on the way.
TEST_F(MergeRun, ShortWriteOfAHeldFileIsAWriteError) {
  for (const std::string lineEnd : {"\r\n", "\n"}) {
    std::string part;
    while (part.size() < (std::size_t{2} << 20)) {
      part += "CTRIA3  1       1       2       3       4" + lineEnd;
    }
    Write("part.bdf", part);
    Write("deck.dat", "INCLUDE part.bdf\r\n");
    const long limit = 1 << 20;
    const RunResult result = Run({"deck.dat"}, {.FileSizeLimit = limit});
    EXPECT_EQ(result.ExitStatus, 1);
    EXPECT_EQ(MaskOffset(result.Stdout),
              Transcript({"Reading the file :", "deck.dat", "- 1 lines readed -", "",
                          "INCLUDE part.bdf", "", "Writing the file :", "deck.dat.bdf"}) +
                  "Exception EWriteError dans le module bulkjoin \xC3\xA0 XXXXXXXX.\n"
                  "Erreur d'\xC3\xA9"
                  "criture dans le flux.\r\n");
    std::string converted;
    for (const char byte : part) {
      converted += byte == '\n' && lineEnd == "\n" ? "\r\n" : std::string(1, byte);
    }
    const std::string written = "$BJ$INCLUDE part.bdf\r\n" + converted;
    EXPECT_TRUE(Read("deck.dat.bdf") == written.substr(0, limit)) << "what was written stays";
  }
}

TEST_F(MergeRun, ClosedStandardInputFailsTheFinalWait) {
  Write("deck.dat", "A\n");
  const RunResult result = Run({"deck.dat"}, {.StdinKind = Input::Closed});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(MaskOffset(result.Stdout),
            Transcript({"Reading the file :", "deck.dat", "- 1 lines readed -", "", "",
                        "Writing the file :", "deck.dat.bdf", "- 1 lines writed -", "",
                        "! Well done ^^"}) +
                "Exception EInOutError dans le module bulkjoin \xC3\xA0 XXXXXXXX.\n"
                "Erreur E/S 104.\r\n");
  EXPECT_EQ(Read("deck.dat.bdf"), "A\r\n");
}

// The first console write already fails, long before the output would be written.
TEST_F(MergeRun, BrokenStandardOutputFailsTheRun) {
  Write("deck.dat", "A\n");
  for (const Output output : {Output::DevFull, Output::Closed, Output::ClosedPipe}) {
    const RunResult result = Run({"deck.dat"}, {.StdoutKind = output});
    EXPECT_EQ(result.ExitStatus, 1) << "a failed console write ends the run, not a signal";
    EXPECT_FALSE(Exists("deck.dat.bdf"));
  }
}

TEST_F(MergeRun, NoArgumentAndNoTerminalCancels) {
  Write("deck.dat", "A\n");
  const RunResult result = Run({});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, Transcript({"Select NASTRAN the file to read"}));
  EXPECT_FALSE(Exists("deck.dat.bdf"));
}

// The terminal stands in for the file-open dialog: it returns a full path or cancels.
TEST_F(MergeRun, TerminalChoosesTheDeck) {
  Write("deck.dat", "A\n");
  Write("other/deck.dat", "B\n");
  fs::create_directories(dir_ / "sub");
  fs::create_directories(dir_ / "other/dir");
  fs::create_directory_symlink(dir_ / "other/dir", dir_ / "lnk");
  // ".." is resolved on the disk, as the system does: lnk/.. is "other", not this folder.
  const struct {
    std::string answer;
    std::string chosen;
  } cases[] = {{"nowhere.dat\n./sub/../deck.dat\n", "deck.dat"},
               {"lnk/../deck.dat\n", "other/deck.dat"}};
  for (const auto& c : cases) {
    const RunResult result = Run({}, {.TerminalAnswer = c.answer});
    const std::string path = (dir_ / c.chosen).string();
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout,
              Transcript({"Select NASTRAN the file to read", "Reading the file :", path,
                          "- 1 lines readed -", "", "", "Writing the file :", path + ".bdf",
                          "- 1 lines writed -", "", "! Well done ^^"}));
    EXPECT_TRUE(Exists(c.chosen + ".bdf"));
  }
  EXPECT_NE(Run({}, {.TerminalAnswer = "nowhere.dat\n\n"})
                .Terminal.find("No such file: " + (dir_ / "nowhere.dat").string()),
            std::string::npos);
}

// An empty answer, the end of input (Ctrl-D), a path too long for the dialog's buffer, and a name
// with a NUL byte (Ctrl-@), which names no file, then an empty answer.
TEST_F(MergeRun, TerminalCancels) {
  const std::string deep = std::string(200, 'd') + "/" + std::string(60, 'e') + "/deck.dat";
  Write(deep, "A\n");
  Write("deck.dat", "A\n");
  for (const std::string& answer :
       std::vector<std::string>{"\n", "\x04", deep + "\n", "deck.dat\0x\n\n"s}) {
    const RunResult result = Run({}, {.TerminalAnswer = answer});
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout, Transcript({"Select NASTRAN the file to read"}));
    EXPECT_FALSE(Exists(deep + ".bdf"));
    EXPECT_FALSE(Exists("deck.dat.bdf"));
  }
}

// Without a current folder a relative answer means nothing; it must not be read from "/".
TEST_F(MergeRun, TerminalCancelsWithoutACurrentFolder) {
  const RunResult result =
      Run({}, {.TerminalAnswer = "etc/passwd\n", .RemoveDirectoryBeforeAnswer = true});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, Transcript({"Select NASTRAN the file to read"}));
  EXPECT_FALSE(fs::exists("/etc/passwd.bdf"));
}

// A terminal gets each line at once; a pipe gets 128-byte blocks, the last one at the very end,
// after the final wait.
TEST_F(MergeRun, ConsoleWritesThroughAndPipesGather) {
  Write("deck.dat", "A\n");
  const std::string transcript = Transcript({"Reading the file :", "deck.dat", "- 1 lines readed -",
                                             "", "", "Writing the file :", "deck.dat.bdf",
                                             "- 1 lines writed -", "", "! Well done ^^"});
  RunResult result = Run({"deck.dat"}, {.StdoutKind = Output::Terminal, .ObserveFinalWait = true});
  EXPECT_EQ(result.StdoutAtFinalWait, transcript);
  EXPECT_EQ(result.Stdout, transcript);

  result = Run({"deck.dat"}, {.StdoutKind = Output::Pipe, .ObserveFinalWait = true});
  EXPECT_EQ(result.StdoutAtFinalWait, transcript.substr(0, transcript.size() / 128 * 128));
  EXPECT_EQ(result.Stdout, transcript);
}

}  // namespace
}  // namespace bulkjoin::e2e
