// The Windows program in each ANSI code page: the build runs these cases once in Wine's default
// (1252) and once more in each code page that a locale gives Wine (tests/CMakeLists.txt). Each
// case looks up what it expects by the code page it runs in.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "platform/win32/handle.h"

namespace bulkjoin::e2e {
namespace {

namespace fs = std::filesystem;
using win32::Handle;

class CodePageRun : public MergeRun {};

// A name in UTF-8, as a path of the test's folder.
fs::path Utf8Name(const std::string& name) {
  return fs::path(std::u8string(name.begin(), name.end()));
}

// "à" in the report's first line: the code page's own letter, or the plain one where it has none.
// A console shows the letter itself.
TEST_F(CodePageRun, FailureReportReadsAsFrench) {
  const struct {
    UINT codePage;
    std::string a;
  } cases[] = {
      {1252, "\xE0"}, {1250, "a"}, {1251, "a"}, {1253, "a"}, {932, "a"}, {CP_UTF8, "\xC3\xA0"},
  };
  const UINT codePage = ::GetACP();
  const auto found = std::find_if(std::begin(cases), std::end(cases),
                                  [codePage](const auto& c) { return c.codePage == codePage; });
  ASSERT_NE(found, std::end(cases)) << "code page " << codePage;
  Write("deck.dat", "A\n");
  const Handle held(::CreateFileA((dir_ / "deck.dat").string().c_str(), GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.IsOpen());
  const std::string reading = ExpectedTranscript().Reading("deck.dat");
  const std::string report = "Exception EFOpenError dans le module bulkjoin.exe " + found->a +
                             " XXXXXXXX.\nImpossible d'ouvrir le fichier deck.dat.\r\n";
  const RunResult toFile = Run({"deck.dat"}, {.StdoutKind = Output::File});
  EXPECT_EQ(MaskOffset(toFile.Stdout), reading + report);
  EXPECT_EQ(toFile.ExitStatus, 1);

  // The screen's rows, in UTF-8 and ended by LF alone.
  const RunResult toConsole =
      Run({"deck.dat"}, {.StdinText = "\r", .StdoutKind = Output::Terminal});
  std::string shown = reading +
                      "Exception EFOpenError dans le module bulkjoin.exe \xC3\xA0 "
                      "XXXXXXXX.\nImpossible d'ouvrir le fichier deck.dat.\n";
  for (std::size_t at = shown.find("\r\n"); at != std::string::npos; at = shown.find("\r\n", at)) {
    shown.erase(at, 1);
  }
  std::string screen = MaskOffset(toConsole.Stdout);
  screen.erase(screen.find_last_not_of('\n') + 1);
  shown.erase(shown.find_last_not_of('\n') + 1);
  EXPECT_EQ(screen, shown);
  EXPECT_EQ(toConsole.ExitStatus, 1);
}

// A deck, or its folder, whose name the code page cannot spell is read under its real name, and so
// are the includes beside it; but a '?' that an include name holds stays a '?', which names no
// file: not the deck, its output of a run before, nor a file whose name only the deck's real one
// completes.
TEST_F(CodePageRun, QuestionMarksOfIncludesNameNoFile) {
  const UINT codePage = ::GetACP();
  if (codePage == CP_UTF8) {
    GTEST_SKIP() << "UTF-8 spells every name";
  }
  // A letter outside the code page: l with stroke, or Delta where the code page has the l.
  const std::string outside = codePage == 1250 ? "\xCE\x94" : "\xC5\x82";
  const std::string deck = "m" + outside + ".dat";
  testing::WriteBytes(dir_ / Utf8Name(deck),
                      "INCLUDE m?.dat\nINCLUDE m?.dat.inc\nINCLUDE m?.dat.bdf\nINCLUDE b.bdf\n");
  testing::WriteBytes(dir_ / Utf8Name(deck + ".inc"), "WRONG\n");
  testing::WriteBytes(dir_ / Utf8Name(deck + ".bdf"), "OLD\n");
  Write("b.bdf", "B0\n");
  const std::string folder = dir_.string() + "\\";
  testing::WriteBytes(dir_ / Utf8Name(outside + "/deck.dat"),
                      "INCLUDE b.bdf\nINCLUDE '" + folder + "?\\p.bdf'\n");
  testing::WriteBytes(dir_ / Utf8Name(outside + "/b.bdf"), "B1\n");
  testing::WriteBytes(dir_ / Utf8Name(outside + "/p.bdf"), "WRONG\n");
  const struct {
    std::string deck;  // UTF-8
    std::string output;
    std::string merged;
  } cases[] = {
      {deck, deck + ".bdf",
       "$BJ$INCLUDE m?.dat\r\n$BJ$Unable to find the file m?.dat\r\n"
       "$BJ$INCLUDE m?.dat.inc\r\n$BJ$Unable to find the file m?.dat.inc\r\n"
       "$BJ$INCLUDE m?.dat.bdf\r\n$BJ$Unable to find the file m?.dat.bdf\r\n"
       "$BJ$INCLUDE b.bdf\r\nB0\r\n"},
      {folder + outside + "\\deck.dat", outside + "/deck.dat.bdf",
       "$BJ$INCLUDE b.bdf\r\nB1\r\n$BJ$INCLUDE '" + folder + "?\\p.bdf'\r\n" +
           "$BJ$Unable to find the file " + folder + "?\\p.bdf\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deck);
    const RunResult result = Run({c.deck}, {.Utf8CommandLine = true});
    EXPECT_EQ(result.ExitStatus, 0);
    const std::string someError = ExpectedTranscript().SomeError();
    EXPECT_TRUE(result.Stdout.ends_with(someError.substr(someError.find("\r\n\r\n") + 2)))
        << result.Stdout;
    EXPECT_EQ(testing::ReadBytes(dir_ / Utf8Name(c.output)), c.merged) << result.Stdout;
  }
}

// Bytes that are no text in the code page name no file, not even the one named by the character
// that the system puts in their place.
TEST_F(CodePageRun, BytesThatAreNoTextNameNoFile) {
  const UINT codePage = ::GetACP();
  std::vector<std::string> names;
  std::string replacement;  // UTF-8
  if (codePage == 932) {
    names = {"x\x81\x20.bdf", "x\x81\x7F.bdf", "x\x81.bdf"};
    replacement = "\xE3\x83\xBB";  // U+30FB
  } else if (codePage == CP_UTF8) {
    names = {"x\xE9.bdf", "x\xFF.bdf", "x\xC3.bdf"};
    replacement = "\xEF\xBF\xBD";  // U+FFFD
  } else {
    GTEST_SKIP() << "every byte is text in code page " << codePage;
  }
  testing::WriteBytes(dir_ / Utf8Name("x" + replacement + ".bdf"), "WRONG\n");
  std::string deck;
  std::string merged;
  for (const std::string& name : names) {
    deck += "INCLUDE " + name + "\n";
    merged += "$BJ$INCLUDE " + name + "\r\n$BJ$Unable to find the file " + name + "\r\n";
  }
  Write("deck.dat", deck);
  const RunResult result = Run({"deck.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(Read("deck.dat.bdf"), merged);
}

}  // namespace
}  // namespace bulkjoin::e2e
