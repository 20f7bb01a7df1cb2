#include "platform/command_line.h"

#include <cstddef>

namespace bulkjoin {

namespace {

bool IsSeparator(char byte) {
  const auto code = static_cast<unsigned char>(byte);
  return code >= 1 && code <= 32;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
  // The system's text ends at its first NUL, whatever length it was given with.
  commandLine = commandLine.substr(0, commandLine.find('\0'));
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  for (;;) {
    // Separators, and "" pairs at the start of an argument, are skipped alike.
    while (pos < commandLine.size()) {
      if (IsSeparator(commandLine[pos])) {
        ++pos;
      } else if (commandLine.compare(pos, 2, "\"\"") == 0) {
        pos += 2;
      } else {
        break;
      }
    }
    if (pos == commandLine.size()) {
      break;
    }
    std::string argument;
    while (pos < commandLine.size() && !IsSeparator(commandLine[pos])) {
      if (commandLine[pos] == '"') {
        const std::size_t close = commandLine.find('"', pos + 1);
        const std::size_t end = close == std::string_view::npos ? commandLine.size() : close;
        argument.append(commandLine.substr(pos + 1, end - pos - 1));
        pos = close == std::string_view::npos ? end : close + 1;
      } else {
        argument += commandLine[pos++];
      }
    }
    pieces.push_back(std::move(argument));
  }
  // The first piece is the program's own name, whatever it is; the others are kept unless empty.
  std::vector<std::string> arguments;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (!pieces[i].empty()) {
      arguments.push_back(std::move(pieces[i]));
    }
  }
  return arguments;
}

}  // namespace bulkjoin
