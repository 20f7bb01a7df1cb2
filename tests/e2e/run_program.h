// Runs the real bulkjoin program in a child process the way a user's shell would, with standard
// input and output wired as each test asks, and collects what it wrote.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bulkjoin::e2e {

enum class Input { Text, Closed };
enum class Output { Pipe, File, Terminal, DevFull, Closed, ClosedPipe };

struct RunOptions {
  std::vector<std::string> Arguments;
  std::filesystem::path Directory;
  Input StdinKind = Input::Text;
  std::string StdinText;
  Output StdoutKind = Output::Pipe;
  std::string Locale = "C.UTF-8";
  std::optional<long> FileSizeLimit;
  // Lines typed on a terminal that becomes the program's controlling terminal, once the program
  // waits for them; without it the program runs in a session of its own, with no terminal at all.
  std::optional<std::string> TerminalAnswer;
  // Removes the program's working folder while it waits for the terminal answer.
  bool RemoveDirectoryBeforeAnswer = false;
  // Holds standard input back until the program waits on it, and records what had reached
  // standard output by then.
  bool ObserveFinalWait = false;
};

struct RunResult {
  int ExitStatus = -1;  // -1 when the program was killed by a signal
  std::string Stdout;
  std::string StdoutAtFinalWait;
  std::string Stderr;
  std::string Terminal;  // what the program wrote on its controlling terminal
};

RunResult RunProgram(const RunOptions& options);

}  // namespace bulkjoin::e2e
