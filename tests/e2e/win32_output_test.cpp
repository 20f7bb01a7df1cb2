// The output's safety on Windows, with the real program: the previous deck's access and attributes
// kept, long names, an output that cannot be replaced written in place, a run ended before its
// commit, and files that only look like temporary files.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A file open for its attributes only, as an indexer or Explorer holds one: a run may open it
// shared with nobody all the same, but no rename can replace it while it is open.
Handle HoldAttributes(const fs::path& file) {
  return Handle(::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Which file a name leads to, by its volume and index.
std::pair<DWORD, std::uint64_t> FileIndex(const fs::path& file) {
  const Handle open(::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_TRUE(::GetFileInformationByHandle(open.Get(), &info));
  return {info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// The names of the temporary files in a folder, in UTF-16: a long name outside the code page has
// no ANSI spelling.
std::vector<std::wstring> TemporaryNames(const fs::path& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW((folder / L"*.tmp").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      names.emplace_back(found.cFileName);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  return names;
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
// most in a name) merges, whether the code page spells its name or not (l with stroke): the
// temporary name is the output's cut short, in the same folder, no longer than the output's.
TEST_F(MergeRun, DecksOfLongNamesMerge) {
  for (const std::size_t length : {std::size_t{241}, std::size_t{245}, std::size_t{251}}) {
    for (const std::string& first : {std::string("d"), std::string("\xC5\x82")}) {
      // As many bytes of UTF-8 either way: the most that Wine's file systems take.
      const std::string deck = first + std::string(length - 4 - first.size(), 'd') + ".dat";
      const std::string shown = (first == "d" ? "d" : "?") + deck.substr(first.size());
      SCOPED_TRACE(std::to_string(length) + " " + shown.substr(0, 1));
      // This process reaches names beyond MAX_PATH through the \\?\ form only.
      const fs::path folder = L"\\\\?\\" + dir_.wstring();
      const auto name = [&folder](const std::string& utf8) {
        return folder / fs::path(std::u8string(utf8.begin(), utf8.end()));
      };
      testing::WriteBytes(name(deck), "A\n");
      const RunResult result = Run({deck}, {.Utf8CommandLine = true});
      EXPECT_EQ(result.ExitStatus, 0);
      EXPECT_EQ(result.Stdout, ExpectedTranscript()
                                   .Reading(shown)
                                   .LinesRead(1)
                                   .Writing(shown + ".bdf")
                                   .LinesWritten(1)
                                   .WellDone());
      EXPECT_EQ(testing::ReadBytes(name(deck + ".bdf")), "A\r\n");
      EXPECT_TRUE(TemporaryNames(dir_).empty());
      fs::remove(name(deck));
      fs::remove(name(deck + ".bdf"));
    }
  }
}

// Where a rename would lose what the previous deck had, or the system refuses it, the new deck is
// written over the previous one, from the whole temporary file: an output that another program
// holds open for its attributes only (which refuses the rename), or one with a second link, which
// must lead to the new deck too. Either way the deck gets the archive attribute, as any changed
// file does, for backups that copy changed files only; and one held for a moment, at the start,
// is waited for.
TEST_F(MergeRun, OutputThatCannotBeReplacedIsWrittenInPlace) {
  enum class Holder { None, Attributes, SecondLink, ForAMoment };
  // The previous deck shorter or longer than the new one, which written in place grows or shrinks.
  const struct {
    const char* name;
    Holder holder;
    const char* previous;
    bool inPlace;
  } cases[] = {
      {"replaced", Holder::None, "k", false},
      {"held for its attributes", Holder::Attributes, "k", true},
      {"held for its attributes, longer", Holder::Attributes, "kept, longer than the deck", true},
      {"second link", Holder::SecondLink, "kept, longer than the deck", true},
      {"held for a moment", Holder::ForAMoment, "k", false},
  };
  Write("deck.dat", "A\n");
  const fs::path output = dir_ / "deck.dat.bdf";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("deck.dat.bdf", c.previous);
    // Wine shows every file with the archive attribute: there, the case shows nothing of it.
    ASSERT_TRUE(::SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_NORMAL));
    const auto before = FileIndex(output);
    Handle held;
    std::thread release;
    switch (c.holder) {
      case Holder::None:
        break;
      case Holder::Attributes:
        held = HoldAttributes(output);
        break;
      case Holder::SecondLink:
        ASSERT_TRUE(::CreateHardLinkW((dir_ / "link.bdf").c_str(), output.c_str(), nullptr));
        break;
      case Holder::ForAMoment:
        held = Handle(::CreateFileW(output.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        release = std::thread([&held] {
          ::Sleep(500);
          held.Close();
        });
        break;
    }
    ASSERT_TRUE(c.holder == Holder::None || c.holder == Holder::SecondLink || held.IsOpen());
    const RunResult result = Run({"deck.dat"});
    if (release.joinable()) {
      release.join();
    }
    held.Close();
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(result.Stdout, testing::MergedRun("deck.dat", 1, {}, 1, false));
    EXPECT_EQ(Read("deck.dat.bdf"), "A\r\n");
    EXPECT_EQ(FileIndex(output) == before, c.inPlace);
    EXPECT_NE(::GetFileAttributesW(output.c_str()) & FILE_ATTRIBUTE_ARCHIVE, 0u);
    if (c.holder == Holder::SecondLink) {
      EXPECT_EQ(Read("link.bdf"), "A\r\n");
      fs::remove(dir_ / "link.bdf");
    }
    EXPECT_TRUE(TemporaryNames(dir_).empty());
  }
}

// A run killed, or ended by a console event, while it writes its deck leaves no file at all: its
// temporary file is marked for deletion from its creation on, and the previous deck stays as it
// was. The temporary file is named as the output with a random part and .tmp, cut short where the
// name would be too long, whether the code page spells the name or not.
TEST_F(MergeRun, RunEndedBeforeTheCommitLeavesNothing) {
  std::string text;
  while (text.size() < (std::size_t{48} << 20)) {
    text += "GRID    " + std::to_string(text.size()) + "        0.      0.      0.\n";
  }
  const std::string longDeck = "\xC5\x82" + std::string(245, 'd') + ".dat";  // 250 characters
  const struct {
    std::string deck;  // UTF-8
    bool killed;       // else ended by Ctrl+C
  } cases[] = {{"deck.dat", true}, {"deck.dat", false}, {longDeck, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deck.substr(0, 8) + (c.killed ? " killed" : " Ctrl+C"));
    const fs::path folder = L"\\\\?\\" + dir_.wstring();
    const fs::path deck = folder / fs::path(std::u8string(c.deck.begin(), c.deck.end()));
    const fs::path output = deck.wstring() + L".bdf";
    testing::WriteBytes(deck, text);
    testing::WriteBytes(output, "kept");
    std::wstring seen;
    bool ended = false;
    const auto end = [&](unsigned long processId) {
      for (int tries = 0; tries < 200000 && seen.empty(); ++tries) {
        const std::vector<std::wstring> names = TemporaryNames(dir_);
        seen = names.empty() ? L"" : names.front();
      }
      if (c.killed) {
        const Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, processId));
        ended = ::TerminateProcess(process.Get(), 9) != FALSE;
      } else {
        // Every process of the console gets the event, this one too, which lives on.
        ::SetConsoleCtrlHandler(SurviveConsoleEvents, TRUE);
        ended = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
      }
    };
    const RunResult result =
        Run({c.deck}, {.Utf8CommandLine = true,
                       .StdinText = "\r",
                       .StdoutKind = c.killed ? Output::Pipe : Output::Terminal,
                       .WhileRunning = end});
    ASSERT_FALSE(seen.empty()) << "no temporary file seen";
    ASSERT_TRUE(ended) << "code " << ::GetLastError();
    EXPECT_EQ(result.Stdout.find("Well done"), std::string::npos) << "ended too late";
    EXPECT_EQ(result.Stdout.find("Exception"), std::string::npos) << "ended by a failure";
    const std::wstring outputName = output.filename().wstring();
    const std::size_t stem = seen.size() - std::wstring_view(L".k3x9qa.tmp").size();
    EXPECT_LE(seen.size(), 255u);
    EXPECT_EQ(seen.substr(0, std::min(stem, outputName.size())),
              outputName.substr(0, std::min(stem, outputName.size())));
    EXPECT_EQ(stem, outputName.size() + 11 <= 255 ? outputName.size() : outputName.size() - 11);
    EXPECT_TRUE(seen.ends_with(L".tmp") && seen[stem] == L'.');
    EXPECT_TRUE(TemporaryNames(dir_).empty());
    EXPECT_TRUE(testing::ReadBytes(output) == "kept") << "the previous deck changed";
    fs::remove(deck);
    fs::remove(output);
  }
}

// Files whose names look like the temporary files of a run are not the run's: whoever made them,
// held or not, they stay as they are.
TEST_F(MergeRun, FilesNamedLikeTemporaryFilesAreLeftAlone) {
  Write("deck.dat", "A\n");
  const char* const names[] = {"deck.dat.bdf.k3x9qa.tmp", "deck.dat.bdf.held00.tmp",
                               "deck.dat.bdf.backup.tmp", "other.dat.bdf.k3x9qa.tmp"};
  for (const char* name : names) {
    Write(name, "left");
  }
  Handle held(::CreateFileW((dir_ / "deck.dat.bdf.held00.tmp").c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.IsOpen());
  EXPECT_EQ(Run({"deck.dat"}).ExitStatus, 0);
  held.Close();
  for (const char* name : names) {
    EXPECT_EQ(Read(name), "left") << name;
  }
  EXPECT_EQ(Read("deck.dat.bdf"), "A\r\n");
}

}  // namespace
}  // namespace bulkjoin::e2e
