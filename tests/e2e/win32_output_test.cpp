// The output's safety on Windows, with the real program: the previous deck's access kept, long
// names, an output held by another program, a console event while the run waits for it, and the
// leftovers of killed runs.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "e2e_fixture.h"
#include "platform/win32/handle.h"

namespace bulkjoin::e2e {
namespace {

namespace fs = std::filesystem;
using win32::Handle;

// The DACL as security descriptor text, as Windows (or Wine, from the file's mode) gives it.
std::string DaclOf(const fs::path& file) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "(none)";
  }
  char* text = nullptr;
  std::string dacl = "(none)";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorA(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    dacl = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return dacl;
}

// The user that runs the tests, as security descriptor text.
std::string UserSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  const Handle owned(token);
  char buffer[256];
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  char* text = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text));
  std::string sid = text;
  ::LocalFree(text);
  return sid;
}

// A file open for its attributes only: a run may open it shared with nobody all the same, but no
// rename can replace it while it is open.
Handle HoldAttributes(const fs::path& file) {
  return Handle(::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

BOOL WINAPI SurviveConsoleEvents(DWORD /*event*/) {
  return TRUE;
}

// An owner-only deck (its owner and SYSTEM) stays owner-only, and a hidden one hidden: the new
// deck has the previous one's DACL from its creation on, never the folder's, which lets everyone
// read. Wine keeps a DACL as the file's mode and gives it back from there.
TEST_F(MergeRun, NewDeckKeepsThePreviousDecksAccess) {
  Write("deck.dat", "A\n");
  Write("fresh.txt", "");
  const std::string ownerOnly = "D:P(A;;FA;;;" + UserSid() + ")(A;;FA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(
      ownerOnly.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
  const fs::path output = dir_ / "deck.dat.bdf";
  Handle previous(::CreateFileW(output.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                                FILE_ATTRIBUTE_HIDDEN, nullptr));
  ::LocalFree(descriptor);
  ASSERT_TRUE(previous.IsOpen());
  previous.Close();
  const std::string before = DaclOf(output);
  // The folder's own would let more users in: else this proves nothing.
  ASSERT_NE(DaclOf(dir_ / "fresh.txt"), before);

  const RunResult result = Run({"deck.dat"});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_EQ(Read("deck.dat.bdf"), "A\r\n");
  EXPECT_EQ(DaclOf(output), before);
  EXPECT_NE(::GetFileAttributesW(output.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_TRUE(TemporaryFiles().empty());
}

// A deck whose output's name leaves no room for the temporary file's ending (255 characters at
// most in a name) merges: the temporary name is the output's cut short, in the same folder.
TEST_F(MergeRun, DecksOfLongNamesMerge) {
  for (const std::size_t length : {std::size_t{241}, std::size_t{245}, std::size_t{251}}) {
    const std::string deck = std::string(length - 4, 'd') + ".dat";
    SCOPED_TRACE(length);
    // This process reaches names beyond MAX_PATH through the \\?\ form only.
    const fs::path folder = L"\\\\?\\" + dir_.wstring();
    testing::WriteBytes(folder / deck, "A\n");
    const RunResult result = Run({deck});
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout, ExpectedTranscript()
                                 .Reading(deck)
                                 .LinesRead(1)
                                 .Writing(deck + ".bdf")
                                 .LinesWritten(1)
                                 .WellDone());
    EXPECT_EQ(testing::ReadBytes(folder / (deck + ".bdf")), "A\r\n");
    EXPECT_TRUE(TemporaryFiles().empty());
    fs::remove(folder / deck);
    fs::remove(folder / (deck + ".bdf"));
  }
}

// An output that another program holds past the rename's short wait is a create failure, never a
// write failure with advice on disk space; one held for a moment only, at the start, is waited
// for. Either way no temporary file stays.
TEST_F(MergeRun, HeldOutputIsWaitedForThenReportedAsNotCreated) {
  Write("deck.dat", "A\n");
  const ExpectedTranscript writing =
      ExpectedTranscript().Reading("deck.dat").LinesRead(1).Writing("deck.dat.bdf");
  {
    Write("deck.dat.bdf", "kept");
    const Handle held = HoldAttributes(dir_ / "deck.dat.bdf");
    ASSERT_TRUE(held.IsOpen());
    const RunResult result = Run({"deck.dat"});
    EXPECT_EQ(result.ExitStatus, 1);
    EXPECT_EQ(MaskOffset(result.Stdout), writing + ReportHead("EFCreateError") +
                                             ReportText("Impossible de cr\xC3\xA9"
                                                        "er le fichier deck.dat.bdf.\r\n"));
    EXPECT_EQ(Read("deck.dat.bdf"), "kept");
    EXPECT_TRUE(TemporaryFiles().empty());
  }
  {
    Handle held(::CreateFileW((dir_ / "deck.dat.bdf").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.IsOpen());
    std::thread release([&held] {
      ::Sleep(500);
      held.Close();
    });
    const RunResult result = Run({"deck.dat"});
    release.join();
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout, ExpectedTranscript(writing).LinesWritten(1).WellDone());
    EXPECT_EQ(Read("deck.dat.bdf"), "A\r\n");
  }
}

// Ctrl+C, Ctrl+Break or a closed console while the run waits to rename over a held output: the
// guard holds until the deck is in place, so the temporary file goes with the run.
TEST_F(MergeRun, ConsoleEventWhileWaitingForTheOutputLeavesNoFile) {
  Write("deck.dat", "A\n");
  Write("deck.dat.bdf", "kept");
  const Handle held = HoldAttributes(dir_ / "deck.dat.bdf");
  ASSERT_TRUE(held.IsOpen());
  bool waited = false;
  bool sent = false;
  const auto interrupt = [&](unsigned long /*processId*/) {
    // The temporary file whole: the run has written it and waits for the output.
    for (int tries = 0; tries < 2000 && !waited; ++tries) {
      for (const std::string& name : TemporaryFiles()) {
        std::error_code ignored;
        waited = waited || fs::file_size(dir_ / name, ignored) == 3;
      }
      ::Sleep(waited ? 100 : 5);
    }
    // Every process of the console gets the event, this one too, which lives on. Wine has no
    // other event than Ctrl+C, and a process group of its own would ignore that one.
    ::SetConsoleCtrlHandler(SurviveConsoleEvents, TRUE);
    sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
  };
  const RunResult result = Run(
      {"deck.dat"}, {.StdinText = "\r", .StdoutKind = Output::Terminal, .WhileRunning = interrupt});
  ASSERT_TRUE(waited);
  ASSERT_TRUE(sent) << "no console event reached the program, code " << ::GetLastError();
  // Ended by the event, before the wait was over and its report written. (Wine ends it with the
  // status 0, Windows with STATUS_CONTROL_C_EXIT.)
  EXPECT_EQ(result.Stdout.find("EFCreateError"), std::string::npos) << result.Stdout;
  EXPECT_TRUE(TemporaryFiles().empty());
  EXPECT_EQ(Read("deck.dat.bdf"), "kept");
}

// The temporary files of killed runs beside the output go at the next run, unless a process holds
// them (a live run holds its own); other names stay.
TEST_F(MergeRun, KilledRunsTemporaryFilesAreRemoved) {
  Write("deck.dat", "A\n");
  for (const char* name : {"deck.dat.bdf.k3x9qa.tmp", "deck.dat.bdf.held00.tmp",
                           "deck.dat.bdf.user.tmp", "other.dat.bdf.k3x9qa.tmp"}) {
    Write(name, "left");
  }
  const Handle held(::CreateFileW((dir_ / "deck.dat.bdf.held00.tmp").c_str(), GENERIC_READ, 0,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.IsOpen());
  EXPECT_EQ(Run({"deck.dat"}).ExitStatus, 0);
  EXPECT_FALSE(Exists("deck.dat.bdf.k3x9qa.tmp"));
  EXPECT_TRUE(Exists("deck.dat.bdf.held00.tmp"));
  EXPECT_TRUE(Exists("deck.dat.bdf.user.tmp"));
  EXPECT_TRUE(Exists("other.dat.bdf.k3x9qa.tmp"));
  EXPECT_EQ(Read("deck.dat.bdf"), "A\r\n");
}

}  // namespace
}  // namespace bulkjoin::e2e
