// POSIX cases of the output's safety, as a hostile local user or a careful administrator meets it:
// who may see the new deck while it is written, what it keeps of the previous one, names that the
// folder or the mount will not let go, links planted in shared folders, outputs that are no files,
// and the files of runs that were killed.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "e2e_fixture.h"

namespace bulkjoin::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string CreateFailure =
    "Exception EFCreateError dans le module bulkjoin \xC3\xA0 XXXXXXXX.\n"
    "Impossible de cr\xC3\xA9"
    "er le fichier ";

// Users that exist nowhere but in these tests' files.
constexpr unsigned OtherUser = 4321;
constexpr unsigned ThirdUser = 4322;

// An included file large enough to be held on the disk and read again as the deck is written,
// with LF breaks, so that it passes through the program's reads.
std::string HeldPart() {
  std::string part;
  while (part.size() < (std::size_t{5} << 19)) {
    part += "CTRIA3  1       1       2       3       4\n";
  }
  return part;
}

std::string Merged(const std::string& part) {
  std::string merged = "$BJ$INCLUDE part.bdf\r\n";
  for (const char byte : part) {
    merged += byte == '\n' ? "\r\n"s : std::string(1, byte);
  }
  return merged;
}

// The access ACL and the user's attributes of a file, as the system holds them.
std::map<std::string, std::string> Attributes(const fs::path& path) {
  std::map<std::string, std::string> found;
  std::string names(4096, '\0');
  const ssize_t size = ::listxattr(path.c_str(), names.data(), names.size());
  for (std::size_t at = 0; size > 0 && at < static_cast<std::size_t>(size);) {
    const std::string name{std::string_view(names.data() + at)};
    at += name.size() + 1;
    std::string value(4096, '\0');
    const ssize_t length = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (length >= 0 && (name == "system.posix_acl_access" || name.starts_with("user."))) {
      found[name] = value.substr(0, static_cast<std::size_t>(length));
    }
  }
  return found;
}

// An access ACL in the system's own form: the owner rw, user OtherUser r, the group r, mask r,
// others nothing.
std::string AclAllowingOtherUser() {
  std::string acl;
  const auto put = [&acl](unsigned value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      acl += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
  };
  put(2, 4);  // version
  for (const auto& [tag, permissions, id] : {std::tuple{0x01u, 6u, ~0u},
                                             {0x02u, 4u, OtherUser},
                                             {0x04u, 4u, ~0u},
                                             {0x10u, 4u, ~0u},
                                             {0x20u, 0u, ~0u}}) {
    put(tag, 2);
    put(permissions, 2);
    put(id, 4);
  }
  return acl;
}

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The new deck holds the previous one's mode, ACL and user attributes from before its first byte,
// so that no one reads it who could not read the previous deck; without one, the mode that the
// umask leaves. Seen at the program's next system call once the temporary file has its name.
TEST_F(MergeRun, NewDeckIsNarrowedBeforeItsFirstByte) {
  const std::string part = HeldPart();
  Write("part.bdf", part);
  Write("deck.dat", "INCLUDE part.bdf\r\n");
  const mode_t umask = ::umask(022);
  ::umask(umask);
  Write("probe", "");
  const bool attributes =
      ::setxattr((dir_ / "probe").c_str(), "user.probe", "1", 1, 0) == 0 &&
      ::setxattr((dir_ / "probe").c_str(), "system.posix_acl_access", AclAllowingOtherUser().data(),
                 AclAllowingOtherUser().size(), 0) == 0;
  fs::remove(dir_ / "probe");
  struct Case {
    std::string name;
    std::optional<mode_t> previous;
    bool withAttributes;
  };
  std::vector<Case> cases{{"no previous deck", std::nullopt, false}, {"owner only", 0600, false}};
  if (attributes) {
    cases.push_back({"ACL and user attributes", 0640, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "deck.dat.bdf");
    const fs::path output = dir_ / "deck.dat.bdf";
    std::map<std::string, std::string> before;
    if (c.previous) {
      Write("deck.dat.bdf", "an older output");
      ::chmod(output.c_str(), *c.previous);
      if (c.withAttributes) {
        const std::string acl = AclAllowingOtherUser();
        ASSERT_EQ(::setxattr(output.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0),
                  0);
        ASSERT_EQ(::setxattr(output.c_str(), "user.checked", "by QA", 5, 0), 0);
      }
      before = Attributes(output);
    }
    const mode_t expected = c.previous.value_or(0666 & ~umask);
    std::vector<std::string> seen;
    std::optional<mode_t> seenMode;
    std::optional<std::uintmax_t> seenSize;
    std::map<std::string, std::string> seenAttributes;
    const RunResult result = Run({"deck.dat"}, {.OpenedPathIsPrefix = true,
                                                .OpenedPath = "deck.dat.bdf.",
                                                .AtOpen =
                                                    [&] {
                                                      seen = TemporaryFiles();
                                                      if (seen.size() == 1) {
                                                        seenMode = ModeOf(dir_ / seen[0]);
                                                        seenSize = fs::file_size(dir_ / seen[0]);
                                                        seenAttributes = Attributes(dir_ / seen[0]);
                                                      }
                                                    },
                                                .HoldAtReadAfterOpen = 0});
    EXPECT_EQ(result.ExitStatus, 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seenSize, 0u) << "seen before its first byte";
    EXPECT_EQ(seenMode, expected);
    EXPECT_EQ(seenAttributes, before);
    EXPECT_TRUE(Read("deck.dat.bdf") == Merged(part));
    EXPECT_EQ(ModeOf(output), expected);
    EXPECT_EQ(Attributes(output), before);
    EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});
  }
}

// A name that the folder or the mount will not let go to another file (a sticky folder where the
// deck is another user's, a file mounted over the deck, a rename refused where nothing foretold
// it) gets the new deck written over the file it names, as 1.1 did; the report names the cause
// where even that cannot be done.
TEST_F(MergeRun, NameThatCannotMoveGetsTheDeckWrittenOverIt) {
  const std::string part = HeldPart();
  const std::string older = "an older output";
  const std::string shim = "BULKJOIN_SHIM_REFUSED_RENAME=1";
  const char* const sanitizer = std::getenv("ASAN_OPTIONS");
  const std::vector<std::string> refused{"LD_PRELOAD="s + BULKJOIN_IO_SHIM, shim,
                                         "ASAN_OPTIONS="s +
                                             (sanitizer != nullptr ? sanitizer + ":"s : ""s) +
                                             "verify_asan_link_order=0"};
  enum class Cause { StickyFolder, MountedFile, RefusedAtTheEnd, RefusedWithoutADeck };
  // The mount last: a system without mount namespaces skips it alone.
  for (const Cause cause : {Cause::StickyFolder, Cause::RefusedAtTheEnd, Cause::RefusedWithoutADeck,
                            Cause::MountedFile}) {
    SCOPED_TRACE(static_cast<int>(cause));
    const bool privileged = cause == Cause::StickyFolder || cause == Cause::MountedFile;
    if (privileged && ::geteuid() != 0) {
      continue;  // another user's file, a mount: root's to make
    }
    fs::remove_all(dir_ / "shared");
    fs::create_directory(dir_ / "shared");
    WriteBytes(dir_ / "shared/part.bdf", part);
    WriteBytes(dir_ / "shared/deck.dat", "INCLUDE part.bdf\r\n");
    const fs::path output = dir_ / "shared/deck.dat.bdf";
    const fs::path mounted = dir_ / "shared/mounted.bdf";
    if (cause != Cause::RefusedWithoutADeck) {
      WriteBytes(output, older);
    }
    RunOptions options;
    if (cause == Cause::StickyFolder) {
      ::chmod((dir_ / "shared").c_str(), 01777);
      ::chown(output.c_str(), OtherUser, OtherUser);
      ::chmod(output.c_str(), 0666);
      options.User = ThirdUser;
    } else if (cause == Cause::MountedFile) {
      WriteBytes(mounted, "the volume's file");
      options.BindMounts = {{mounted.string(), output.string()}};
    } else {
      options.Environment = refused;
    }
    struct stat first {};
    ::stat(output.c_str(), &first);
    const RunResult result = Run({"shared/deck.dat"}, options);
    if (result.ExitStatus == 126) {
      GTEST_SKIP() << "no mount namespace to be had here";
    }
    EXPECT_EQ(TemporaryFiles("shared"), std::vector<std::string>{});
    if (cause == Cause::RefusedWithoutADeck) {
      EXPECT_EQ(result.ExitStatus, 1);
      EXPECT_EQ(MaskOffset(result.Stdout),
                ExpectedTranscript()
                        .Reading("shared/deck.dat")
                        .LinesRead(1)
                        .Include("part.bdf")
                        .Writing("shared/deck.dat.bdf") +
                    CreateFailure +
                    "shared/deck.dat.bdf : son dossier ou son montage refuse de le remplacer.\r\n");
      EXPECT_FALSE(fs::exists(output));
      continue;
    }
    EXPECT_EQ(result.ExitStatus, 0);
    EXPECT_EQ(MaskOffset(result.Stdout),
              testing::MergedRun("shared/deck.dat", 1, {"INCLUDE part.bdf"},
                                 std::count(part.begin(), part.end(), '\n') + 1, false));
    if (cause == Cause::MountedFile) {
      EXPECT_TRUE(ReadBytes(mounted) == Merged(part)) << "the file mounted over the deck";
      EXPECT_EQ(ReadBytes(output), older) << "the file under the mount, never seen";
      continue;
    }
    EXPECT_TRUE(ReadBytes(output) == Merged(part));
    struct stat after {};
    ::stat(output.c_str(), &after);
    EXPECT_EQ(after.st_ino, first.st_ino) << "the same file, written over";
    EXPECT_EQ(after.st_uid, first.st_uid);
  }
}

// A temporary file that a killed run left is removed by the next run for the same output, also
// when a long name made it take a shortened one, which still starts with the deck's name. Files
// that another run holds, or that another output's run made, stay.
TEST_F(MergeRun, KilledRunsFilesAreRemovedByTheNextRun) {
  const std::string part = HeldPart();
  Write("part.bdf", part);
  Write("other.dat.bdf.abcdef.tmp", "another deck's run");
  for (const std::string& deck : {"deck.dat"s, std::string(241, 'd') + ".dat"}) {
    SCOPED_TRACE(deck.size());
    const std::string output = deck + ".bdf";
    Write(deck, "INCLUDE part.bdf\r\n");
    const RunResult killed = Run({deck}, {.OpenedPathIsPrefix = true,
                                          .OpenedPath = output,
                                          .HoldAtReadAfterOpen = 1,
                                          .SignalWhenHeld = SIGKILL});
    EXPECT_EQ(killed.Signal, SIGKILL);
    std::vector<std::string> left = TemporaryFiles();
    std::erase(left, "other.dat.bdf.abcdef.tmp");
    ASSERT_EQ(left.size(), 1u);
    const std::string abandoned = left[0];
    EXPECT_TRUE(abandoned.starts_with(output.substr(0, 200))) << abandoned << " names the deck";
    // One of the same output's that a live run holds locked.
    std::string held = abandoned;
    held.replace(held.size() - 10, 6, "zzzzzz");
    Write(held, "a live run's");
    const int holder = ::open((dir_ / held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const RunResult next = Run({deck});
    ::close(holder);
    EXPECT_EQ(next.ExitStatus, 0);
    EXPECT_TRUE(Read(output) == Merged(part));
    std::vector<std::string> expected{held, "other.dat.bdf.abcdef.tmp"};
    std::vector<std::string> found = TemporaryFiles();
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
    fs::remove(dir_ / held);
  }
}

// An output name that holds no file (a FIFO that a reader waits on, a link to a device) is
// refused without being opened: the reader never sees a writer come and go.
TEST_F(MergeRun, OutputThatIsNoFileIsRefusedUnopened) {
  Write("deck.dat", "GRID 1\n");
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "device");
    fs::remove(dir_ / "deck.dat.bdf");
    int reader = -1;
    if (fifo) {
      ASSERT_EQ(::mkfifo((dir_ / "deck.dat.bdf").c_str(), 0600), 0);
      reader = ::open((dir_ / "deck.dat.bdf").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    } else {
      fs::create_symlink("/dev/null", dir_ / "deck.dat.bdf");
    }
    const RunResult result = Run({"deck.dat"});
    EXPECT_EQ(result.ExitStatus, 1);
    EXPECT_EQ(MaskOffset(result.Stdout),
              ExpectedTranscript().Reading("deck.dat").LinesRead(1).Writing("deck.dat.bdf") +
                  CreateFailure + "deck.dat.bdf.\r\n");
    if (fifo) {
      // A writer that came and went leaves the reader its hang-up.
      pollfd ready{reader, POLLIN, 0};
      EXPECT_EQ(::poll(&ready, 1, 0), 0);
      ::close(reader);
    }
    EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});
  }
}

// A link in a sticky folder that everyone may write is followed only when its owner is the one
// who follows it or the folder's owner, as the kernel's protected_symlinks has it, whatever the
// system's setting: a link that another user planted in /tmp never makes a root run replace a
// file elsewhere. Elsewhere, and when owned so, a link is followed and stays a link.
TEST_F(MergeRun, LinkPlantedInASharedFolderIsNotFollowed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a link of another user's is root's to make";
  }
  Write("part.bdf", "GRID 1\n");
  const std::string merged = "$BJ$INCLUDE ../part.bdf\r\nGRID 1\r\n";
  struct Case {
    std::string name;
    fs::perms folder;
    unsigned linkOwner;
    bool followed;
  };
  const fs::perms shared = fs::perms::all | fs::perms::sticky_bit;
  const fs::perms own = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  for (const Case& c : {Case{"planted in a shared folder", shared, OtherUser, false},
                        Case{"the runner's own", shared, 0, true},
                        Case{"in a folder of its owner's", own, OtherUser, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "tmp");
    fs::create_directory(dir_ / "tmp");
    fs::permissions(dir_ / "tmp", c.folder);
    Write("secret.bdf", "root only");
    fs::permissions(dir_ / "secret.bdf", fs::perms::owner_read | fs::perms::owner_write);
    Write("tmp/deck.dat", "INCLUDE ../part.bdf\r\n");
    fs::create_symlink("../secret.bdf", dir_ / "tmp/deck.dat.bdf");
    ASSERT_EQ(::lchown((dir_ / "tmp/deck.dat.bdf").c_str(), c.linkOwner, c.linkOwner), 0);
    const RunResult result = Run({"tmp/deck.dat"});
    EXPECT_TRUE(fs::is_symlink(dir_ / "tmp/deck.dat.bdf"));
    if (c.followed) {
      EXPECT_EQ(result.ExitStatus, 0);
      EXPECT_EQ(Read("secret.bdf"), merged);
    } else {
      EXPECT_EQ(result.ExitStatus, 1);
      EXPECT_EQ(MaskOffset(result.Stdout), ExpectedTranscript()
                                                   .Reading("tmp/deck.dat")
                                                   .LinesRead(1)
                                                   .Include("../part.bdf")
                                                   .Writing("tmp/deck.dat.bdf") +
                                               CreateFailure + "tmp/deck.dat.bdf.\r\n");
      EXPECT_EQ(Read("secret.bdf"), "root only");
    }
  }
}

}  // namespace
}  // namespace bulkjoin::e2e
