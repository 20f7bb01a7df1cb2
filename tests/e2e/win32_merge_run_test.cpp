// Windows-only cases of the real program: sharing modes held by another process, the raw command
// line, names that look like patterns, drive letters and broken standard streams.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "platform/win32/handle.h"

namespace bulkjoin::e2e {
namespace {

namespace fs = std::filesystem;
using win32::Handle;

// The file that another program holds open, with the access and sharing it asked for: a small
// deck, read whole, and a large one, held open by the run until the output is written.
TEST_F(MergeRun, SharingHeldByOthers) {
  const std::string cannotOpen = ReportHead("EFOpenError") + "Impossible d'ouvrir le fichier ";
  const std::string cannotCreate =
      ReportHead("EFCreateError") + ReportText(
                                        "Impossible de cr\xC3\xA9"
                                        "er le fichier deck.dat.bdf.\r\n");
  const DWORD readWrite = GENERIC_READ | GENERIC_WRITE;
  const DWORD anyone = FILE_SHARE_READ | FILE_SHARE_WRITE;
  for (const std::string& after : {std::string(), std::string(std::size_t{1} << 20, '$') + "\n"}) {
    const ExpectedTranscript reading = ExpectedTranscript().Reading("deck.dat");
    const ExpectedTranscript expanding =
        ExpectedTranscript(reading).LinesRead(after.empty() ? 1 : 2).Include("part.bdf");
    const ExpectedTranscript writing = ExpectedTranscript(expanding).Writing("deck.dat.bdf");
    const ExpectedTranscript success =
        ExpectedTranscript(writing).LinesWritten(after.empty() ? 2 : 3).WellDone();
    const struct {
      std::string file;
      DWORD access;
      DWORD sharing;
      ExpectedTranscript transcript;
      std::string report;
    } cases[] = {
        // A reader that lets others read.
        {"deck.dat", GENERIC_READ, FILE_SHARE_READ, success, ""},
        {"part.bdf", GENERIC_READ, FILE_SHARE_READ, success, ""},
        // A writer, even one that shares: the run lets nobody write what it reads.
        {"deck.dat", readWrite, anyone, reading, cannotOpen + "deck.dat.\r\n"},
        {"part.bdf", readWrite, anyone, expanding, cannotOpen + "part.bdf.\r\n"},
        {"deck.dat", GENERIC_READ, 0, reading, cannotOpen + "deck.dat.\r\n"},
        // The output is shared with nobody at all.
        {"deck.dat.bdf", GENERIC_READ, anyone, writing, cannotCreate},
        {"deck.dat.bdf", readWrite, 0, writing, cannotCreate},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file + " access " + std::to_string(c.access) + " sharing " +
                   std::to_string(c.sharing) + (after.empty() ? ", small deck" : ", large deck"));
      Write("deck.dat", "INCLUDE part.bdf\n" + after);
      Write("part.bdf", "P\n");
      Write("deck.dat.bdf", "kept");
      const HANDLE held = ::CreateFileA((dir_ / c.file).string().c_str(), c.access, c.sharing,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
      const RunResult result = Run({"deck.dat"});
      ::CloseHandle(held);
      EXPECT_EQ(MaskOffset(result.Stdout), c.transcript + c.report);
      EXPECT_EQ(result.ExitStatus, c.report.empty() ? 0 : 1);
      const std::string merged = "$BJ$INCLUDE part.bdf\r\nP\r\n" +
                                 (after.empty() ? "" : after.substr(0, after.size() - 1) + "\r\n");
      EXPECT_TRUE(Read("deck.dat.bdf") == (c.report.empty() ? merged : "kept"));
    }
  }
}

// The command line's text as the program receives it, after its own quoted name, or alone, as a
// launcher that passes only the arguments gives it: then a leading blank ends an empty name.
TEST_F(MergeRun, CommandLineIsSplitByTheProgram) {
  Write("my deck.dat", "A\n");
  const struct {
    std::string commandLine;
    std::string deck;
    bool withoutProgramName = false;
  } cases[] = {
      {" \"my deck.dat\" ignored.dat", "my deck.dat"},
      {" my deck.dat", "my"},
      {" my\" \"deck.dat", "my deck.dat"},
      {" \"my deck\".dat", "my deck.dat"},
      {" \"\" \"\"\t\"my deck.dat", "my deck.dat"},
      {"\t\"my deck.dat\"\"\"", "my deck.dat"},
      {" .\\\"my deck.dat\"", ".\\my deck.dat"},
      {" \"my deck.dat\" ignored.dat", "my deck.dat", true},
      {"\tmy deck.dat", "my", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commandLine);
    const RunResult result =
        Run({}, {.CommandLine = c.commandLine, .WithoutProgramName = c.withoutProgramName});
    EXPECT_EQ(result.ExitStatus, 0);
    const std::string reading = ExpectedTranscript().Reading(c.deck);
    EXPECT_EQ(result.Stdout.substr(0, reading.size()), reading);
  }
}

// * and ? are bytes of a name, never a pattern, and no Windows file can hold them. Device names
// are no files either: reading CON would wait for the keyboard.
TEST_F(MergeRun, PatternsAndDevicesAreNoFiles) {
  Write("a.bdf", "A1\n");
  Write("deck.dat",
        "INCLUDE ?.bdf\nINCLUDE *.bdf\nINCLUDE NUL\nINCLUDE CON\nINCLUDE COM1\nINCLUDE a.bdf\n");
  const RunResult result = Run({"deck.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, ExpectedTranscript()
                               .Reading("deck.dat")
                               .LinesRead(6)
                               .Include("?.bdf")
                               .Include("*.bdf")
                               .Include("NUL")
                               .Include("CON")
                               .Include("COM1")
                               .Include("a.bdf")
                               .Writing("deck.dat.bdf")
                               .LinesWritten(12)
                               .SomeError());
  EXPECT_EQ(Read("deck.dat.bdf"),
            "$BJ$INCLUDE ?.bdf\r\n$BJ$Unable to find the file ?.bdf\r\n"
            "$BJ$INCLUDE *.bdf\r\n$BJ$Unable to find the file *.bdf\r\n"
            "$BJ$INCLUDE NUL\r\n$BJ$Unable to find the file NUL\r\n"
            "$BJ$INCLUDE CON\r\n$BJ$Unable to find the file CON\r\n"
            "$BJ$INCLUDE COM1\r\n$BJ$Unable to find the file COM1\r\n"
            "$BJ$INCLUDE a.bdf\r\nA1\r\n");
  for (const std::string deck : {"*.dat", "CON"}) {
    EXPECT_EQ(Run({deck}).Stdout, ExpectedTranscript().Reading(deck).SomeError());
  }
}

// Directory parts end at a backslash, a slash (Windows takes both) or a drive colon, in the folder
// that is read and in the missing-file line alike; absolute names and drive-relative ones stand as
// they are.
TEST_F(MergeRun, DirectoryPartsAndDriveLetters) {
  const std::string drive = dir_.string().substr(0, 2);
  ASSERT_EQ(drive[1], ':');
  const std::string library = (dir_ / "lib").string();
  std::string slashed = dir_.string();
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  Write("lib/a.bdf", "A1\n");
  Write("m/b.bdf", "B1\n");
  Write("b.bdf", "B0\n");
  const std::string deck = "INCLUDE b.bdf\nINCLUDE '" + library + "\\a.bdf'\nINCLUDE " + drive +
                           "lib/a.bdf\nINCLUDE gone.bdf\n";
  Write("m/deck.dat", deck);
  Write("top.dat", deck);
  const struct {
    std::string deck;
    std::string output;
    std::string included;
    std::string directory;  // as the missing-file line shows it
  } cases[] = {
      {"m\\deck.dat", "m/deck.dat.bdf", "B1", "m\\"},
      {"m/deck.dat", "m/deck.dat.bdf", "B1", "m/"},
      {drive + "m\\deck.dat", "m/deck.dat.bdf", "B1", drive + "m\\"},
      {slashed + "/m/deck.dat", "m/deck.dat.bdf", "B1", slashed + "/m/"},
      // Drive-relative: the directory part is the drive alone, the current folder of that drive.
      {drive + "top.dat", "top.dat.bdf", "B0", drive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deck);
    const RunResult result = Run({c.deck});
    EXPECT_EQ(result.Stdout, ExpectedTranscript()
                                 .Reading(c.deck)
                                 .LinesRead(4)
                                 .Include("b.bdf")
                                 .Include("" + library + "\\a.bdf")
                                 .Include("" + drive + "lib\\a.bdf")
                                 .Include("gone.bdf")
                                 .Writing(c.deck + ".bdf")
                                 .LinesWritten(8)
                                 .SomeError());
    EXPECT_EQ(Read(c.output), "$BJ$INCLUDE b.bdf\r\n" + c.included + "\r\n$BJ$INCLUDE '" + library +
                                  "\\a.bdf'\r\nA1\r\n$BJ$INCLUDE " + drive +
                                  "lib/a.bdf\r\nA1\r\n$BJ$INCLUDE gone.bdf\r\n"
                                  "$BJ$Unable to find the file " +
                                  c.directory + "gone.bdf\r\n");
    fs::remove(dir_ / c.output);
  }
}

// Without a standard output, or with a pipe that nobody reads, the first console write fails.
TEST_F(MergeRun, BrokenStandardOutputFailsTheRun) {
  Write("deck.dat", "A\n");
  for (const Output output : {Output::Closed, Output::ClosedPipe}) {
    const RunResult result = Run({"deck.dat"}, {.StdoutKind = output});
    EXPECT_EQ(result.ExitStatus, 1);
    EXPECT_FALSE(Exists("deck.dat.bdf"));
  }
}

// Without an argument the file-open dialog is shown; where it cannot open (no display), it fails,
// and a failed dialog ends the run like a cancelled one.
TEST_F(MergeRun, NoArgumentAndNoDialogCancels) {
  // Only Wine without an X or Wayland display has no desktop to show the dialog on.
  const bool underWine =
      ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  if (!underWine || ::GetEnvironmentVariableA("DISPLAY", nullptr, 0) != 0 ||
      ::GetEnvironmentVariableA("WAYLAND_DISPLAY", nullptr, 0) != 0) {
    GTEST_SKIP() << "a desktop is there: the dialog would wait for a user";
  }
  Write("deck.dat", "A\n");
  const RunResult result = Run({});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(result.Stdout, ExpectedTranscript().Choosing());
  EXPECT_FALSE(Exists("deck.dat.bdf"));
}

// A name in UTF-8, as a path of the test's folder.
fs::path Utf8Name(const std::string& name) {
  return fs::path(std::u8string(name.begin(), name.end()));
}

// Text converted from one code page to another, through UTF-16.
std::string Converted(const std::string& text, UINT from, UINT to) {
  std::wstring wide(text.size(), L'\0');
  wide.resize(static_cast<std::size_t>(
      ::MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                            static_cast<int>(wide.size()))));
  std::string bytes(wide.size() * 4, '\0');
  bytes.resize(static_cast<std::size_t>(
      ::WideCharToMultiByte(to, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(),
                            static_cast<int>(bytes.size()), nullptr, nullptr)));
  return bytes;
}

// A deck whose name the ANSI code page cannot hold is read under its real name, and its output is
// written beside it under its real name with .bdf appended; includes are looked for in its real
// folder. The transcript shows '?' for each character that the code page lacks. A look-alike
// (ml.dat for m\u0142.dat, by the system's "best fit" table) is never read.
TEST_F(MergeRun, NamesOutsideTheCodePage) {
  Write("ml.dat", "LOOK-ALIKE\n");
  Write("b.bdf", "B0\n");
  testing::WriteBytes(dir_ / Utf8Name("m\xC5\x82.dat"), "INCLUDE b.bdf\n");
  testing::WriteBytes(dir_ / Utf8Name("\xCE\x94.dat"), "INCLUDE b.bdf\n");
  testing::WriteBytes(dir_ / Utf8Name("\xCE\x94/deck.dat"), "INCLUDE b.bdf\nINCLUDE gone.bdf\n");
  testing::WriteBytes(dir_ / Utf8Name("\xCE\x94/b.bdf"), "B1\n");
  const std::string absolute = dir_.string() + "\\";
  const struct {
    std::string deck;  // UTF-8
    std::string shown;
    std::string output;  // UTF-8, in the test's folder
    std::string merged;
    bool missing;
  } cases[] = {
      {"m\xC5\x82.dat", "m?.dat", "m\xC5\x82.dat.bdf", "$BJ$INCLUDE b.bdf\r\nB0\r\n", false},
      {absolute + "m\xC5\x82.dat", absolute + "m?.dat", "m\xC5\x82.dat.bdf",
       "$BJ$INCLUDE b.bdf\r\nB0\r\n", false},
      {"\xCE\x94.dat", "?.dat", "\xCE\x94.dat.bdf", "$BJ$INCLUDE b.bdf\r\nB0\r\n", false},
      // A folder outside the code page: the missing-file line shows it as the transcript does.
      {absolute + "\xCE\x94\\deck.dat", absolute + "?\\deck.dat", "\xCE\x94/deck.dat.bdf",
       "$BJ$INCLUDE b.bdf\r\nB1\r\n$BJ$INCLUDE gone.bdf\r\n$BJ$Unable to find the file " +
           absolute + "?\\gone.bdf\r\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deck);
    const RunResult result = Run({c.deck}, {.Utf8CommandLine = true});
    ExpectedTranscript expected =
        ExpectedTranscript().Reading(c.shown).LinesRead(c.missing ? 2 : 1);
    expected.Include("b.bdf");
    if (c.missing) {
      expected.Include("gone.bdf");
    }
    expected.Writing(c.shown + ".bdf").LinesWritten(c.missing ? 4 : 2);
    EXPECT_EQ(result.Stdout, c.missing ? expected.SomeError() : expected.WellDone());
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(testing::ReadBytes(dir_ / Utf8Name(c.output)), c.merged);
    fs::remove(dir_ / Utf8Name(c.output));
    EXPECT_FALSE(Exists("ml.dat.bdf"));
    EXPECT_FALSE(Exists("?.dat.bdf"));
  }
}

// A symbol's folder whose name the ANSI code page cannot hold is read under its real name, as the
// deck's is; the transcript shows '?' for the character, and one separator before the rest of the
// name. Its look-alike is never read: not ml for m\u0142, nor the deck's own folder when the code
// page spells both alike (Delta and Sigma are both '?'); the symbol's folder then goes by its short
// name.
TEST_F(MergeRun, SymbolFolderOutsideTheCodePage) {
  Write("ml/mesh.bdf", "LOOK-ALIKE\n");
  testing::WriteBytes(dir_ / Utf8Name("m\xC5\x82/mesh.bdf"), "REAL\n");
  testing::WriteBytes(dir_ / Utf8Name("\xCE\x94/mesh.bdf"), "DECK FOLDER\n");
  testing::WriteBytes(dir_ / Utf8Name("\xCE\xA3/mesh.bdf"), "SYMBOL FOLDER\n");
  const std::string absolute = dir_.string() + "\\";
  const std::wstring sigma = dir_.wstring() + L"\\\u03A3";
  std::wstring shortSigma(MAX_PATH, L'\0');
  shortSigma.resize(::GetShortPathNameW(sigma.c_str(), shortSigma.data(), MAX_PATH));
  const std::string sigmaShown = fs::path(shortSigma).string();
  ASSERT_EQ(sigmaShown.find('?'), std::string::npos) << "a short name: " << sigmaShown;
  const struct {
    std::string deck;  // UTF-8
    std::string shown;
    std::string folder;  // UTF-8
    std::string text;
    std::vector<std::string> said;
    std::string merged;
  } cases[] = {
      {absolute + "deck.dat",
       absolute + "deck.dat",
       absolute + "m\xC5\x82",
       "INCLUDE 'BULK:mesh.bdf'\nINCLUDE BULK:/mesh.bdf\n",
       {"INCLUDE " + absolute + "m?\\mesh.bdf", "INCLUDE " + absolute + "m?\\mesh.bdf"},
       "$BJ$INCLUDE 'BULK:mesh.bdf'\r\nREAL\r\n$BJ$INCLUDE BULK:/mesh.bdf\r\nREAL\r\n"},
      {absolute + "\xCE\x94\\deck.dat",
       absolute + "?\\deck.dat",
       absolute + "\xCE\xA3",
       "INCLUDE mesh.bdf\nINCLUDE 'BULK:mesh.bdf'\nINCLUDE mesh.bdf\n",
       {"INCLUDE mesh.bdf", "INCLUDE " + sigmaShown + "\\mesh.bdf", "INCLUDE mesh.bdf"},
       "$BJ$INCLUDE mesh.bdf\r\nDECK FOLDER\r\n$BJ$INCLUDE 'BULK:mesh.bdf'\r\nSYMBOL FOLDER\r\n"
       "$BJ$INCLUDE mesh.bdf\r\nDECK FOLDER\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deck);
    testing::WriteBytes(Utf8Name(c.deck), c.text);
    RunOptions options;
    options.Environment = {"BULK=" + c.folder};
    options.Utf8CommandLine = true;
    const RunResult result = Run({c.deck}, options);
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout,
              testing::MergedRun(c.shown, static_cast<std::int64_t>(c.said.size()), c.said,
                                 2 * static_cast<std::int64_t>(c.said.size()), false));
    EXPECT_EQ(testing::ReadBytes(Utf8Name(c.deck + ".bdf")), c.merged);
  }
}

// \\?\ names pass by the system's own rules: their ? is no pattern, for the deck and for an
// include. A deck whose full name is longer than MAX_PATH is reached through that form.
TEST_F(MergeRun, VerbatimAndLongNames) {
  const std::string folder = dir_.string();
  const std::string deep = std::string(120, 'd') + "\\" + std::string(120, 'e');
  Write("lib/a.bdf", "A1\n");
  Write("b.bdf", "B1\n");
  const std::string deck = "INCLUDE '\\\\?\\" + folder +
                           "\\lib\\a.bdf'\nINCLUDE b.bdf\nINCLUDE '\\\\?\\" + folder +
                           "\\lib\\*.bdf'\n";
  Write("deck.dat", deck);
  // This process reaches the deep folder through the \\?\ form only, and removes it so too, file
  // by file: its folder removal cannot walk such names.
  const fs::path outer = L"\\\\?\\" + (dir_ / std::string(120, 'd')).wstring();
  const fs::path inner = outer / std::string(120, 'e');
  const auto removeDeep = [](const fs::path* top) {
    std::error_code ignored;
    for (const char* name : {"deck.dat", "b.bdf", "deck.dat.bdf"}) {
      fs::remove(*top / std::string(120, 'e') / name, ignored);
    }
    fs::remove(*top / std::string(120, 'e'), ignored);
    fs::remove(*top, ignored);
  };
  const std::unique_ptr<const fs::path, decltype(removeDeep)> removed(&outer, removeDeep);
  fs::create_directories(inner);
  testing::WriteBytes(inner / "deck.dat", deck);
  testing::WriteBytes(inner / "b.bdf", "B2\n");
  const struct {
    std::string deck;
    std::string output;
    std::string included;
  } cases[] = {
      {"\\\\?\\" + folder + "\\deck.dat", "deck.dat.bdf", "B1"},
      {folder + "\\" + deep + "\\deck.dat", deep + "\\deck.dat.bdf", "B2"},
      {"\\\\?\\" + folder + "\\" + deep + "\\deck.dat", deep + "\\deck.dat.bdf", "B2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deck);
    const RunResult result = Run({c.deck});
    const std::string directory = c.deck.substr(0, c.deck.size() - 8);
    EXPECT_EQ(result.Stdout, ExpectedTranscript()
                                 .Reading(c.deck)
                                 .LinesRead(3)
                                 .Include("\\\\?\\" + folder + "\\lib\\a.bdf")
                                 .Include("b.bdf")
                                 .Include("\\\\?\\" + folder + "\\lib\\*.bdf")
                                 .Writing(c.deck + ".bdf")
                                 .LinesWritten(6)
                                 .SomeError());
    EXPECT_EQ(testing::ReadBytes(L"\\\\?\\" + (dir_ / c.output).wstring()),
              "$BJ$INCLUDE '\\\\?\\" + folder + "\\lib\\a.bdf'\r\nA1\r\n" +
                  "$BJ$INCLUDE b.bdf\r\n" + c.included + "\r\n" + "$BJ$INCLUDE '\\\\?\\" + folder +
                  "\\lib\\*.bdf'\r\n" + "$BJ$Unable to find the file \\\\?\\" + folder +
                  "\\lib\\*.bdf\r\n");
    fs::remove(L"\\\\?\\" + (dir_ / c.output).wstring());
  }
}

// Windows reads no . or .. in a \\?\ name: the run reads those of the paths it builds as it would
// without the prefix, so that a deck named in that form merges as it does without it.
TEST_F(MergeRun, VerbatimDeckWithDotsInIncludes) {
  Write("b.bdf", "B\n");
  Write("m/c.bdf", "C\n");
  Write("m/deck.dat", "INCLUDE ..\\b.bdf\nINCLUDE .\\c.bdf\nINCLUDE sub/../c.bdf\nINCLUDE .\\\n");
  const std::string deck = dir_.string() + "\\m\\deck.dat";
  for (const std::string& named : {deck, "\\\\?\\" + deck}) {
    SCOPED_TRACE(named);
    const RunResult result = Run({named});
    EXPECT_EQ(result.Stdout, ExpectedTranscript()
                                 .Reading(named)
                                 .LinesRead(4)
                                 .Include("..\\b.bdf")
                                 .Include(".\\c.bdf")
                                 .Include("sub\\..\\c.bdf")
                                 .Include(".\\")
                                 .Writing(named + ".bdf")
                                 .LinesWritten(8)
                                 .SomeError());
    EXPECT_EQ(Read("m/deck.dat.bdf"),
              "$BJ$INCLUDE ..\\b.bdf\r\nB\r\n$BJ$INCLUDE .\\c.bdf\r\nC\r\n"
              "$BJ$INCLUDE sub/../c.bdf\r\nC\r\n$BJ$INCLUDE .\\\r\n$BJ$Unable to find the file " +
                  named.substr(0, named.size() - 8) + ".\\\r\n");
  }
}

// Explorer's "Send To" with several decks selected: the shortcut's target and its marker, then each
// file's full path in quotes. Each deck is merged in a run of its own, a failure ending only its
// own; one summary follows. A deck outside the code page is read under its real name there too.
TEST_F(MergeRun, DecksSentAtOnce) {
  Write("held.dat", "INCLUDE part.bdf\n");
  Write("part.bdf", "P\n");
  testing::WriteBytes(dir_ / Utf8Name("my decks/m\xC5\x82.dat"), "INCLUDE b.bdf\n");
  Write("my decks/b.bdf", "B\n");
  const std::string folder = dir_.string() + "\\";
  // Held open by another program that shares it with nobody.
  const Handle held(::CreateFileA((dir_ / "part.bdf").string().c_str(), GENERIC_READ, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.IsOpen());

  const RunResult result =
      Run({}, {.CommandLine = " *decks* \"" + folder + "held.dat\" \"" + folder + "gone.dat\" \"" +
                              folder + "my decks\\m\xC5\x82.dat\"",
               .Utf8CommandLine = true});
  const std::string failed =
      ExpectedTranscript().Reading(folder + "held.dat").LinesRead(1).Include("part.bdf") +
      ReportHead("EFOpenError") + "Impossible d'ouvrir le fichier " + folder + "part.bdf.\r\n";
  EXPECT_EQ(MaskOffset(result.Stdout),
            failed + "\r\n" + ExpectedTranscript().Reading(folder + "gone.dat").SomeError() +
                "\r\n" +
                testing::MergedRun(folder + "my decks\\m?.dat", 1, {"INCLUDE b.bdf"}, 2, false) +
                "\r\n! Decks well done : 1 of 3\r\n");
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(testing::ReadBytes(dir_ / Utf8Name("my decks/m\xC5\x82.dat.bdf")),
            "$BJ$INCLUDE b.bdf\r\nB\r\n");
  EXPECT_FALSE(Exists("held.dat.bdf"));
  EXPECT_FALSE(Exists("gone.dat.bdf"));
  EXPECT_TRUE(TemporaryFiles().empty());
}

// In a console, the transcript and the failure report show the characters that their ANSI bytes
// stand for, not what the console's own (OEM) code page makes of them.
TEST_F(MergeRun, ConsoleShowsTheTextAsWritten) {
  // The bytes of the deck's name in code page 1252, Wine's ANSI code page in a C or English locale.
  const std::string deck = "caf\xE9.dat";
  testing::WriteBytes(dir_ / Utf8Name("caf\xC3\xA9.dat"), "INCLUDE r\xE9sum\xE9.bdf\n");
  testing::WriteBytes(dir_ / Utf8Name("r\xC3\xA9sum\xC3\xA9.bdf"), "R\n");
  const std::string merged = ExpectedTranscript()
                                 .Reading(deck)
                                 .LinesRead(1)
                                 .Include("r\xE9sum\xE9.bdf")
                                 .Writing(deck + ".bdf")
                                 .LinesWritten(2)
                                 .WellDone();
  const std::string locked = ExpectedTranscript().Reading(deck) + ReportHead("EFOpenError") +
                             "Impossible d'ouvrir le fichier " + deck + ".\r\n";
  for (const bool lock : {false, true}) {
    SCOPED_TRACE(lock ? "deck locked" : "deck merged");
    const Handle held(lock ? ::CreateFileW((dir_ / Utf8Name("caf\xC3\xA9.dat")).c_str(),
                                           GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr)
                           : INVALID_HANDLE_VALUE);
    ASSERT_EQ(held.IsOpen(), lock);
    const RunResult result = Run({deck}, {.StdinText = "\r", .StdoutKind = Output::Terminal});
    std::string expected = Converted(lock ? locked : merged, CP_ACP, CP_UTF8);
    for (std::size_t at = expected.find("\r\n"); at != std::string::npos;
         at = expected.find("\r\n", at)) {
      expected.erase(at, 1);
    }
    // The screen ends with the rows that the Enter key moved the cursor to.
    std::string screen = MaskOffset(result.Stdout);
    screen.erase(screen.find_last_not_of('\n') + 1);
    expected.erase(expected.find_last_not_of('\n') + 1);
    EXPECT_EQ(screen, expected);
    EXPECT_EQ(result.ExitStatus, lock ? 1 : 0);
  }
}

}  // namespace
}  // namespace bulkjoin::e2e
