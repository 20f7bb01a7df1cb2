// POSIX cases of the output's safety, as a hostile local user or a careful administrator meets it:
// who may see the new deck while it is written, what it keeps of the previous one, names that the
// folder or the mount will not let go, links planted in shared folders, outputs that are no files,
// and the files of runs that were killed.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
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

// An access ACL in the system's own form: the owner rw, user OtherUser r, the group and the mask
// `group` (r by default), others nothing.
std::string AclAllowingOtherUser(unsigned group = 4) {
  std::string acl;
  const auto put = [&acl](unsigned value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      acl += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
  };
  put(2, 4);  // version
  for (const auto& [tag, permissions, id] : {std::tuple{0x01u, 6u, ~0u},
                                             {0x02u, 4u, OtherUser},
                                             {0x04u, group, ~0u},
                                             {0x10u, group, ~0u},
                                             {0x20u, 0u, ~0u}}) {
    put(tag, 2);
    put(permissions, 2);
    put(id, 4);
  }
  return acl;
}

std::optional<struct stat> StatOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? std::optional(info) : std::nullopt;
}

// What a file carries besides its bytes, as compared for a replacement.
struct Keeping {
  uid_t Owner = 0;
  gid_t Group = 0;
  mode_t Mode = 0;
  std::map<std::string, std::string> Attributes;
  friend bool operator==(const Keeping&, const Keeping&) = default;
};

Keeping KeepingOf(const fs::path& path) {
  const std::optional<struct stat> info = StatOf(path);
  return info ? Keeping{info->st_uid, info->st_gid, info->st_mode & 07777, Attributes(path)}
              : Keeping{};
}

void PrintTo(const Keeping& k, std::ostream* out) {
  *out << k.Owner << ':' << k.Group << ' ' << std::oct << k.Mode << std::dec << " with "
       << k.Attributes.size() << " attributes";
}

bool SetAcl(const fs::path& path, const char* which, const std::string& acl) {
  return ::setxattr(path.c_str(), which, acl.data(), acl.size(), 0) == 0;
}

// The new deck keeps everything the previous one had: replaced by a new file only where that file
// came out with the same owner, group, mode, ACL and attributes and the deck had one link; written
// over in place otherwise (another user's deck, a second link). Without a previous deck, the new
// one is what the kernel makes of a new file there, a folder's default ACL included. No name but
// the output's appears in the folder meanwhile.
TEST_F(MergeRun, NewDeckKeepsWhatThePreviousHad) {
  const std::string part = HeldPart();
  Write("probe", "");
  const bool acls = SetAcl(dir_ / "probe", "system.posix_acl_access", AclAllowingOtherUser()) &&
                    ::setxattr((dir_ / "probe").c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(dir_ / "probe");
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    bool needsRoot = false;
    bool needsAcls = false;
    // Makes the folder "team" and, unless it returns false, the previous deck in it.
    std::function<bool(const fs::path& folder)> arrange;
    std::optional<unsigned> runner;
    bool replaced = true;
  };
  const auto previous = [](mode_t mode) {
    return [mode](const fs::path& folder) {
      WriteBytes(folder / "deck.dat.bdf", "an older output");
      ::chmod((folder / "deck.dat.bdf").c_str(), mode);
      return true;
    };
  };
  const std::vector<Case> cases{
      {"no previous deck", false, false, [](const fs::path&) { return false; }},
      {"no previous deck, the folder's default ACL", false, true,
       [](const fs::path& folder) {
         SetAcl(folder, "system.posix_acl_default", AclAllowingOtherUser());
         return false;
       }},
      {"owner only", false, false, previous(0600)},
      {"ACL and user attributes", false, true,
       [](const fs::path& folder) {
         WriteBytes(folder / "deck.dat.bdf", "an older output");
         ::chmod((folder / "deck.dat.bdf").c_str(), 0640);
         return SetAcl(folder / "deck.dat.bdf", "system.posix_acl_access",
                       AclAllowingOtherUser()) &&
                ::setxattr((folder / "deck.dat.bdf").c_str(), "user.checked", "by QA", 5, 0) == 0;
       }},
      {"a private deck in a folder with a default ACL", true, true,
       [](const fs::path& folder) {
         SetAcl(folder, "system.posix_acl_default", AclAllowingOtherUser());
         WriteBytes(folder / "deck.dat.bdf", "an older output");
         ::chmod((folder / "deck.dat.bdf").c_str(), 0640);
         return ::removexattr((folder / "deck.dat.bdf").c_str(), "system.posix_acl_access") == 0;
       }},
      // Alice's deck, in the group that Bob shares with her, merged by Bob.
      {"another user's deck in a team folder", true, true,
       [](const fs::path& folder) {
         ::chown(folder.c_str(), 0, ThirdUser);
         ::chmod(folder.c_str(), 02775);
         WriteBytes(folder / "deck.dat.bdf", "an older output");
         ::chown((folder / "deck.dat.bdf").c_str(), OtherUser, ThirdUser);
         ::chmod((folder / "deck.dat.bdf").c_str(), 0660);
         return SetAcl(folder / "deck.dat.bdf", "system.posix_acl_access", AclAllowingOtherUser(6));
       },
       ThirdUser, false},
      {"a second link", false, false,
       [](const fs::path& folder) {
         WriteBytes(folder / "deck.dat.bdf", "an older output");
         fs::create_hard_link(folder / "deck.dat.bdf", folder / "link.bdf");
         return true;
       },
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    if ((c.needsRoot && !root) || (c.needsAcls && !acls)) {
      continue;
    }
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "team";
    fs::remove_all(folder);
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0777);  // for a runner of another user's
    WriteBytes(folder / "part.bdf", part);
    WriteBytes(folder / "deck.dat", "INCLUDE part.bdf\r\n");
    const fs::path output = folder / "deck.dat.bdf";
    const bool hadDeck = c.arrange(folder);
    Keeping expected;
    if (hadDeck) {
      expected = KeepingOf(output);
    } else {
      // What the kernel gives a new file there.
      const int probe = ::open((folder / "probe").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
      ::close(probe);
      expected = KeepingOf(folder / "probe");
      fs::remove(folder / "probe");
    }
    const std::optional<struct stat> before = StatOf(output);
    std::vector<std::string> namesWhileWritten;
    RunOptions options{.OpenedPathIsPrefix = true,
                       .OpenedPath = "team/deck.dat.bdf",
                       .AtOpen = [&] { namesWhileWritten = TemporaryFiles("team"); },
                       .HoldAtReadAfterOpen = 1,
                       .User = c.runner};
    const RunResult result = Run({"team/deck.dat"}, options);
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    EXPECT_EQ(namesWhileWritten, std::vector<std::string>{});
    EXPECT_TRUE(ReadBytes(output) == Merged(part));
    EXPECT_EQ(KeepingOf(output), expected);
    if (before) {
      EXPECT_EQ(StatOf(output)->st_ino == before->st_ino, !c.replaced);
    }
    if (fs::exists(folder / "link.bdf")) {
      EXPECT_TRUE(ReadBytes(folder / "link.bdf") == Merged(part)) << "the second link";
    }
    EXPECT_EQ(TemporaryFiles("team"), std::vector<std::string>{});
  }
}

// Where the name cannot go to another file, or no new file can be made beside it, the new deck is
// written over the file that the name holds, as 1.1 did: from a whole copy made beside it or in the
// system's temporary folder, or straight where neither can be made. Its owner, mode and links stay.
// The report names the cause where even that cannot be done.
TEST_F(MergeRun, NameThatCannotMoveGetsTheDeckWrittenOverIt) {
  const std::string part = HeldPart();
  const std::string older = "an older output";
  const std::string shim = "BULKJOIN_SHIM_REFUSED_RENAME=1";
  const char* const sanitizer = std::getenv("ASAN_OPTIONS");
  const std::vector<std::string> refused{"LD_PRELOAD="s + BULKJOIN_IO_SHIM, shim,
                                         "ASAN_OPTIONS="s +
                                             (sanitizer != nullptr ? sanitizer + ":"s : ""s) +
                                             "verify_asan_link_order=0"};
  enum class Cause {
    StickyTeamFolder,
    AppendOnlyFolder,
    ReadOnlyFolder,
    ReadOnlyFolderAndNoTemporaryFolder,
    RefusedAtTheEnd,
    RefusedWithoutADeck,
    SecondLinkAtFewDescriptors,
    MountedFile
  };
  // The mount last: a system without mount namespaces skips it alone.
  for (const Cause cause :
       {Cause::StickyTeamFolder, Cause::AppendOnlyFolder, Cause::ReadOnlyFolder,
        Cause::ReadOnlyFolderAndNoTemporaryFolder, Cause::RefusedAtTheEnd,
        Cause::RefusedWithoutADeck, Cause::SecondLinkAtFewDescriptors, Cause::MountedFile}) {
    SCOPED_TRACE(static_cast<int>(cause));
    const bool privileged = cause != Cause::RefusedAtTheEnd &&
                            cause != Cause::RefusedWithoutADeck &&
                            cause != Cause::SecondLinkAtFewDescriptors;
    if (privileged && ::geteuid() != 0) {
      continue;  // another user's file, a mount, a folder's flags: root's to make
    }
    const fs::path shared = dir_ / "shared";
    if (fs::exists(shared)) {
      const int opened = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int flags = 0;
      ::ioctl(opened, FS_IOC_SETFLAGS, &flags);
      ::close(opened);
      fs::permissions(shared, fs::perms::owner_all);
    }
    fs::remove_all(shared);
    fs::create_directory(shared);
    WriteBytes(shared / "part.bdf", part);
    WriteBytes(shared / "deck.dat", "INCLUDE part.bdf\r\n");
    const fs::path output = shared / "deck.dat.bdf";
    const fs::path mounted = shared / "mounted.bdf";
    if (cause != Cause::RefusedWithoutADeck) {
      WriteBytes(output, older);
    }
    RunOptions options;
    switch (cause) {
      case Cause::StickyTeamFolder:
        // The folder's group may write it, not everyone: the deck is another user's.
        ::chown(shared.c_str(), 0, ThirdUser);
        ::chmod(shared.c_str(), 01775);
        ::chown(output.c_str(), OtherUser, OtherUser);
        ::chmod(output.c_str(), 0666);
        options.User = ThirdUser;
        break;
      case Cause::AppendOnlyFolder: {
        const int opened = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = FS_APPEND_FL;
        const bool set = ::ioctl(opened, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(opened);
        if (!set) {
          continue;  // a file system without the flag
        }
        break;
      }
      case Cause::ReadOnlyFolder:
      case Cause::ReadOnlyFolderAndNoTemporaryFolder:
        ::chmod(output.c_str(), 0666);
        ::chmod(shared.c_str(), 0555);
        options.User = ThirdUser;
        if (cause == Cause::ReadOnlyFolderAndNoTemporaryFolder) {
          options.Environment = {"TMPDIR=" + (shared / "none").string()};
        }
        break;
      case Cause::MountedFile:
        WriteBytes(mounted, "the volume's file");
        options.BindMounts = {{mounted.string(), output.string()}};
        break;
      case Cause::RefusedAtTheEnd:
      case Cause::RefusedWithoutADeck:
        options.Environment = refused;
        break;
      case Cause::SecondLinkAtFewDescriptors:
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizers' runtime takes descriptors of its own (a pipe to test memory with).
        continue;
#endif
        // The standard streams and two more: the new file and the previous deck, in turn.
        fs::create_hard_link(output, shared / "link.bdf");
        options.DescriptorLimit = {5, 5};
        break;
    }
    const std::optional<struct stat> first = StatOf(output);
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
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    EXPECT_EQ(MaskOffset(result.Stdout),
              testing::MergedRun("shared/deck.dat", 1, {"INCLUDE part.bdf"},
                                 std::count(part.begin(), part.end(), '\n') + 1, false));
    if (cause == Cause::MountedFile) {
      EXPECT_TRUE(ReadBytes(mounted) == Merged(part)) << "the file mounted over the deck";
      EXPECT_EQ(ReadBytes(output), older) << "the file under the mount, never seen";
      continue;
    }
    EXPECT_TRUE(ReadBytes(output) == Merged(part));
    const std::optional<struct stat> after = StatOf(output);
    ASSERT_TRUE(after && first);
    EXPECT_EQ(after->st_ino, first->st_ino) << "the same file, written over";
    EXPECT_EQ(after->st_uid, first->st_uid);
    EXPECT_EQ(after->st_mode, first->st_mode);
  }
}

// An ending signal while the new deck goes over the previous one in place waits until the deck is
// whole, then ends the run as it would have. A killed run, wherever it is killed, leaves no file
// behind, and no run ever removes a file that it did not make, whatever its name.
TEST_F(MergeRun, EndedRunsLeaveTheDeckWholeAndNoFileBehind) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a folder that another user cannot write is root's to make";
  }
  const std::string part = HeldPart();
  const std::string older = "an older output";
  const std::vector<std::string> users{"deck.dat.bdf.abcdef.tmp", "deck.dat.bdf.backup.tmp"};
  struct Case {
    std::string name;
    int signal;
    bool straight;  // no copy can be made: the bytes go over the previous deck as they come
  };
  for (const Case& c : {Case{"SIGTERM while written straight over", SIGTERM, true},
                        Case{"SIGINT while written straight over", SIGINT, true},
                        Case{"SIGKILL while the copy is written", SIGKILL, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path shared = dir_ / "shared";
    fs::remove_all(shared);
    fs::create_directory(shared);
    WriteBytes(shared / "part.bdf", part);
    WriteBytes(shared / "deck.dat", "INCLUDE part.bdf\r\n");
    for (const std::string& name : users) {
      WriteBytes(shared / name, "the user's own");
    }
    const fs::path output = shared / "deck.dat.bdf";
    WriteBytes(output, older);
    RunOptions options{.OpenedPathIsPrefix = true,
                       .OpenedPath = "shared/deck.dat.bdf",
                       .HoldAtReadAfterOpen = 2,
                       .SignalWhenHeld = c.signal};
    if (c.straight) {
      ::chmod(output.c_str(), 0666);
      ::chmod(shared.c_str(), 0555);
      options.User = ThirdUser;
      options.Environment = {"TMPDIR=" + (shared / "none").string()};
    }
    const RunResult result = Run({"shared/deck.dat"}, options);
    EXPECT_EQ(result.Signal, c.signal);
    EXPECT_TRUE(ReadBytes(output) == (c.straight ? Merged(part) : older));
    std::vector<std::string> left = TemporaryFiles("shared");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, users) << "the user's files, and no other";
    ::chmod(shared.c_str(), 0755);
    const RunResult next = Run({"shared/deck.dat"});
    EXPECT_EQ(next.ExitStatus, 0);
    left = TemporaryFiles("shared");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, users);
  }
}

// Output names at the system's limits take a temporary name like any other: a path of up to 4,095
// bytes, whose temporary name is given relative to its folder, and a name of 255 bytes that are no
// UTF-8, cut to fit the temporary ending. An output that becomes a folder during the run fails the
// run, and nothing is moved.
TEST_F(MergeRun, OutputsAtTheLimitsOfNames) {
  const std::string part = HeldPart();
  Write("part.bdf", part);
  // Paths longer than the system takes whole are reached from the test's folder, as the program
  // reaches them.
  const fs::path home = fs::current_path();
  fs::current_path(dir_);
  fs::path deep;
  for (int i = 0; i < 16; ++i) {
    deep /= std::string(250, static_cast<char>('a' + i));
    fs::create_directory(deep.filename());
    fs::current_path(deep.filename());
  }
  fs::current_path(dir_);
  const std::string deepDeck =
      (deep / std::string(4090 - 4 - deep.string().size() - 1, 'd')).string();
  const std::string latin1Deck(251, '\xE9');
  for (const std::string& deck : {deepDeck, latin1Deck}) {
    for (const bool previous : {false, true}) {
      SCOPED_TRACE(std::to_string(deck.size() + 4) + (previous ? " over a previous deck" : ""));
      // A bare name gets "./" for the helpers, which make the folder of what they write.
      const fs::path at = deck == latin1Deck ? fs::path(".") / deck : fs::path(deck);
      const fs::path output = at.string() + ".bdf";
      fs::remove(output);
      std::string include = "INCLUDE ";
      for (int i = 0; deck != latin1Deck && i < 16; ++i) {
        include += "../";
      }
      WriteBytes(at, include + "part.bdf\r\n");
      if (previous) {
        WriteBytes(output, "an older output");
      }
      const RunResult result = Run({deck});
      EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
      EXPECT_EQ(ReadBytes(output).size(), Merged(part).size() + include.size() - 8);
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(
               output.parent_path().empty() ? fs::path(".") : output.parent_path())) {
        if (entry.path().filename().string().ends_with(".tmp")) {
          left.push_back(entry.path().filename().string());
        }
      }
      EXPECT_EQ(left, std::vector<std::string>{});
    }
  }
  fs::remove_all(*deep.begin());
  fs::current_path(home);
  Write("deck.dat", "INCLUDE part.bdf\r\n");
  Write("deck.dat.bdf", "an older output");
  const RunResult result = Run({"deck.dat"}, {.OpenedPath = "deck.dat.bdf",
                                              .AtOpen =
                                                  [&] {
                                                    fs::remove(dir_ / "deck.dat.bdf");
                                                    fs::create_directory(dir_ / "deck.dat.bdf");
                                                  },
                                              .HoldAtReadAfterOpen = 1});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(MaskOffset(result.Stdout), ExpectedTranscript()
                                               .Reading("deck.dat")
                                               .LinesRead(1)
                                               .Include("part.bdf")
                                               .Writing("deck.dat.bdf") +
                                           CreateFailure + "deck.dat.bdf.\r\n");
  EXPECT_TRUE(fs::is_directory(dir_ / "deck.dat.bdf"));
  EXPECT_TRUE(fs::is_empty(dir_ / "deck.dat.bdf"));
  EXPECT_EQ(TemporaryFiles(), std::vector<std::string>{});
}

// Mounts an image of a file system on a folder of its own while it lives; root's to do.
class MountedImage {
 public:
  MountedImage(const fs::path& image, const fs::path& folder, const std::string& options)
      : folder_(folder) {
    fs::create_directories(folder);
    mounted_ = std::system(("mount -o loop," + options + " '" + image.string() + "' '" +
                            folder.string() + "' 2>/dev/null")
                               .c_str()) == 0;
  }
  ~MountedImage() { Unmount(); }
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;
  bool Mounted() const { return mounted_; }
  void Unmount() {
    if (std::exchange(mounted_, false)) {
      std::system(("umount '" + folder_.string() + "'").c_str());
    }
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

// A crash of the system soon after a run that said "Well done" over a previous deck leaves that
// deck or the new one, whole, never an empty one: shown on ext4 with its default options, its
// image copied while it is mounted and without a sync, as the disk holds it when the power goes.
// The journal commits every second there, so that the rename has reached the disk by the copy.
TEST_F(MergeRun, CrashAfterTheRunLeavesAWholeDeck) {
  if (::geteuid() != 0 || std::system("command -v mkfs.ext4 >/dev/null") != 0) {
    GTEST_SKIP() << "a loop mount is root's to make, with mkfs.ext4";
  }
  const fs::path image = dir_ / "disk.img";
  ASSERT_EQ(std::system(("truncate -s 64M '" + image.string() + "' && mkfs.ext4 -q -F '" +
                         image.string() + "'")
                            .c_str()),
            0);
  std::string part;
  while (part.size() < (std::size_t{8} << 20)) {
    part += "CTRIA3  1       1       2       3       4\r\n";
  }
  const std::string merged = "$BJ$INCLUDE part.bdf\r\n" + part;
  {
    MountedImage disk(image, dir_ / "disk", "commit=1");
    if (!disk.Mounted()) {
      GTEST_SKIP() << "no loop device to be had here";
    }
    WriteBytes(dir_ / "disk/part.bdf", part);
    WriteBytes(dir_ / "disk/deck.dat", "INCLUDE part.bdf\r\n");
    WriteBytes(dir_ / "disk/deck.dat.bdf", "an older output\r\n");
    const int folder = ::open((dir_ / "disk").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::syncfs(folder), 0);
    ::close(folder);
    const RunResult result = RunProgram({.Arguments = {"deck.dat"}, .Directory = dir_ / "disk"});
    EXPECT_EQ(result.ExitStatus, 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    fs::copy_file(image, dir_ / "crashed.img");
  }
  MountedImage crashed(dir_ / "crashed.img", dir_ / "crashed", "rw");
  ASSERT_TRUE(crashed.Mounted());
  EXPECT_TRUE(ReadBytes(dir_ / "crashed/deck.dat.bdf") == merged)
      << fs::file_size(dir_ / "crashed/deck.dat.bdf") << " bytes";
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

// In a sticky folder that everyone may write, a link, or a file that the output would be written
// into, is taken only when its owner is the one who runs or the folder's owner, as the kernel's
// protected_symlinks and protected_regular have it, whatever the system's setting: a name that
// another user planted in /tmp never makes a root run replace a file elsewhere, nor hand its deck
// to that user. Elsewhere, and when owned so, a link is followed and stays a link.
TEST_F(MergeRun, NamePlantedInASharedFolderIsNotTaken) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a file of another user's is root's to make";
  }
  Write("part.bdf", "GRID 1\n");
  const std::string merged = "$BJ$INCLUDE ../part.bdf\r\nGRID 1\r\n";
  struct Case {
    std::string name;
    fs::perms folder;
    unsigned owner;
    bool link;
    bool taken;
  };
  const fs::perms shared = fs::perms::all | fs::perms::sticky_bit;
  const fs::perms own = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  for (const Case& c :
       {Case{"link planted in a shared folder", shared, OtherUser, true, false},
        Case{"the runner's own link", shared, 0, true, true},
        Case{"link in a folder of its owner's", own, OtherUser, true, true},
        Case{"empty deck planted in a shared folder", shared, OtherUser, false, false},
        Case{"deck in a folder of its owner's", own, OtherUser, false, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "tmp");
    fs::create_directory(dir_ / "tmp");
    fs::permissions(dir_ / "tmp", c.folder);
    Write("secret.bdf", "root only");
    fs::permissions(dir_ / "secret.bdf", fs::perms::owner_read | fs::perms::owner_write);
    Write("tmp/deck.dat", "INCLUDE ../part.bdf\r\n");
    const fs::path output = dir_ / "tmp/deck.dat.bdf";
    if (c.link) {
      fs::create_symlink("../secret.bdf", output);
    } else {
      Write("tmp/deck.dat.bdf", "");
      ::chmod(output.c_str(), 0666);
    }
    ASSERT_EQ(::lchown(output.c_str(), c.owner, c.owner), 0);
    const RunResult result = Run({"tmp/deck.dat"});
    EXPECT_EQ(fs::is_symlink(output), c.link);
    const std::string written = c.link ? Read("secret.bdf") : Read("tmp/deck.dat.bdf");
    if (c.taken) {
      EXPECT_EQ(result.ExitStatus, 0);
      EXPECT_EQ(written, merged);
    } else {
      EXPECT_EQ(result.ExitStatus, 1);
      EXPECT_EQ(MaskOffset(result.Stdout), ExpectedTranscript()
                                                   .Reading("tmp/deck.dat")
                                                   .LinesRead(1)
                                                   .Include("../part.bdf")
                                                   .Writing("tmp/deck.dat.bdf") +
                                               CreateFailure + "tmp/deck.dat.bdf.\r\n");
      EXPECT_EQ(written, c.link ? "root only" : "");
    }
    EXPECT_EQ(StatOf(c.link ? dir_ / "secret.bdf" : output)->st_uid, c.link ? 0 : c.owner);
  }
}

}  // namespace
}  // namespace bulkjoin::e2e
