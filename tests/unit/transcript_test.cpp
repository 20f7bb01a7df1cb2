/*
 * Drives a transcript against a scripted console that records each write, supplies input and can
 * fail with a chosen code, so the expected values are exact bytes and exact write boundaries. Text
 * passes from the transcript into the console's list of writes, at once or in blocks depending on
 * the output kind. Failure reports are built as pieces flagged as own words or raw bytes, and the
 * console's charset setting decides how the flagged ones come out.
 */
#include "run/transcript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failure/failure.h"
#include "run/failure_report.h"
#include "scripted_console.h"

namespace bulkjoin {
namespace {

using testing::ScriptedConsole;

TEST(Transcript, ConsoleLinesGoOutAtOnce) {
  ScriptedConsole console;
  console.Kind = OutputKind::Console;
  Transcript transcript(console);
  transcript.WriteLine("Bulkjoin NASTRAN");
  transcript.WriteLine("");
  EXPECT_EQ(console.Writes, (std::vector<std::string>{"Bulkjoin NASTRAN\r\n", "\r\n"}));
}

TEST(Transcript, FilesAndPipesGetBlocksOf128Bytes) {
  ScriptedConsole console;
  Transcript transcript(console);
  const std::string line(100, 'x');
  transcript.WriteLine(line);
  EXPECT_TRUE(console.Writes.empty());
  transcript.WriteLine(line);
  // The first line takes 102 bytes with its line end, so 26 bytes of the second complete the block
  // of 128. The assertion stops the test here because the next check indexes the list.
  ASSERT_EQ(console.Writes.size(), 1u);
  EXPECT_EQ(console.Writes[0], line + "\r\n" + std::string(26, 'x'));

  console.Input = "answer\r\nmore";
  transcript.WaitForEnter();
  EXPECT_EQ(console.Writes.size(), 1u) << "reading must not write out gathered text";
  // The line end is read too: a pipe or a terminal cannot leave a byte unread.
  EXPECT_EQ(console.InputRead, 8u) << "the read stops after the end of the first line";
  // What is left is 100 - 26 = 74 characters and a line end, 76 bytes, too few for a block, so
  // only a flush brings them out.
  transcript.Flush();
  EXPECT_EQ(console.Writes.back(), std::string(74, 'x') + "\r\n");
}

TEST(Transcript, WaitEndsAtCtrlZOrTheEndOfInput) {
  ScriptedConsole console;
  Transcript transcript(console);
  // The literal is split because c and d are hex digits and would otherwise be read as part of the
  // \x1A escape. The first wait consumes the Ctrl-Z as its third byte; the second resumes at "cd"
  // and ends when the input runs out.
  console.Input =
      "ab\x1A"
      "cd";
  transcript.WaitForEnter();
  EXPECT_EQ(console.InputRead, 3u);
  transcript.WaitForEnter();
  EXPECT_EQ(console.InputRead, 5u);
}

TEST(Transcript, FailedWritesAreInOutErrors) {
  const struct {
    int code;
    std::string message;
  } cases[] = {{2, "Fichier introuvable"},
               {3, "Nom de fichier incorrect"},
               {4, "Trop de fichiers ouverts"},
               {5, "Accès au fichier refusé"},
               {100, "Lecture au-delà de la fin de fichier"},
               {101, "Disque plein"},
               {106, "Saisie numérique incorrecte"},
               {32, "Erreur E/S 32"},
               {105, "Erreur E/S 105"}};
  for (const auto& c : cases) {
    ScriptedConsole console;
    // With gathered output the three bytes of "x\r\n" would stay in the block and WriteLine would
    // not reach the failing write.
    console.Kind = OutputKind::Console;
    console.WriteCode = c.code;
    Transcript transcript(console);
    try {
      transcript.WriteLine("x");
      ADD_FAILURE() << "no failure for " << c.code;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Kind(), FailureKind::EInOutError);
      EXPECT_EQ(failure.what(), c.message);
    }
  }
}

TEST(Transcript, FailureReportFollowsGatheredText) {
  ScriptedConsole console;
  Transcript transcript(console);
  transcript.WriteLine("Bulkjoin NASTRAN");
  // The report arrives as one write of its own without a flush, after the 18 gathered bytes. The
  // piece flagged false keeps its \xE9 unchanged.
  transcript.WriteFailureReport({{"REPORT", true}, {" \xE9", false}, {"\r\n", true}});
  EXPECT_EQ(console.Writes, (std::vector<std::string>{"Bulkjoin NASTRAN\r\n", "REPORT \xE9\r\n"}));
}

// The report as a single-byte (Latin-1) or a UTF-8 user reads it: the program's own words are
// converted, the path and a module name given as bytes are not.
TEST(FailureReport, FollowsThePlatformTemplateInTheUsersCharset) {
  const auto shown = [](const std::vector<TextPiece>& report, bool utf8) {
    ScriptedConsole console;
    console.Utf8 = utf8;
    console.WriteText(report);
    return console.Written();
  };
  const Failure open(FailureKind::EFOpenError, "Impossible d'ouvrir le fichier ", "/m/d\xE9.dat",
                     "", nullptr);
  // The address is padded to eight hex digits, so 0x1A2B shows as 00001A2B. A bare \n parts the
  // two lines, while \r\n ends the report.
  EXPECT_EQ(shown(FailureReport(open, {"bulkjoin", false}, 0x1A2B), true),
            "Exception EFOpenError dans le module bulkjoin \xC3\xA0 00001A2B.\n"
            "Impossible d'ouvrir le fichier /m/d\xE9.dat.\r\n");
  const Failure create(FailureKind::EFCreateError, "Impossible de créer le fichier ",
                       "x\xC3\xA9.bdf", " : ce fichier est lu par la fusion", nullptr);
  // The same letter appears in both forms: one byte, \xE9, in the program's words, but still
  // \xC3\xA9 in the module name and path.
  EXPECT_EQ(shown(FailureReport(create, {"b\xC3\xA9.exe", false}, 0xFFFFFFFF), false),
            "Exception EFCreateError dans le module b\xC3\xA9.exe \xE0 FFFFFFFF.\n"
            "Impossible de cr\xE9"
            "er le fichier x\xC3\xA9.bdf : ce fichier est lu par la fusion.\r\n");
  // A message that already ends with a period gets no second one; an empty one gets none; the
  // period follows a path that ends the message.
  const Failure dotted(FailureKind::EInOutError, "Fin.", "", "", nullptr);
  EXPECT_EQ(shown(FailureReport(dotted, {"b", false}, 0), true),
            "Exception EInOutError dans le module b \xC3\xA0 00000000.\nFin.\r\n");
  const Failure empty(FailureKind::EInOutError, "", "", "", nullptr);
  EXPECT_EQ(shown(FailureReport(empty, {"b", false}, 0), false),
            "Exception EInOutError dans le module b \xE0 00000000.\n\r\n");
  const Failure dottedPath(FailureKind::EFOpenError, "Impossible d'ouvrir le fichier ", "a.", "",
                           nullptr);
  // The last character of the whole message decides, even when it belongs to the path: "a." stays
  // as it is, whereas the path ending in ".dat" above gained a period.
  EXPECT_EQ(shown(FailureReport(dottedPath, {"b", false}, 0), true),
            "Exception EFOpenError dans le module b \xC3\xA0 00000000.\n"
            "Impossible d'ouvrir le fichier a.\r\n");
}

}  // namespace
}  // namespace bulkjoin
