/*
 * Runs programs on a virtual X display and works their windows through xdotool and xclip.
 * VirtualDisplay owns the Xvfb server. Each of its actions is a short command run as a Process by
 * TryTool, which collects the output, or by RunTool, which also throws when the command fails. A
 * window must first be found by WaitForWindow, whose result is the id that Type and Key take. The
 * display has to outlive the programs shown on it.
 */
#include "virtual_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "temp_folder.h"

namespace bulkjoin::desktop {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr Seconds ToolLimit{20};
constexpr std::chrono::milliseconds Poll{100};

std::string Quoted(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    if (!text.empty()) {
      text += ' ';
    }
    text += argument;
  }
  return text;
}

// "LANG=C" gives "LANG"; a text without '=' comes back whole, since substr takes npos as the rest.
std::string NameOf(const std::string& setting) {
  return setting.substr(0, setting.find('='));
}

// This process's environment with the settings laid over it.
std::vector<std::string> Environment(const std::vector<std::string>& settings) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // Drops an inherited entry that a setting names, so that the setting replaces the old value
    // and does not stand beside it.
    if (std::none_of(settings.begin(), settings.end(),
                     [&](const std::string& s) { return NameOf(s) == NameOf(text); })) {
      result.push_back(text);
    }
  }
  for (const std::string& setting : settings) {
    // A setting that ends in '=' is not added, and its inherited value is gone already:
    // "WAYLAND_DISPLAY=" unsets the variable, not merely empties it. A setting must not be empty,
    // as back() needs a character.
    if (setting.back() != '=') {
      result.push_back(setting);
    }
  }
  return result;
}

// The null-terminated array that posix_spawn takes. The pointers lead into the caller's strings,
// which must stay alive and unchanged until the spawn returns.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Only makes up a name; the file is created by whoever writes it. The process id keeps test
// programs running side by side apart, the counter the calls within one of them.
fs::path ScratchFile() {
  static int counter = 0;
  return fs::temp_directory_path() /
         ("bulkjoin-desktop-tool-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
}

struct ToolOutcome {
  // Empty when the tool was ended by a signal or ran past its limit.
  std::optional<int> ExitStatus;
  std::string Stdout;
};

ToolOutcome TryTool(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, Seconds limit) {
  // A file and not a pipe: xclip leaves a process behind that may hold the output open, and
  // reading a pipe to its end would then wait for it.
  const fs::path output = ScratchFile();
  ToolOutcome outcome;
  {
    Process tool({.Arguments = arguments, .Environment = environment, .Stdout = output});
    outcome.ExitStatus = tool.Wait(limit);
  }
  outcome.Stdout = testing::ReadBytes(output);
  fs::remove(output);
  return outcome;
}

}  // namespace

Process::Process(const Options& options) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, options.Stdout.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::posix_spawn_file_actions_addopen(&actions, 2, options.Stderr.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!options.Directory.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&actions, options.Directory.c_str());
  }
  // A group of its own, so that a program that hangs is killed with what it started.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Copies, because posix_spawnp wants pointers to mutable text. The first argument is the
  // program, so there must be at least one.
  std::vector<std::string> arguments = options.Arguments;
  std::vector<std::string> environment = Environment(options.Environment);
  // The program is looked up in this process's PATH, not in the one among the settings. The error
  // comes back as the result, not in errno.
  const int error = ::posix_spawnp(&pid_, arguments[0].c_str(), &actions, &attributes,
                                   Pointers(arguments).data(), Pointers(environment).data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + Quoted(options.Arguments) + ": " +
                             std::strerror(error));
  }
}

// pid_ is positive only while the child has not been reaped. The negative id addresses its whole
// group, and waitpid then clears the zombie.
Process::~Process() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Polls every 50 ms, and at least once even with a limit of zero. Call it once for each process:
// afterwards pid_ is -1, which waitpid would read as any child.
std::optional<int> Process::Wait(Seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      // Once reaped, the id may go to another process, so the destructor must not signal it.
      pid_ = -1;
      return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
    }
    // Zero means that the child still runs; an interrupted call is simply tried again.
    if (ended < 0 && errno != EINTR) {
      throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    if (Clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(Poll / 2);
  }
}

std::string RunTool(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, Seconds limit) {
  const ToolOutcome outcome = TryTool(arguments, environment, limit);
  // An empty status differs from 0 too, so a killed tool throws just as one that exits with 1.
  if (outcome.ExitStatus != 0) {
    throw std::runtime_error(Quoted(arguments) +
                             (outcome.ExitStatus
                                  ? " ended with exit status " + std::to_string(*outcome.ExitStatus)
                                  : " did not end within " + std::to_string(limit.count()) + " s"));
  }
  return outcome.Stdout;
}

VirtualDisplay::VirtualDisplay() {
  // Xvfb picks a free display itself and writes its number on the descriptor it is given, once it
  // accepts clients.
  int ready[2];
  // Close-on-exec keeps both ends out of the programs started later. The copy made as descriptor 3
  // lacks the flag, so Xvfb keeps that one.
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  std::vector<std::string> arguments{"Xvfb", "-displayfd", "3", "-nolisten",
                                     "tcp",  "-screen",    "0", "1280x1024x24"};
  const int error =
      ::posix_spawnp(&server_, "Xvfb", &actions, nullptr, Pointers(arguments).data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  if (error != 0) {
    ::close(ready[0]);
    server_ = -1;
    throw std::runtime_error(std::string("cannot start Xvfb (package xvfb): ") +
                             std::strerror(error));
  }
  std::string number;
  const Clock::time_point deadline = Clock::now() + Seconds(30);
  // The number may arrive in pieces, and only the newline shows that it is complete. Each poll
  // lasts at most 100 ms, so the deadline is checked often.
  while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd readable{ready[0], POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(Poll.count())) > 0) {
      char buffer[16];
      const ssize_t count = ::read(ready[0], buffer, sizeof buffer);
      // This process closed its own write end above, so a count of 0 means that Xvfb has closed
      // its end too: no need to sit out the 30 s.
      if (count <= 0) {
        break;
      }
      number.append(buffer, static_cast<std::size_t>(count));
    }
  }
  ::close(ready[0]);
  // A constructor that throws gets no destructor call, so the server has to be ended here.
  if (number.find('\n') == std::string::npos) {
    ::kill(server_, SIGKILL);
    ::waitpid(server_, nullptr, 0);
    throw std::runtime_error("Xvfb did not report a display within 30 s");
  }
  // "99" and a newline become the display name ":99".
  number.resize(number.find('\n'));
  name_ = ':';
  name_ += number;
}

// SIGTERM, not SIGKILL, lets Xvfb remove its lock file and socket before it exits.
VirtualDisplay::~VirtualDisplay() {
  if (server_ > 0) {
    ::kill(server_, SIGTERM);
    ::waitpid(server_, nullptr, 0);
  }
}

std::string VirtualDisplay::WaitForWindow(const std::string& className, Seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  do {
    // TryTool, since xdotool exits with a failure status while no window matches, which is normal
    // until the program has opened one.
    const ToolOutcome found = TryTool(
        {"xdotool", "search", "--onlyvisible", "--classname", className}, Environment(), ToolLimit);
    if (found.ExitStatus == 0 && !found.Stdout.empty()) {
      // One id stands on each line; the first is taken when several windows match.
      return found.Stdout.substr(0, found.Stdout.find('\n'));
    }
    std::this_thread::sleep_for(Poll);
  } while (Clock::now() < deadline);
  throw std::runtime_error("no window of class " + className + " appeared on display " + name_ +
                           " within " + std::to_string(limit.count()) + " s");
}

// Without a window manager, a new window gets the keyboard only when given it.
void VirtualDisplay::Focus(const std::string& window) {
  RunTool({"xdotool", "windowfocus", "--sync", window}, Environment(), ToolLimit);
}

void VirtualDisplay::Type(const std::string& window, const std::string& text) {
  Focus(window);
  // At 15 ms a character, a text of 2000 takes about 30 s, more than ToolLimit allows.
  RunTool({"xdotool", "type", "--delay", "15", text}, Environment(), Seconds(60));
}

void VirtualDisplay::Key(const std::string& window, const std::string& key) {
  Focus(window);
  RunTool({"xdotool", "key", key}, Environment(), ToolLimit);
}

// xclip stays behind as the clipboard's owner until the display closes.
void VirtualDisplay::SetClipboard(const std::string& text) {
  // The text goes through a file because a Process has /dev/null as its standard input.
  const fs::path file = ScratchFile();
  testing::WriteBytes(file, text);
  // xclip has read the file by the time its first process exits, so it can be removed next. The
  // copy left behind survives because Wait has cleared pid_, and the group is not killed.
  RunTool({"xclip", "-selection", "clipboard", "-i", file.string()}, Environment(), ToolLimit);
  fs::remove(file);
}

}  // namespace bulkjoin::desktop
