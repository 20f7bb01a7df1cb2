#include "run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "temp_folder.h"

namespace bulkjoin::e2e {

using testing::ReadBytes;

namespace {

std::string ReadAllFrom(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

void Check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(what);
  }
}

// Waits until the child is blocked reading `fd` (any descriptor from 3 up when `fd` is -1), as the
// kernel shows it in /proc; gives up after ten seconds.
void WaitUntilReading(pid_t child, int fd) {
  const std::string proc = "/proc/" + std::to_string(child) + "/syscall";
  for (int tries = 0; tries < 2000; ++tries) {
    std::ifstream file(proc);
    long number = -1;
    std::string argument;
    if (file >> number >> argument && number == SYS_read) {
      const long readFd = std::stol(argument, nullptr, 16);
      if (fd < 0 ? readFd >= 3 : readFd == fd) {
        return;
      }
    }
    ::usleep(5000);
  }
  throw std::runtime_error("the program never waited for input");
}

// Waits until the child sleeps in poll, as it does on a non-blocking descriptor that is not
// ready, or has ended; gives up after ten seconds.
void WaitUntilPollingOrEnded(pid_t child) {
  const std::string proc = "/proc/" + std::to_string(child);
  for (int tries = 0; tries < 2000; ++tries) {
    std::ifstream syscall(proc + "/syscall");
    long number = -1;
    if (syscall >> number && (number == SYS_poll || number == SYS_ppoll)) {
      return;
    }
    std::ifstream stat(proc + "/stat");
    std::string fields;
    std::getline(stat, fields);
    const std::size_t name = fields.rfind(')');
    if (name != std::string::npos && fields.compare(name, 3, ") Z") == 0) {
      return;
    }
    ::usleep(5000);
  }
  throw std::runtime_error("the program neither waited nor ended");
}

// Waits until `signal`, sent to the child as a whole, is no longer waiting for a thread to take it,
// or the child has ended; gives up after ten seconds.
void WaitUntilTaken(pid_t child, int signal) {
  const std::string proc = "/proc/" + std::to_string(child) + "/status";
  for (int tries = 0; tries < 2000; ++tries) {
    std::ifstream status(proc);
    std::string field;
    unsigned long long pending = 0;
    while (status >> field) {
      if (field == "ShdPnd:") {
        status >> std::hex >> pending;
        break;
      }
    }
    if ((pending >> (signal - 1) & 1) == 0) {
      return;
    }
    ::usleep(5000);
  }
  throw std::runtime_error("the signal was never taken");
}

// What `fd` holds now, waiting a little for data that a terminal may still be passing on.
std::string ReadAvailable(int fd) {
  std::string text;
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, 200) == 1 && (ready.revents & POLLIN)) {
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// The most memory the program has had resident since its exec; the child's usage that wait4 would
// give also counts what the test process's fork shared before the exec.
long PeakResidentKiB(pid_t child) {
  std::ifstream status("/proc/" + std::to_string(child) + "/status");
  std::string field;
  while (status >> field) {
    if (field == "VmHWM:") {
      long kibibytes = 0;
      status >> kibibytes;
      return kibibytes;
    }
  }
  return 0;
}

// A NUL-terminated string in the traced child's memory.
std::string ReadChildString(pid_t child, std::uint64_t address) {
  std::string text;
  for (;;) {
    errno = 0;
    const long word = ::ptrace(PTRACE_PEEKDATA, child, address + text.size(), nullptr);
    if (errno != 0) {
      return text;
    }
    for (std::size_t i = 0; i < sizeof word; ++i) {
      const char byte = reinterpret_cast<const char*>(&word)[i];
      if (byte == '\0') {
        return text;
      }
      text += byte;
    }
  }
}

// Follows the child, stopped at its exec, from system call to system call until it asks to open
// `path` or to give a file that name (and then, with `untilRead`, until that pread after it, or
// with 0 until the next call of any kind, once the open is done); runs `action` and sends `signal`
// while the child is held there, then lets it go untraced. Returns the child's wait status when it
// ended before that.
std::optional<int> HoldAtOpen(pid_t child, const std::string& path, bool prefix,
                              const std::function<void()>& action, std::optional<int> untilRead,
                              std::optional<int> sendSignal) {
  int status = 0;
  Check(::waitpid(child, &status, 0) == child && WIFSTOPPED(status), "stop at exec");
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int signal = 0;
  bool opened = false;
  int reads = 0;
  for (;;) {
    Check(::ptrace(PTRACE_SYSCALL, child, nullptr, signal) == 0, "ptrace");
    Check(::waitpid(child, &status, 0) == child, "waitpid");
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      return status;
    }
    signal = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
    __ptrace_syscall_info info{};
    if (signal != 0 || ::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_ENTRY) {
      continue;
    }
    if (!opened) {
      // A file made nameless in a folder counts as the opening of every path in that folder, and
      // so does its naming by linkat.
      const bool naming = info.entry.nr == SYS_openat || info.entry.nr == SYS_linkat;
      std::string opening =
          naming ? ReadChildString(child, info.entry.args[info.entry.nr == SYS_openat ? 1 : 3])
                 : "";
      const bool nameless = info.entry.nr == SYS_openat &&
                            (static_cast<int>(info.entry.args[2]) & O_TMPFILE) == O_TMPFILE;
      if (nameless) {
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
        opening = opening == folder ? path : "";
      }
      opened = naming && (prefix ? opening.starts_with(path) : opening == path);
      if (!opened || untilRead) {
        continue;
      }
    } else if (*untilRead > 0 && (info.entry.nr != SYS_pread64 || ++reads < *untilRead)) {
      continue;
    }
    if (action) {
      action();
    }
    if (sendSignal) {
      Check(::kill(child, *sendSignal) == 0, "kill");
    }
    // Another of its threads may have taken the signal and ended the process already.
    Check(::ptrace(PTRACE_DETACH, child, nullptr, 0) == 0 || (sendSignal && errno == ESRCH),
          "detach");
    return std::nullopt;
  }
}

}  // namespace

RunResult RunProgram(const RunOptions& options) {
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() / ("bulkjoin-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  const std::filesystem::path stdoutFile = scratch / "stdout";
  const std::filesystem::path stderrFile = scratch / "stderr";

  int inPipe[2];
  int outPipe[2];
  Check(::pipe(inPipe) == 0 && ::pipe(outPipe) == 0, "pipe");
  int master = -1;
  int slave = -1;
  if (options.TerminalAnswer || options.StdoutKind == Output::Terminal) {
    Check(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0, "openpty");
    if (options.StdoutKind == Output::Terminal) {
      termios raw;
      ::tcgetattr(slave, &raw);
      ::cfmakeraw(&raw);  // bytes pass unchanged: no LF to CR LF on output
      ::tcsetattr(slave, TCSANOW, &raw);
    }
  }
  if (options.NonBlocking) {
    // The program's ends only: the test's own ends stay blocking.
    ::fcntl(inPipe[0], F_SETFL, O_NONBLOCK);
    ::fcntl(outPipe[1], F_SETFL, O_NONBLOCK);
  }
  if (options.StdoutKind == Output::ClosedPipe) {
    ::close(outPipe[0]);
    outPipe[0] = -1;
  }

  // A program that ends without reading its input (a cancelled choice) must not kill the test as
  // the harness writes that input: the write takes EPIPE instead. The program itself starts with
  // the signal at its default, as a shell gives it.
  ::signal(SIGPIPE, SIG_IGN);
  const pid_t child = ::fork();
  Check(child >= 0, "fork");
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::setsid();
    if (options.TerminalAnswer) {
      ::ioctl(slave, TIOCSCTTY, 0);
    }
    ::dup2(inPipe[0], 0);
    ::dup2(::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    switch (options.StdoutKind) {
      case Output::Pipe:
      case Output::ClosedPipe:
        ::dup2(outPipe[1], 1);
        break;
      case Output::File:
        ::dup2(::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        break;
      case Output::Terminal:
        ::dup2(slave, 1);
        break;
      case Output::DevFull:
        ::dup2(::open("/dev/full", O_WRONLY), 1);
        break;
      case Output::Closed:
        ::close(1);
        break;
    }
    if (options.StdinKind == Input::Closed) {
      ::close(0);
    }
    for (int fd = 3; fd < 256; ++fd) {
      ::close(fd);
    }
    if (options.FileSizeLimit) {
      const rlimit limit{static_cast<rlim_t>(*options.FileSizeLimit),
                         static_cast<rlim_t>(*options.FileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.DescriptorLimit) {
      const rlimit limit{static_cast<rlim_t>(options.DescriptorLimit->first),
                         static_cast<rlim_t>(options.DescriptorLimit->second)};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.AddressSpaceLimit) {
      const rlimit limit{static_cast<rlim_t>(*options.AddressSpaceLimit),
                         static_cast<rlim_t>(*options.AddressSpaceLimit)};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (!options.BindMounts.empty() &&
        (::unshare(CLONE_NEWNS) != 0 ||
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
      ::_exit(126);
    }
    for (const auto& [from, onto] : options.BindMounts) {
      if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(126);
      }
    }
    if (options.User && (::setgroups(0, nullptr) != 0 || ::setgid(*options.User) != 0 ||
                         ::setuid(*options.User) != 0)) {
      ::_exit(126);
    }
    ::setenv("LC_ALL", options.Locale.c_str(), 1);
    if (options.ChildExitsIgnored) {
      ::signal(SIGCHLD, SIG_IGN);
    }
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    for (const std::string& setting : options.Environment) {
      ::putenv(const_cast<char*>(setting.c_str()));
    }
    if (::chdir(options.Directory.c_str()) != 0) {
      ::_exit(127);
    }
    if (options.OpenedPath) {
      ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    }
    std::vector<char*> argv{const_cast<char*>(BULKJOIN_PROGRAM)};
    for (const std::string& argument : options.Arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(BULKJOIN_PROGRAM, argv.data());
    ::_exit(127);
  }

  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (slave >= 0) {
    ::close(slave);
  }
  std::optional<int> endedEarly;
  if (options.OpenedPath) {
    endedEarly = HoldAtOpen(child, *options.OpenedPath, options.OpenedPathIsPrefix, options.AtOpen,
                            options.HoldAtReadAfterOpen, options.SignalWhenHeld);
    for (std::size_t i = 0; !endedEarly && i < options.SignalsAfterHold.size(); ++i) {
      if (i > 0) {
        WaitUntilTaken(child, options.SignalsAfterHold[i - 1]);
      }
      Check(::kill(child, options.SignalsAfterHold[i]) == 0, "kill");
    }
  }
  if (options.TerminalAnswer) {
    WaitUntilReading(child, -1);
    if (options.RemoveDirectoryBeforeAnswer) {
      std::filesystem::remove_all(options.Directory);
    }
    const std::string& answer = *options.TerminalAnswer;
    Check(::write(master, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()),
          "write to terminal");
  }
  if (options.NonBlocking) {
    WaitUntilPollingOrEnded(child);
  }
  const int stdoutReader = options.StdoutKind == Output::Terminal ? master : outPipe[0];
  RunResult result;
  if (options.ObserveFinalWait) {
    WaitUntilReading(child, 0);
    result.PeakResidentKiB = PeakResidentKiB(child);
    result.StdoutAtFinalWait = ReadAvailable(stdoutReader);
    result.Stdout = result.StdoutAtFinalWait;
    if (options.AtFinalWait) {
      options.AtFinalWait();
    }
  }
  // All of it, or none where the program has ended without reading it.
  const std::string& input = options.StdinText;
  const ssize_t written = ::write(inPipe[1], input.data(), input.size());
  Check(written == static_cast<ssize_t>(input.size()) || (written < 0 && errno == EPIPE),
        "write to stdin");
  ::close(inPipe[1]);

  if (stdoutReader >= 0) {
    result.Stdout += ReadAllFrom(stdoutReader);
  }
  if (outPipe[0] >= 0) {
    ::close(outPipe[0]);
  }
  int status = endedEarly.value_or(0);
  Check(endedEarly || ::waitpid(child, &status, 0) == child, "waitpid");
  result.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (options.StdoutKind == Output::File) {
    result.Stdout = ReadBytes(stdoutFile);
  }
  result.Stderr = ReadBytes(stderrFile);
  if (options.TerminalAnswer) {
    // The child is gone: read what it left on the terminal without blocking.
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    result.Terminal = ReadAllFrom(master);
  }
  if (master >= 0) {
    ::close(master);
  }
  std::filesystem::remove_all(scratch);
  return result;
}

const HostFacts Host{"bulkjoin", true, '/', false};

int CurrentProcessId() {
  return static_cast<int>(::getpid());
}

}  // namespace bulkjoin::e2e
