// Runs the real bulkjoin program in a child process the way a user's shell would, with standard
// input and output wired as each test asks, and collects what it wrote. One implementation per
// host; options that a host cannot give fail the test there.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bulkjoin::e2e {

enum class Input { Text, Closed };
// Terminal on Windows: the program runs in a console of its own, without a window, where StdinText
// is typed at the keyboard; Stdout is then the text that the console shows (see ScreenText).
enum class Output { Pipe, File, Terminal, DevFull, Closed, ClosedPipe };

struct RunOptions {
  std::vector<std::string> Arguments;
  // Windows: the command line's text after the program's quoted path, exactly as the program is
  // to receive it; without it each argument is put in double quotes.
  std::optional<std::string> CommandLine;
  // Windows only: the command line is CommandLine alone, without the program's path in front, as a
  // launcher that passes only the arguments gives it.
  bool WithoutProgramName = false;
  // Windows only: the command line is UTF-8, given to the system as UTF-16, so that names outside
  // the ANSI code page reach the program; otherwise it is in the ANSI code page.
  bool Utf8CommandLine = false;
  std::filesystem::path Directory;
  Input StdinKind = Input::Text;
  std::string StdinText;
  Output StdoutKind = Output::Pipe;
  std::string Locale = "C.UTF-8";  // POSIX only
  // "NAME=value" settings for the program's environment (in UTF-8 on Windows, where they replace
  // the variables of those names in any letter case). On POSIX, DISPLAY and WAYLAND_DISPLAY are
  // removed first, so that the runner's own desktop never shows a chooser.
  std::vector<std::string> Environment;
  std::optional<long> FileSizeLimit;
  std::optional<long> AddressSpaceLimit;  // POSIX only, in bytes
  // Lines typed on a terminal that becomes the program's controlling terminal, once the program
  // waits for them; without it the program runs in a session of its own, with no terminal at all.
  std::optional<std::string> TerminalAnswer;
  // Removes the program's working folder while it waits for the terminal answer.
  bool RemoveDirectoryBeforeAnswer = false;
  // Holds standard input back until the program waits on it, and records what had reached
  // standard output by then.
  bool ObserveFinalWait = false;
  // POSIX only: runs there, while the program waits.
  std::function<void()> AtFinalWait;
  // POSIX only: standard input and output are pipes in non-blocking mode, as a parent that shares
  // its own may leave them; nothing is written to or read from them until the program waits on one.
  bool NonBlocking = false;
  // POSIX only: SIGCHLD ignored, as a parent may leave it, so that children are reaped unasked.
  bool ChildExitsIgnored = false;
  // POSIX only: any path that starts with OpenedPath below will do, as a temporary file's name
  // does.
  bool OpenedPathIsPrefix = false;
  // POSIX only: holds the program at the moment it asks the system to open this path (as the
  // program spells it), to make a nameless file in its folder, or to give a file made nameless
  // that name, runs the action, then lets the program go on untraced.
  std::optional<std::string> OpenedPath;
  std::function<void()> AtOpen;
  // POSIX only: holds the program at its positional read of this number (1 for the first) after
  // that open instead, as it reads a held file again to write it out (0: at its next system call
  // of any kind, once the open is done); and sends it this signal there.
  std::optional<int> HoldAtReadAfterOpen;
  std::optional<int> SignalWhenHeld;
  // POSIX only: signals sent in turn once the program goes on from there, each once the one before
  // it has been taken.
  std::vector<int> SignalsAfterHold;
  // POSIX only: the soft and hard limits on open descriptors.
  std::optional<std::pair<long, long>> DescriptorLimit;
  // Windows only: runs once the program has started, given its process id, before anything is
  // typed at its console.
  std::function<void(unsigned long processId)> WhileRunning;
  // POSIX only, given by root: the program runs as this user, with a group of the same number.
  std::optional<unsigned> User;
  // POSIX only, given by root: the program runs in a mount namespace of its own, where each first
  // file is mounted over the second. Exit status 126 when the system allows no such namespace.
  std::vector<std::pair<std::string, std::string>> BindMounts;
};

struct RunResult {
  int ExitStatus = -1;       // -1 when the program was killed by a signal
  int Signal = 0;            // POSIX only: the signal that killed it
  long PeakResidentKiB = 0;  // POSIX only, with ObserveFinalWait: the peak until the final wait
  std::string Stdout;
  std::string StdoutAtFinalWait;
  std::string Stderr;
  std::string Terminal;  // what the program wrote on its controlling terminal
};

RunResult RunProgram(const RunOptions& options);

// What the program prints differently from one host to the other.
struct HostFacts {
  std::string ModuleName;  // the program's file name, as the failure report gives it
  bool ReportInUtf8;       // the report's accents in UTF-8, else as single bytes
  char Separator;          // include names and directory parts use it
  bool SlashQuestion;      // "/?" asks for help
};
extern const HostFacts Host;

int CurrentProcessId();

}  // namespace bulkjoin::e2e
