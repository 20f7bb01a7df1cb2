// The real program, run as a user runs it: real files in a fresh folder, real processes, and the
// exact bytes of the transcript, the output and the exit status.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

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

  // Holds an exclusive lock on a file for as long as the returned descriptor is open.
  int LockFile(const std::string& name) {
    const int fd = ::open((dir_ / name).c_str(), O_RDWR | O_CREAT, 0644);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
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
  Write("lib/a.bdf", "A1");
  Write("m/deck.dat", "INCLUDE '" + (dir_ / "lib/a.bdf").string() + "'\ninclude ..\\lib\\a.bdf\n");
  const RunResult result = Run({"m/deck.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout,
            Transcript({"Reading the file :", "m/deck.dat", "- 2 lines readed -", "",
                        "INCLUDE " + (dir_ / "lib/a.bdf").string(), "INCLUDE ../lib/a.bdf", "",
                        "Writing the file :", "m/deck.dat.bdf", "- 4 lines writed -", "",
                        "! Well done ^^"}));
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

// Failures end the run with the platform's report and exit status 1.
TEST_F(MergeRun, LockedDeckFailsToOpen) {
  Write("deck.dat", "A\n");
  const int lock = LockFile("deck.dat");
  for (const auto& [locale, a] : {std::pair{"C.UTF-8", "\xC3\xA0"}, std::pair{"C", "\xE0"}}) {
    const RunResult result = Run({"deck.dat"}, {.Locale = locale});
    EXPECT_EQ(result.ExitStatus, 1);
    EXPECT_EQ(MaskOffset(result.Stdout), Transcript({"Reading the file :", "deck.dat"}) +
                                             "Exception EFOpenError dans le module bulkjoin " + a +
                                             " XXXXXXXX.\n"
                                             "Impossible d'ouvrir le fichier deck.dat.\r\n");
  }
  ::close(lock);
  EXPECT_FALSE(Exists("deck.dat.bdf"));
}

TEST_F(MergeRun, OutputThatCannotBeCreated) {
  Write("locked.dat", "A\n");
  Write("locked.dat.bdf", "kept");
  fs::create_directories(dir_ / "folder.dat.bdf");
  Write("folder.dat", "A\n");
  const int lock = LockFile("locked.dat.bdf");
  for (const std::string deck : {"locked.dat", "folder.dat"}) {
    const RunResult result = Run({deck});
    EXPECT_EQ(result.ExitStatus, 1);
    EXPECT_EQ(MaskOffset(result.Stdout),
              Transcript({"Reading the file :", deck, "- 1 lines readed -", "", "",
                          "Writing the file :", deck + ".bdf"}) +
                  "Exception EFCreateError dans le module bulkjoin \xC3\xA0 XXXXXXXX.\n"
                  "Impossible de cr\xC3\xA9"
                  "er le fichier " +
                  deck + ".bdf.\r\n");
  }
  ::close(lock);
  EXPECT_EQ(Read("locked.dat.bdf"), "kept");
}

TEST_F(MergeRun, OutputNeverReplacesAFileTheRunRead) {
  Write("model", "INCLUDE model.bdf\n");
  Write("model.bdf", "GRID 1\n");
  const RunResult result = Run({"model"});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(MaskOffset(result.Stdout),
            Transcript({"Reading the file :", "model", "- 1 lines readed -", "",
                        "INCLUDE model.bdf", "", "Writing the file :", "model.bdf"}) +
                "Exception EFCreateError dans le module bulkjoin \xC3\xA0 XXXXXXXX.\n"
                "Impossible de cr\xC3\xA9"
                "er le fichier model.bdf : ce fichier est lu par la "
                "fusion.\r\n");
  EXPECT_EQ(Read("model.bdf"), "GRID 1\n");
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

TEST_F(MergeRun, BrokenStandardOutputFailsTheRun) {
  Write("deck.dat", std::string(300, 'A') + "\n");
  for (const Output output : {Output::DevFull, Output::Closed, Output::ClosedPipe}) {
    const RunResult result = Run({"deck.dat"}, {.StdoutKind = output});
    EXPECT_EQ(result.ExitStatus, 1) << "a failed console write ends the run, not a signal";
  }
}

TEST_F(MergeRun, NoArgumentAndNoTerminalCancels) {
  Write("deck.dat", "A\n");
  const RunResult result = Run({});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, Transcript({"Select NASTRAN the file to read"}));
  EXPECT_FALSE(Exists("deck.dat.bdf"));
}

TEST_F(MergeRun, TerminalChoosesTheDeck) {
  Write("deck.dat", "A\n");
  const RunResult result = Run({}, {.TerminalAnswer = "nowhere.dat\ndeck.dat\n"});
  const std::string path = (dir_ / "deck.dat").string();
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout,
            Transcript({"Select NASTRAN the file to read", "Reading the file :", path,
                        "- 1 lines readed -", "", "", "Writing the file :", path + ".bdf",
                        "- 1 lines writed -", "", "! Well done ^^"}));
  EXPECT_NE(result.Terminal.find("No such file: " + (dir_ / "nowhere.dat").string()),
            std::string::npos);
  EXPECT_EQ(Read("deck.dat.bdf"), "A\r\n");
}

TEST_F(MergeRun, TerminalCancelsOnAnEmptyAnswer) {
  Write("deck.dat", "A\n");
  const RunResult result = Run({}, {.TerminalAnswer = "\n"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, Transcript({"Select NASTRAN the file to read"}));
  EXPECT_FALSE(Exists("deck.dat.bdf"));
}

}  // namespace
}  // namespace bulkjoin::e2e
