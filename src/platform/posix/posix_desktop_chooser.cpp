// The desktop's own file chooser, run as a program of its own: zenity on GTK desktops, kdialog on
// KDE. It is started from an argument vector, never through a shell, and nothing it prints reaches
// the program's standard output or standard error, so the transcript stays exact.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix/fd.h"
#include "platform/posix/posix_parts.h"

namespace bulkjoin::posix {

namespace {

struct DesktopChooser {
  const char* Program;
  const char* Option;  // one existing file; title, filter and start folder are the desktop's
};

// In order of preference: the first one found is the one shown.
constexpr DesktopChooser DesktopChoosers[] = {{"zenity", "--file-selection"},
                                              {"kdialog", "--getopenfilename"}};

bool InDesktopSession() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return true;
    }
  }
  return false;
}

// The program's path as the PATH search finds it. Relative folders, and the empty entry that
// means the current one, are passed over: a chooser must not be whatever file of that name lies
// in the folder the user happens to be in, such as the decks' own.
std::optional<std::string> FindOnPath(std::string_view program) {
  const char* variable = std::getenv("PATH");
  const std::string_view folders = variable != nullptr ? variable : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string_view folder = folders.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder.front() != '/') {
      continue;
    }
    std::string candidate(folder);
    candidate += '/';
    candidate += program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Our environment, with a UTF-8 character set when ours is another. The choosers print the chosen
// name converted to the locale's character set, and in the C locale every byte outside ASCII would
// come back as '?'. GLib takes file names as UTF-8 unless told otherwise; where it is told, the
// environment is left as it stands. Under LC_ALL, which would hide LC_CTYPE, its value moves to
// LANG and the other categories follow it as before.
std::vector<std::string> ChooserEnvironment(bool localeInUtf8) {
  std::vector<std::string> settings;
  const bool keep = localeInUtf8 || std::getenv("G_FILENAME_ENCODING") != nullptr ||
                    std::getenv("G_BROKEN_FILENAMES") != nullptr;
  const char* all = std::getenv("LC_ALL");
  const bool allSet = all != nullptr && *all != '\0';
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view setting(*entry);
    const std::string_view name = setting.substr(0, setting.find('='));
    if (!keep && (name == "LC_CTYPE" || (allSet && (name == "LANG" || name.starts_with("LC_"))))) {
      continue;
    }
    settings.emplace_back(setting);
  }
  if (!keep) {
    if (allSet) {
      settings.push_back(std::string("LANG=") + all);
    }
    settings.emplace_back("LC_CTYPE=C.UTF-8");
  }
  return settings;
}

// The file actions and attributes of one posix_spawn, owned for as long as the call needs them.
class SpawnSettings {
 public:
  SpawnSettings() {
    actionsReady_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributesReady_ = ::posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSettings() {
    if (attributesReady_) {
      ::posix_spawnattr_destroy(&attributes_);
    }
    if (actionsReady_) {
      ::posix_spawn_file_actions_destroy(&actions_);
    }
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  bool Ready() const { return actionsReady_ && attributesReady_; }
  posix_spawn_file_actions_t* Actions() { return &actions_; }
  posix_spawnattr_t* Attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actionsReady_ = false;
  bool attributesReady_ = false;
};

// Starts the chooser with its standard output on `writer`, and /dev/null for its other streams.
// Nullopt when it could not be started, or its streams could not be set up: it would write into
// the transcript then.
std::optional<pid_t> StartChooser(const std::string& path, const DesktopChooser& chooser,
                                  bool localeInUtf8, const Fd& writer) {
  SpawnSettings spawn;
  // The signals this program ignores for itself are the chooser's to handle as usual.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  const bool prepared =
      spawn.Ready() &&
      ::posix_spawn_file_actions_addopen(spawn.Actions(), 0, "/dev/null", O_RDONLY, 0) == 0 &&
      ::posix_spawn_file_actions_adddup2(spawn.Actions(), writer.Get(), 1) == 0 &&
      ::posix_spawn_file_actions_addopen(spawn.Actions(), 2, "/dev/null", O_WRONLY, 0) == 0 &&
      ::posix_spawnattr_setsigdefault(spawn.Attributes(), &defaults) == 0 &&
      ::posix_spawnattr_setflags(spawn.Attributes(), POSIX_SPAWN_SETSIGDEF) == 0;
  if (!prepared) {
    return std::nullopt;
  }
  // A parent may leave SIGCHLD ignored; the chooser's exit status would then be lost.
  std::signal(SIGCHLD, SIG_DFL);
  std::string program(chooser.Program);
  std::string option(chooser.Option);
  char* arguments[] = {program.data(), option.data(), nullptr};
  std::vector<std::string> settings = ChooserEnvironment(localeInUtf8);
  std::vector<char*> environment;
  environment.reserve(settings.size() + 1);
  for (std::string& setting : settings) {
    environment.push_back(setting.data());
  }
  environment.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawn(&child, path.c_str(), spawn.Actions(), spawn.Attributes(), arguments,
                    environment.data()) != 0) {
    return std::nullopt;
  }
  return child;
}

// What the chooser prints until it ends, or until there is more than a chosen path and its line
// end can be. The chooser's end is watched rather than the pipe's: a helper it leaves running (a
// session bus, say) may hold the pipe open long after. Without a process descriptor (kernels
// before 5.3), the pipe's end has to do.
std::string ReadAnswer(pid_t child, const Fd& reader) {
  const Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  constexpr std::size_t Enough = LongestChosenPath + 2;
  std::string printed;
  char buffer[Enough];
  bool chooserEnded = false;
  while (printed.size() < Enough) {
    if (ended.IsOpen() && !chooserEnded) {
      pollfd watched[2] = {{reader.Get(), POLLIN, 0}, {ended.Get(), POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      if (watched[0].revents == 0) {
        // What it wrote before it ended is in the pipe already: take it without waiting.
        chooserEnded = true;
        ::fcntl(reader.Get(), F_SETFL, O_NONBLOCK);
        continue;
      }
    }
    const ssize_t count = ::read(reader.Get(), buffer, Enough - printed.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    printed.append(buffer, static_cast<std::size_t>(count));
  }
  return printed;
}

// Waits for the chooser; true when it ended with exit status 0 (not a cancel or a failure).
bool FinishChooser(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the chooser and returns what it printed on its standard output, or nullopt when it could
// not start or did not end with exit status 0 (a cancel, or a failure of its own). Only as much is
// kept as can tell a chosen path, its line end and whether there was more.
std::optional<std::string> RunChooser(const std::string& path, const DesktopChooser& chooser,
                                      bool localeInUtf8) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  Fd reader(ends[0]);
  Fd writer(ends[1]);
  const std::optional<pid_t> child = StartChooser(path, chooser, localeInUtf8, writer);
  writer.Close();
  if (!child) {
    return std::nullopt;
  }
  std::string printed = ReadAnswer(*child, reader);
  // Closed before the wait, so that a chooser still writing fails instead of waiting for a reader.
  reader.Close();
  if (!FinishChooser(*child)) {
    return std::nullopt;
  }
  return printed;
}

// The chooser prints the full path of the chosen file and a line end. Anything else, a path the
// dialog's buffer could not hold, or a path that names no existing file counts as a cancel.
std::optional<std::string> ChosenPath(std::string printed, FileSystem& files) {
  if (!printed.empty() && printed.back() == '\n') {
    printed.pop_back();
  }
  if (printed.empty() || printed.size() > LongestChosenPath || printed.front() != '/' ||
      printed.find('\0') != std::string::npos || !files.IsPresent(printed)) {
    return std::nullopt;
  }
  return printed;
}

}  // namespace

DesktopChoice ChooseOnDesktop(FileSystem& files, bool localeInUtf8) {
  if (!InDesktopSession()) {
    return {};
  }
  for (const DesktopChooser& chooser : DesktopChoosers) {
    const std::optional<std::string> path = FindOnPath(chooser.Program);
    if (!path) {
      continue;
    }
    std::optional<std::string> printed = RunChooser(*path, chooser, localeInUtf8);
    return {true, printed ? ChosenPath(std::move(*printed), files) : std::nullopt};
  }
  return {};
}

}  // namespace bulkjoin::posix
