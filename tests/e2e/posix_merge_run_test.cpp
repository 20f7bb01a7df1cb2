// POSIX-only cases of the real program: advisory locks, the user's locale, resource limits,
// broken standard streams, the terminal and desktop choosers and console gathering seen while it
// waits.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "e2e_fixture.h"

namespace bulkjoin::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST_F(MergeRun, AbsoluteAndWindowsStyleNames) {
  const std::string library = (dir_ / "lib").string();
  Write("lib/a.bdf", "A1");
  Write("m/deck.dat", "INCLUDE '" + library + "/a.bdf'\ninclude ..\\lib\\a.bdf\n" + "INCLUDE " +
                          library + "/gone.bdf\n");
  const RunResult result = Run({"m/deck.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, ExpectedTranscript()
                               .Reading("m/deck.dat")
                               .LinesRead(3)
                               .Include("" + library + "/a.bdf")
                               .Include("../lib/a.bdf")
                               .Include("" + library + "/gone.bdf")
                               .Writing("m/deck.dat.bdf")
                               .LinesWritten(6)
                               .SomeError());
  EXPECT_EQ(Read("m/deck.dat.bdf"), "$BJ$INCLUDE '" + library + "/a.bdf'\r\nA1\r\n" +
                                        "$BJ$include ..\\lib\\a.bdf\r\nA1\r\n" + "$BJ$INCLUDE " +
                                        library + "/gone.bdf\r\n" + "$BJ$Unable to find the file " +
                                        library + "/gone.bdf\r\n");
}

// Failures end the run with the platform's report and exit status 1.
const std::string OpenFailure =
    "Exception EFOpenError dans le module bulkjoin \xC3\xA0 XXXXXXXX.\n";
const std::string CreateFailure =
    "Exception EFCreateError dans le module bulkjoin \xC3\xA0 XXXXXXXX.\n";
const std::string WriteFailure =
    "Exception EWriteError dans le module bulkjoin \xC3\xA0 XXXXXXXX.\n"
    "Erreur d'\xC3\xA9"
    "criture dans le flux.\r\n";
// The transcript of a run of deck.dat, which includes part.bdf, whose output could not be written.
const std::string PartNotWritten = ExpectedTranscript()
                                       .Reading("deck.dat")
                                       .LinesRead(1)
                                       .Include("part.bdf")
                                       .Writing("deck.dat.bdf") +
                                   WriteFailure;

// Decks written on Windows name files in any letter case. Each component of a name that is not
// found as written is matched against its folder's entries; the transcript and the markers keep
// the name as written. Every deck finds one file only through a case variant. "@" in a deck stands
// for the test's folder.
TEST_F(MergeRun, NamesInAnotherLetterCase) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    std::string deck;
    std::vector<std::string> echoes;
    std::string output;
  } cases[] = {
      {"backslash and case",
       {{"m/mesh/grids.bdf", "G\n"}},
       {},
       {},
       "INCLUDE 'Mesh\\Grids.BDF'\n",
       {"INCLUDE Mesh/Grids.BDF"},
       "$BJ$INCLUDE 'Mesh\\Grids.BDF'\r\nG\r\n"},
      {"every folder level",
       {{"lib/sub/part.bdf", "P\n"}},
       {},
       {},
       "include ..\\LIB\\Sub\\PART.bdf\n",
       {"INCLUDE ../LIB/Sub/PART.bdf"},
       "$BJ$include ..\\LIB\\Sub\\PART.bdf\r\nP\r\n"},
      {"absolute name",
       {{"lib/a.bdf", "A\n"}},
       {},
       {},
       "INCLUDE @/LIB/A.BDF\n",
       {"INCLUDE @/LIB/A.BDF"},
       "$BJ$INCLUDE @/LIB/A.BDF\r\nA\r\n"},
      {"exact name wins",
       {{"m/Mesh/b.bdf", "as written\n"}, {"m/mesh/B.bdf", "variant\n"}},
       {},
       {},
       "INCLUDE Mesh/B.BDF\n",
       {"INCLUDE Mesh/B.BDF"},
       "$BJ$INCLUDE Mesh/B.BDF\r\nas written\r\n"},
      {"ambiguous",
       {{"m/a.bdf", "A\n"}, {"m/b.bdf", "b\n"}, {"m/B.BDF", "B\n"}},
       {},
       {},
       "INCLUDE A.bdf\nINCLUDE B.bdf\n",
       {"INCLUDE A.bdf", "INCLUDE B.bdf"},
       "$BJ$INCLUDE A.bdf\r\nA\r\n$BJ$INCLUDE B.bdf\r\n$BJ$Unable to find the file m/B.bdf\r\n"},
      {"nothing matches",
       {{"m/a.bdf", "A\n"}},
       {},
       {},
       "INCLUDE A.bdf\nINCLUDE Gone.bdf\n",
       {"INCLUDE A.bdf", "INCLUDE Gone.bdf"},
       "$BJ$INCLUDE A.bdf\r\nA\r\n$BJ$INCLUDE Gone.bdf\r\n"
       "$BJ$Unable to find the file m/Gone.bdf\r\n"},
      {"a folder is no file",
       {{"m/grids.bdf", "G\n"}},
       {"m/GRIDS.BDF", "m/props.bdf"},
       {},
       "INCLUDE Grids.Bdf\nINCLUDE Props.bdf\n",
       {"INCLUDE Grids.Bdf", "INCLUDE Props.bdf"},
       "$BJ$INCLUDE Grids.Bdf\r\nG\r\n$BJ$INCLUDE Props.bdf\r\n"
       "$BJ$Unable to find the file m/Props.bdf\r\n"},
      {"links",
       {{"lib/part.bdf", "P\n"}},
       {},
       {{"m/shared", "../lib"}, {"lib/alias.bdf", "part.bdf"}, {"m/gone.bdf", "nowhere.bdf"}},
       "INCLUDE Shared/Alias.BDF\nINCLUDE Gone.bdf\n",
       {"INCLUDE Shared/Alias.BDF", "INCLUDE Gone.bdf"},
       "$BJ$INCLUDE Shared/Alias.BDF\r\nP\r\n$BJ$INCLUDE Gone.bdf\r\n"
       "$BJ$Unable to find the file m/Gone.bdf\r\n"},
      // By spelling, as Windows reads them: past a folder that is missing, or that has two
      // variants.
      {"dot dot",
       {{"m/mesh.dat", "M\n"}},
       {"m/sub", "m/SUB"},
       {},
       "INCLUDE nothere\\..\\mesh.dat\nINCLUDE Sub\\..\\Mesh.dat\n",
       {"INCLUDE nothere/../mesh.dat", "INCLUDE Sub/../Mesh.dat"},
       "$BJ$INCLUDE nothere\\..\\mesh.dat\r\nM\r\n$BJ$INCLUDE Sub\\..\\Mesh.dat\r\nM\r\n"},
  };
  const auto inFolder = [this](std::string text) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
      text.replace(at, 1, dir_.string());
    }
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    for (const auto& [name, bytes] : c.files) {
      Write(name, bytes);
    }
    for (const std::string& folder : c.folders) {
      fs::create_directories(dir_ / folder);
    }
    for (const auto& [link, target] : c.links) {
      fs::create_directories((dir_ / link).parent_path());
      fs::create_symlink(target, dir_ / link);
    }
    const std::string deck = inFolder(c.deck);
    Write("m/deck.dat", deck);
    const std::string output = inFolder(c.output);
    const bool missing = output.find("Unable to find") != std::string::npos;
    std::vector<std::string> said;
    for (const std::string& echo : c.echoes) {
      said.push_back(inFolder(echo));
    }
    const RunResult result = Run({"m/deck.dat"});
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout,
              testing::MergedRun("m/deck.dat", std::count(deck.begin(), deck.end(), '\n'), said,
                                 std::count(output.begin(), output.end(), '\n'), missing));
    EXPECT_EQ(Read("m/deck.dat.bdf"), output);
  }
}

// The output is guarded against the file that was found, whatever case the deck wrote it in.
TEST_F(MergeRun, VariantOfTheOutputIsRefused) {
  Write("deck.dat", "INCLUDE DECK.DAT.BDF\n");
  Write("deck.dat.bdf", "kept");
  const RunResult result = Run({"deck.dat"});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(MaskOffset(result.Stdout),
            ExpectedTranscript()
                    .Reading("deck.dat")
                    .LinesRead(1)
                    .Include("DECK.DAT.BDF")
                    .Writing("deck.dat.bdf") +
                CreateFailure +
                "Impossible de cr\xC3\xA9"
                "er le fichier deck.dat.bdf : ce fichier est lu par la fusion.\r\n");
  EXPECT_EQ(Read("deck.dat.bdf"), "kept");
}

// A variant found is the file that is locked, held, and named by a failure.
TEST_F(MergeRun, VariantFoundIsTheFileRead) {
  Write("deck.dat", "INCLUDE PART.BDF\n");
  Write("part.bdf", "P\n");
  const int fd = ::open((dir_ / "part.bdf").c_str(), O_RDONLY);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const RunResult locked = Run({"deck.dat"});
  ::close(fd);
  EXPECT_EQ(locked.ExitStatus, 1);
  EXPECT_EQ(MaskOffset(locked.Stdout),
            ExpectedTranscript().Reading("deck.dat").LinesRead(1).Include("PART.BDF") +
                OpenFailure + "Impossible d'ouvrir le fichier part.bdf.\r\n");

  // Large enough to be held open and read again when the output is written.
  const std::string lines(std::size_t{2} << 20, 'x');
  Write("part.bdf", lines + "\n");
  const RunResult held = Run({"deck.dat"});
  EXPECT_EQ(held.ExitStatus, 0);
  EXPECT_EQ(Read("deck.dat.bdf"), "$BJ$INCLUDE PART.BDF\r\n" + lines + "\r\n");
}

// Another process's advisory lock stands in for a Windows sharing mode: a reader lets others
// read, a writer lets nobody in.
TEST_F(MergeRun, LocksHeldByOthers) {
  const ExpectedTranscript reading = ExpectedTranscript().Reading("deck.dat");
  const ExpectedTranscript expanding = ExpectedTranscript(reading).LinesRead(1).Include("part.bdf");
  const ExpectedTranscript writing = ExpectedTranscript(expanding).Writing("deck.dat.bdf");
  const ExpectedTranscript success = ExpectedTranscript(writing).LinesWritten(2).WellDone();
  const struct {
    std::string file;
    int lock;
    ExpectedTranscript transcript;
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
    EXPECT_EQ(MaskOffset(result.Stdout), c.transcript + c.report);
    EXPECT_EQ(result.ExitStatus, c.report.empty() ? 0 : 1);
    EXPECT_EQ(Read("deck.dat.bdf"), c.report.empty() ? "$BJ$INCLUDE part.bdf\r\nP\r\n" : "kept");
  }
}

// Large files are held, and locked, only until the output is written: while the program waits for
// Enter, the user can write the deck or an included file again.
TEST_F(MergeRun, LargeFilesAreLetGoBeforeTheFinalWait) {
  const std::string lines(std::size_t{2} << 20, 'x');
  Write("deck.dat", lines + "\nINCLUDE part.bdf\n");
  Write("part.bdf", lines + "\n");
  std::vector<std::string> locked;
  const auto tryLocks = [&] {
    for (const char* file : {"deck.dat", "part.bdf"}) {
      const int fd = ::open((dir_ / file).c_str(), O_RDWR);
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        locked.emplace_back(file);
      }
      ::close(fd);
    }
  };
  const RunResult result =
      Run({"deck.dat"},
          {.StdoutKind = Output::Terminal, .ObserveFinalWait = true, .AtFinalWait = tryLocks});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_TRUE(result.StdoutAtFinalWait.ends_with("! Well done ^^\r\n"));
  EXPECT_EQ(locked, std::vector<std::string>{});
}

TEST_F(MergeRun, ReportIsInTheUsersCharset) {
  Write("deck.dat", "A\n");
  fs::create_directories(dir_ / "deck.dat.bdf");
  for (const auto& [locale, a, e] :
       {std::tuple{"C.UTF-8", "\xC3\xA0", "\xC3\xA9"}, std::tuple{"C", "\xE0", "\xE9"}}) {
    const RunResult result = Run({"deck.dat"}, {.Locale = locale});
    EXPECT_EQ(result.ExitStatus, 1);
    EXPECT_EQ(MaskOffset(result.Stdout),
              ExpectedTranscript().Reading("deck.dat").LinesRead(1).Writing("deck.dat.bdf") +
                  "Exception EFCreateError dans le module bulkjoin " + a + " XXXXXXXX.\n" +
                  "Impossible de cr" + e + "er le fichier deck.dat.bdf.\r\n");
  }
}

// An output name that is a symbolic link to the deck is refused before anything is truncated.
TEST_F(MergeRun, OutputLinkedToTheDeckIsRefused) {
  Write("deck.dat", "GRID 2\n");
  fs::create_symlink("deck.dat", dir_ / "deck.dat.bdf");
  const RunResult result = Run({"deck.dat"});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(MaskOffset(result.Stdout),
            ExpectedTranscript().Reading("deck.dat").LinesRead(1).Writing("deck.dat.bdf") +
                CreateFailure +
                "Impossible de cr\xC3\xA9"
                "er le fichier deck.dat.bdf : ce fichier est lu par la fusion.\r\n");
  EXPECT_EQ(Read("deck.dat"), "GRID 2\n");
}

// A failed write leaves no partial deck behind: what was written goes, and the older output stays
// as it was.
TEST_F(MergeRun, ShortWriteIsAWriteError) {
  Write("big.dat", std::string(5000, 'x') + "\n");
  Write("big.dat.bdf", "an older output");
  const RunResult result = Run({"big.dat"}, {.FileSizeLimit = 1000});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(
      MaskOffset(result.Stdout),
      ExpectedTranscript().Reading("big.dat").LinesRead(1).Writing("big.dat.bdf") + WriteFailure);
  EXPECT_EQ(Read("big.dat.bdf"), "an older output");
  EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});
}

// However little memory the system grants, the run ends as it should: merged, or with the
// out-of-memory report and exit status 1; never killed, and never with a wrong output.
TEST_F(MergeRun, ShortOfMemoryIsReportedNeverFatal) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit here";
#endif
  std::string part;
  while (part.size() < (std::size_t{3} << 20)) {
    part += "GRID    1       0       1.0     2.0     3.0\n";
  }
  Write("part.bdf", part);
  Write("deck.dat", "BEGIN BULK\r\nINCLUDE 'part.bdf'\r\nENDDATA\r\n");
  std::string merged = "BEGIN BULK\r\n$BJ$INCLUDE 'part.bdf'\r\n";
  for (const char byte : part) {
    merged += byte == '\n' ? std::string("\r\n") : std::string(1, byte);
  }
  merged += "ENDDATA\r\n";
  int mergedRuns = 0;
  int reportedRuns = 0;
  for (long mebibytes = 6; mebibytes <= 40; ++mebibytes) {
    SCOPED_TRACE(std::to_string(mebibytes) + " MiB");
    std::filesystem::remove(dir_ / "deck.dat.bdf");
    const RunResult result = Run({"deck.dat"}, {.AddressSpaceLimit = mebibytes << 20});
    if (result.ExitStatus == 0) {
      ++mergedRuns;
      EXPECT_EQ(Read("deck.dat.bdf"), merged);
    } else {
      ++reportedRuns;
      EXPECT_EQ(result.ExitStatus, 1) << result.Stderr;
      EXPECT_NE(result.Stdout.find("Exception EOutOfMemory"), std::string::npos) << result.Stdout;
    }
  }
  EXPECT_GT(mergedRuns, 0);
  EXPECT_GT(reportedRuns, 0);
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
    EXPECT_EQ(MaskOffset(result.Stdout), PartNotWritten);
    EXPECT_FALSE(Exists("deck.dat.bdf")) << "the partial output is removed";
  }
}

// Options that preload the test shim into the program, with its settings.
std::vector<std::string> Preloaded(const std::string& setting) {
  // The sanitizers' runtime would refuse to come second; it comes second only to the shim.
  const char* const sanitizer = std::getenv("ASAN_OPTIONS");
  return {"LD_PRELOAD="s + BULKJOIN_IO_SHIM, setting,
          "ASAN_OPTIONS="s + (sanitizer != nullptr ? sanitizer + ":"s : ""s) +
              "verify_asan_link_order=0"};
}

// Whatever ends a run, the output's name holds the previous deck exactly or the new deck whole,
// never part of either: the deck is written beside it and renamed over it once whole. A symbolic
// link stays one, and its target is what is replaced; the new deck takes the previous one's
// permissions. No temporary file is left, but after a kill that no program outlives.
TEST_F(MergeRun, EveryEndingLeavesThePreviousDeckOrTheNewOneWhole) {
  std::string part;
  while (part.size() < (std::size_t{4} << 20)) {
    part += "CTRIA3  1       1       2       3       4\n";
  }
  Write("part.bdf", part);
  Write("deck.dat", "INCLUDE part.bdf\r\n");
  std::string merged = "$BJ$INCLUDE part.bdf\r\n";
  for (const char byte : part) {
    merged += byte == '\n' ? "\r\n"s : std::string(1, byte);
  }
  const std::string older = "an older output";
  struct Ending {
    std::string name;
    std::optional<long> fileSizeLimit;
    std::vector<std::string> environment;
    std::optional<int> signal;  // sent while the program is held, writing
  };
  std::vector<Ending> endings{
      {"completed", std::nullopt, {}, std::nullopt},
      {"failed write", 3L << 20, {}, std::nullopt},
      {"failed close", std::nullopt, Preloaded("BULKJOIN_SHIM_FAILED_CLOSE=1"), std::nullopt},
  };
  for (const int signal : {SIGKILL, SIGQUIT, SIGINT, SIGTERM, SIGSTKFLT, SIGRTMIN, SIGRTMAX}) {
    endings.push_back({::strsignal(signal), std::nullopt, {}, signal});
  }
  enum class Before { Nothing, Deck, SymbolicLink };
  for (const Ending& ending : endings) {
    for (const Before before : {Before::Nothing, Before::Deck, Before::SymbolicLink}) {
      SCOPED_TRACE(ending.name + ", " + std::to_string(static_cast<int>(before)));
      for (const std::string& name : TemporaryFiles()) {
        fs::remove(dir_ / name);
      }
      fs::remove(dir_ / "deck.dat.bdf");
      fs::remove(dir_ / "other.bdf");
      if (before == Before::Deck) {
        Write("deck.dat.bdf", older);
        fs::permissions(dir_ / "deck.dat.bdf",
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      } else if (before == Before::SymbolicLink) {
        Write("other.bdf", older);
        fs::create_symlink("other.bdf", dir_ / "deck.dat.bdf");
      }
      // The file that the output's name leads to.
      const std::string target = before == Before::SymbolicLink ? "other.bdf" : "deck.dat.bdf";
      RunOptions options{.Environment = ending.environment,
                         .FileSizeLimit = ending.fileSizeLimit,
                         .SignalWhenHeld = ending.signal};
      if (ending.signal) {
        // Held at its third read of the included file once the output is opened: two stretches of
        // it are on their way out.
        options.OpenedPath = target;
        options.OpenedPathIsPrefix = true;
        options.HoldAtReadAfterOpen = 3;
      }
      const RunResult result = Run({"deck.dat"}, options);
      EXPECT_EQ(result.Signal, ending.signal.value_or(0));
      const bool completed = ending.name == "completed";
      if (!ending.signal) {
        EXPECT_EQ(result.ExitStatus, completed ? 0 : 1);
        if (!completed) {
          EXPECT_EQ(MaskOffset(result.Stdout), PartNotWritten);
        }
      }
      EXPECT_EQ(fs::is_symlink(dir_ / "deck.dat.bdf"), before == Before::SymbolicLink);
      if (completed) {
        EXPECT_TRUE(Read(target) == merged) << "the new deck, whole";
      } else if (before == Before::Nothing) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "deck.dat.bdf")));
      } else {
        EXPECT_EQ(Read(target), older) << "the previous deck, as it was";
      }
      if (before == Before::Deck) {
        EXPECT_EQ(fs::status(dir_ / "deck.dat.bdf").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      }
      if (ending.signal != SIGKILL) {
        EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});
      }
      EXPECT_TRUE(Read("part.bdf") == part);
    }
  }
}

// Edits the card of `file` at `at` (its first 48 bytes) in place, as `edit` does, and sets the
// file's times back: its size and modification time stay as they were.
void EditCardInPlace(const fs::path& file, off_t at, void (*edit)(char* card)) {
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  const timespec times[2] = {info.st_atim, info.st_mtim};
  char card[48] = {};
  const int fd = ::open(file.c_str(), O_RDWR);
  const bool read =
      fd >= 0 && ::pread(fd, card, sizeof card, at) == static_cast<ssize_t>(sizeof card);
  if (read) {
    edit(card);
  }
  const bool edited = read &&
                      ::pwrite(fd, card, sizeof card, at) == static_cast<ssize_t>(sizeof card) &&
                      ::futimens(fd, times) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  ASSERT_TRUE(edited) << file;
}

// A change of metadata alone, as backup tools, sync clients and indexers make to the files they
// look after, never fails a run; a change of bytes that keeps the size and the modification time
// does, where the bytes pass through the program. Made while the run holds the included file,
// counted, before the output is written.
TEST_F(MergeRun, MetadataAloneNeverFailsARunButOtherBytesDo) {
  std::string part;
  while (part.size() < (std::size_t{3} << 20)) {
    part += "CTRIA3  1       1       2       3       4\n";
  }
  std::string merged = "$BJ$INCLUDE part.bdf\r\n";
  for (const char byte : part) {
    merged += byte == '\n' ? "\r\n"s : std::string(1, byte);
  }
  const fs::path path = dir_ / "part.bdf";
  // A card of 42 bytes, in the third block: 2,100,000 bytes in, 32 bytes into a chunk of 256.
  static constexpr off_t CardInOneChunk = 42 * 50000;
  const struct {
    const char* name;
    void (*change)(const fs::path&);
    bool fails;
  } cases[] = {
      {"mode set again",
       [](const fs::path& file) {
         struct stat info {};
         ASSERT_EQ(::stat(file.c_str(), &info), 0);
         ASSERT_EQ(::chmod(file.c_str(), info.st_mode & 07777), 0);
       },
       false},
      {"owner set again",
       [](const fs::path& file) {
         struct stat info {};
         ASSERT_EQ(::stat(file.c_str(), &info), 0);
         ASSERT_EQ(::chown(file.c_str(), info.st_uid, info.st_gid), 0);
       },
       false},
      {"a new hard link",
       [](const fs::path& file) { fs::create_hard_link(file, file.string() + ".link"); }, false},
      {"an extended attribute",
       [](const fs::path& file) {
         // A file system without user attributes changes nothing: the case then shows no more.
         static_cast<void>(::setxattr(file.c_str(), "user.bulkjoin", "1", 1, 0));
       },
       false},
      {"read, its access time set",
       [](const fs::path& file) {
         const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       false},
      {"other bytes, the same size and modification time",
       [](const fs::path& file) {
         struct stat info {};
         ASSERT_EQ(::stat(file.c_str(), &info), 0);
         const int fd = ::open(file.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "D", 1, (2 << 20) + 45), 1);  // a C of a card becomes a D
         const timespec times[2] = {info.st_atim, info.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       },
       true},
      // Edits that a sum of bytes weighted by their place can miss: the card's fields lie within
      // one chunk of 256 bytes.
      {"two fields swapped 24 bytes apart, the same size and modification time",
       [](const fs::path& file) {
         EditCardInPlace(file, CardInOneChunk,
                         [](char* card) { std::swap_ranges(card + 8, card + 16, card + 32); });
       },
       true},
      {"one digit up and another down 8 bytes on, the same size and modification time",
       [](const fs::path& file) {
         EditCardInPlace(file, CardInOneChunk, [](char* card) {
           ++card[8];
           --card[16];
         });
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "deck.dat.bdf");
    Write("part.bdf", part);
    Write("deck.dat", "INCLUDE part.bdf\r\n");
    const RunResult result =
        Run({"deck.dat"}, {.OpenedPathIsPrefix = true, .OpenedPath = "deck.dat.bdf", .AtOpen = [&] {
                             c.change(path);
                           }});
    if (c.fails) {
      EXPECT_EQ(result.ExitStatus, 1);
      EXPECT_EQ(MaskOffset(result.Stdout),
                ExpectedTranscript()
                        .Reading("deck.dat")
                        .LinesRead(1)
                        .Include("part.bdf")
                        .Writing("deck.dat.bdf") +
                    "Exception EReadError dans le module bulkjoin \xC3\xA0 XXXXXXXX.\n"
                    "Erreur de lecture du fichier part.bdf.\r\n");
      EXPECT_FALSE(Exists("deck.dat.bdf"));
    } else {
      EXPECT_EQ(result.ExitStatus, 0);
      EXPECT_TRUE(Read("deck.dat.bdf") == merged);
    }
    EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});
    fs::remove(dir_ / "part.bdf.link");
  }
}

// A file is read up to its first NUL byte, also when its lines are counted: a sparse include of a
// terabyte, all zeros, costs no more than its first stretch, and a run that read it whole would
// not end within the test's time. (Wine refuses a file this large.)
TEST_F(MergeRun, SparseIncludeIsReadUpToItsFirstNul) {
  Write("deck.dat", "A\nINCLUDE sparse.bdf\nZ\n");
  Write("sparse.bdf", "");
  fs::resize_file(dir_ / "sparse.bdf", std::uintmax_t{1} << 40);
  const RunResult result = Run({"deck.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, ExpectedTranscript()
                               .Reading("deck.dat")
                               .LinesRead(3)
                               .Include("sparse.bdf")
                               .NulCut("sparse.bdf")
                               .Writing("deck.dat.bdf")
                               .LinesWritten(3)
                               .SomeError());
  EXPECT_EQ(Read("deck.dat.bdf"), "A\r\n$BJ$INCLUDE sparse.bdf\r\nZ\r\n");
}

// Descriptors: the soft limit is raised to the hard one before the first file is opened, every
// deck merges at five, and at four, where a file held on disk cannot be opened again beside the
// output, the report says that the process has too many open files, and the previous deck stays.
TEST_F(MergeRun, FewDescriptors) {
  const std::string part = std::string(std::size_t{2} << 20, 'x') + "\r\nEND\r\n";
  Write("part.bdf", part);
  Write("deck.dat", "INCLUDE part.bdf\n");
  const std::string merged = "$BJ$INCLUDE part.bdf\r\n" + part;
  // A soft limit of four, one above the standard streams, leaves the loader of this dynamically
  // linked program the one descriptor that it needs (the static program starts at three).
  std::vector<std::pair<long, long>> cases{{4L, 4096L}, {5L, 5L}, {4L, 4L}};
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime takes descriptors of its own (a pipe to test memory with): the program
  // it watches cannot run at four or five.
  cases.resize(1);
#endif
  for (const auto& limits : cases) {
    SCOPED_TRACE(std::to_string(limits.first) + " descriptors, " + std::to_string(limits.second) +
                 " at most");
    Write("deck.dat.bdf", "an older output");
    const RunResult result = Run({"deck.dat"}, {.DescriptorLimit = limits});
    const ExpectedTranscript writing = ExpectedTranscript()
                                           .Reading("deck.dat")
                                           .LinesRead(1)
                                           .Include("part.bdf")
                                           .Writing("deck.dat.bdf");
    if (limits.second > 4) {
      EXPECT_EQ(result.ExitStatus, 0);
      EXPECT_EQ(result.Stdout, testing::MergedRun("deck.dat", 1, {"INCLUDE part.bdf"}, 3, false));
      EXPECT_TRUE(Read("deck.dat.bdf") == merged);
    } else {
      EXPECT_EQ(result.ExitStatus, 1);
      EXPECT_EQ(MaskOffset(result.Stdout),
                writing +
                    "Exception EInOutError dans le module bulkjoin \xC3\xA0 XXXXXXXX.\n"
                    "Trop de fichiers ouverts.\r\n");
      EXPECT_EQ(Read("deck.dat.bdf"), "an older output");
    }
    EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});
  }
}

// Every large included file is held open until the output is written, but never so many that the
// run runs out of descriptors: the rest are read whole. Where it may, the run raises its soft
// limit.
TEST_F(MergeRun, HeldFilesLeaveDescriptorsToSpare) {
  const std::string part = std::string(std::size_t{1} << 20, 'x') + "\r\nEND\r\n";
  Write("part.bdf", part);
  constexpr int Includes = 70;
  std::string deck;
  std::string merged;
  for (int i = 0; i < Includes; ++i) {
    deck += "INCLUDE part.bdf\n";
    merged += "$BJ$INCLUDE part.bdf\r\n" + part;
  }
  Write("deck.dat", deck);
  const std::string transcript = testing::MergedRun(
      "deck.dat", Includes, std::vector<std::string>(Includes, "INCLUDE part.bdf"), 3 * Includes,
      false);
  for (const auto& limits : {std::pair{64L, 64L}, std::pair{64L, 4096L}}) {
    SCOPED_TRACE(std::to_string(limits.first) + " descriptors, " + std::to_string(limits.second) +
                 " at most");
    const RunResult result = Run({"deck.dat"}, {.DescriptorLimit = limits});
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout, transcript);
    EXPECT_TRUE(Read("deck.dat.bdf") == merged);
    fs::remove(dir_ / "deck.dat.bdf");
  }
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
  EXPECT_EQ(result.Stdout, ExpectedTranscript().Choosing());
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
    EXPECT_EQ(result.Stdout, ChosenAndMerged(path));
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
    EXPECT_EQ(result.Stdout, ExpectedTranscript().Choosing());
    EXPECT_FALSE(Exists(deep + ".bdf"));
    EXPECT_FALSE(Exists("deck.dat.bdf"));
  }
}

// Without a current folder a relative answer means nothing; it must not be read from "/".
TEST_F(MergeRun, TerminalCancelsWithoutACurrentFolder) {
  const RunResult result =
      Run({}, {.TerminalAnswer = "etc/passwd\n", .RemoveDirectoryBeforeAnswer = true});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, ExpectedTranscript().Choosing());
  EXPECT_FALSE(fs::exists("/etc/passwd.bdf"));
}

// The desktop's chooser is a program of its own, found on PATH. These stand-ins answer the way
// zenity and kdialog do; each records how it was called and what it found on standard input, and
// writes noise on standard error, which must not reach the program's own.
class DesktopChooser : public MergeRun {
 protected:
  void WriteChooser(const std::string& program, const std::string& answer,
                    const std::string& folder = "bin/") {
    const std::string script = "#!/bin/sh\necho \"" + program + " $*\" > '" + Path("called") +
                               "'\n/bin/cat > '" + Path("stdin") +
                               "'\n/bin/grep SigIgn /proc/$$/status > '" + Path("ignored") +
                               "'\necho noise >&2\n" + answer;
    Write(folder + program, script);
    ::chmod(Path(folder + program).c_str(), 0755);
  }
  // A file name whose full path has `size` bytes.
  std::string NameOfSize(std::size_t size) { return std::string(size - Path("").size(), 'n'); }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  static inline const std::string Cancelled = ExpectedTranscript().Choosing();
};

TEST_F(DesktopChooser, AnswerIsTakenOnlyWhenItNamesAFile) {
  const std::string deep = std::string(200, 'd') + "/" + std::string(60, 'e') + "/deck.dat";
  Write(deep, "A\n");
  Write("deck.dat", "A\n");
  Write(NameOfSize(259), "A\n");
  Write(NameOfSize(260), "A\n");
  fs::create_directories(dir_ / "sub");
  const std::string bin = Path("bin");
  const std::string pick = "echo '" + Path("deck.dat") + "'";
  const std::string zenity = "zenity --file-selection";
  const std::vector<std::string> x11{"DISPLAY=:9"};
  const struct {
    std::string name;
    std::vector<std::string> environment;
    std::string zenity;  // the stand-ins' answers; none when empty
    std::string kdialog;
    std::string called;  // how the chooser was called; empty when none was
    bool merged;
  } cases[] = {
      {"zenity picks", x11, pick, "", zenity, true},
      {"kdialog when there is no zenity", x11, "", pick, "kdialog --getopenfilename", true},
      {"zenity before kdialog", x11, pick, "exit 1", zenity, true},
      {"a Wayland session", {"WAYLAND_DISPLAY=wayland-0"}, pick, "", zenity, true},
      {"a helper left holding the output", x11, "/usr/bin/sleep 60 &\n" + pick, "", zenity, true},
      {"cancelled", x11, "exit 1", "", zenity, false},
      {"an answer, then a failure", x11, pick + "; exit 5", "", zenity, false},
      {"killed", x11, pick + "; kill -9 $$", "", zenity, false},
      {"no such file", x11, "echo '" + Path("nowhere.dat") + "'", "", zenity, false},
      {"a folder", x11, "echo '" + Path("sub") + "'", "", zenity, false},
      {"a relative path", x11, "echo deck.dat", "", zenity, false},
      {"longer than the dialog's buffer", x11, "echo '" + Path(deep) + "'", "", zenity, false},
      {"two answers", x11, pick + "; " + pick, "", zenity, false},
      {"a path of 259 bytes", x11, "echo '" + Path(NameOfSize(259)) + "'", "", zenity, true},
      {"a path of 260 bytes", x11, "echo '" + Path(NameOfSize(260)) + "'", "", zenity, false},
      {"a path of 259 bytes, then more", x11, "echo '" + Path(NameOfSize(259)) + "'; echo x", "",
       zenity, false},
      {"endless output", x11, "/usr/bin/yes '" + Path("deck.dat") + "'", "", zenity, false},
      {"no desktop session", {}, pick, "", "", false},
      {"an empty DISPLAY", {"DISPLAY="}, pick, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "bin");
    for (const std::string name : {"called", "stdin", "ignored", "deck.dat.bdf"}) {
      fs::remove(dir_ / name);
    }
    if (!c.zenity.empty()) {
      WriteChooser("zenity", c.zenity);
    }
    if (!c.kdialog.empty()) {
      WriteChooser("kdialog", c.kdialog);
    }
    std::vector<std::string> environment = c.environment;
    // Only the stand-ins: whatever chooser this machine has must not answer.
    environment.push_back("PATH=" + bin);
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = Run({}, {.StdinText = "typed\n", .Environment = environment});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
        << "the run waited for more than the chooser";
    EXPECT_EQ(result.ExitStatus, 0);
    const std::string deck = c.name == "a path of 259 bytes" ? NameOfSize(259) : "deck.dat";
    EXPECT_EQ(result.Stdout, c.merged ? ChosenAndMerged(Path(deck)) : Cancelled);
    EXPECT_EQ(Exists(deck + ".bdf"), c.merged);
    fs::remove(dir_ / (deck + ".bdf"));
    EXPECT_FALSE(Exists(deep + ".bdf"));
    if (c.called.empty()) {
      EXPECT_FALSE(Exists("called"));
    } else {
      EXPECT_EQ(Read("called"), c.called + "\n");
      EXPECT_EQ(Read("stdin"), "") << "the chooser never reads the program's input";
      // The signals the program ignores for itself; the C library's own may stay ignored.
      const unsigned long long ignored = std::stoull(Read("ignored").substr(7), nullptr, 16);
      EXPECT_EQ(ignored & ((1ULL << (SIGPIPE - 1)) | (1ULL << (SIGXFSZ - 1))), 0U)
          << "the chooser handles SIGPIPE and SIGXFSZ as usual";
    }
  }
}

// A parent may start the program with SIGCHLD ignored; the chooser's answer must still count.
TEST_F(DesktopChooser, AnswerCountsWhenChildExitsAreIgnored) {
  Write("deck.dat", "A\n");
  WriteChooser("zenity", "echo '" + Path("deck.dat") + "'");
  const RunResult result =
      Run({}, {.Environment = {"DISPLAY=:9", "PATH=" + Path("bin")}, .ChildExitsIgnored = true});
  EXPECT_EQ(result.Stdout, ChosenAndMerged(Path("deck.dat")));
}

// The choosers print the chosen name in the locale's character set: they get UTF-8, unless GLib is
// told that file names follow the locale. The other categories stay as they were.
TEST_F(DesktopChooser, ChooserPrintsInUtf8) {
  Write("deck.dat", "A\n");
  WriteChooser("zenity", "echo \"$LC_ALL|$LC_CTYPE|$LANG|$LC_MESSAGES\" > '" + Path("locale") +
                             "'\n" + "echo '" + Path("deck.dat") + "'");
  const struct {
    std::string locale;
    std::string filenames;
    std::string seen;
  } cases[] = {{"C", "", "|C.UTF-8|C|"},
               {"C.UTF-8", "", "C.UTF-8|POSIX|fr_FR|de_DE"},
               {"C", "@locale", "C|POSIX|fr_FR|de_DE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale + " " + c.filenames);
    std::vector<std::string> environment{"DISPLAY=:9", "PATH=" + Path("bin"), "LANG=fr_FR",
                                         "LC_CTYPE=POSIX", "LC_MESSAGES=de_DE"};
    if (!c.filenames.empty()) {
      environment.push_back("G_FILENAME_ENCODING=" + c.filenames);
    }
    const RunResult result = Run({}, {.Locale = c.locale, .Environment = environment});
    EXPECT_EQ(result.Stdout, ChosenAndMerged(Path("deck.dat")));
    EXPECT_EQ(Read("locale"), c.seen + "\n");
  }
}

// A chooser that cannot start is a failed chooser, a cancel. One in a relative PATH folder, such
// as the one beside the decks, is never run: the terminal stands in, as without any chooser.
TEST_F(DesktopChooser, TerminalStandsInOnlyWithoutAChooser) {
  Write("deck.dat", "A\n");
  Write("other.dat", "B\n");
  Write("bin/zenity", "#!/nowhere/sh\n");
  ::chmod(Path("bin/zenity").c_str(), 0755);
  RunResult result = Run({}, {.Environment = {"DISPLAY=:9", "PATH=" + Path("bin")}});
  EXPECT_EQ(result.Stdout, Cancelled);

  // In the program's working folder too, which an empty PATH entry names.
  WriteChooser("zenity", "echo '" + Path("other.dat") + "'");
  WriteChooser("zenity", "echo '" + Path("other.dat") + "'", "");
  for (const std::string& path : {"bin"s, ":"s, ""s, "/nowhere"s}) {
    SCOPED_TRACE(path);
    fs::remove(dir_ / "deck.dat.bdf");
    fs::remove(dir_ / "called");
    result =
        Run({}, {.Environment = {"DISPLAY=:9", "PATH=" + path}, .TerminalAnswer = "deck.dat\n"});
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout, ChosenAndMerged(Path("deck.dat")));
    EXPECT_FALSE(Exists("called"));
  }
}

// A terminal gets each line at once; a pipe gets 128-byte blocks, the last one at the very end,
// after the final wait.
TEST_F(MergeRun, ConsoleWritesThroughAndPipesGather) {
  Write("deck.dat", "A\n");
  const std::string transcript = ExpectedTranscript()
                                     .Reading("deck.dat")
                                     .LinesRead(1)
                                     .Writing("deck.dat.bdf")
                                     .LinesWritten(1)
                                     .WellDone();
  RunResult result = Run({"deck.dat"}, {.StdoutKind = Output::Terminal, .ObserveFinalWait = true});
  EXPECT_EQ(result.StdoutAtFinalWait, transcript);
  EXPECT_EQ(result.Stdout, transcript);

  result = Run({"deck.dat"}, {.StdoutKind = Output::Pipe, .ObserveFinalWait = true});
  EXPECT_EQ(result.StdoutAtFinalWait, transcript.substr(0, transcript.size() / 128 * 128));
  EXPECT_EQ(result.Stdout, transcript);
}

}  // namespace
}  // namespace bulkjoin::e2e
