#include "platform/command_line.h"

#include <cstddef>

namespace bulkjoin {

namespace {

bool IsSeparator(char byte) {
  const auto code = static_cast<unsigned char>(byte);
  return code >= 1 && code <= 32;
}

bool IsSeparator(wchar_t character) {
  return character >= 1 && character <= 32;
}

template <class Char>
std::vector<std::basic_string<Char>> Split(std::basic_string_view<Char> commandLine) {
  using View = std::basic_string_view<Char>;
  constexpr Char Quote = '"';
  constexpr Char QuotePair[] = {Quote, Quote};
  // The system's text ends at its first NUL, whatever length it was given with.
  commandLine = commandLine.substr(0, commandLine.find(Char{}));
  // A leading separator ends an empty program name: every piece is then an argument.
  const bool unnamed = !commandLine.empty() && IsSeparator(commandLine[0]);
  std::vector<std::basic_string<Char>> pieces;
  std::size_t pos = 0;
  for (;;) {
    // Separators, and "" pairs at the start of an argument, are skipped alike.
    while (pos < commandLine.size()) {
      if (IsSeparator(commandLine[pos])) {
        ++pos;
      } else if (commandLine.compare(pos, 2, View(QuotePair, 2)) == 0) {
        pos += 2;
      } else {
        break;
      }
    }
    if (pos == commandLine.size()) {
      break;
    }
    std::basic_string<Char> argument;
    while (pos < commandLine.size() && !IsSeparator(commandLine[pos])) {
      if (commandLine[pos] == Quote) {
        const std::size_t close = commandLine.find(Quote, pos + 1);
        const std::size_t end = close == View::npos ? commandLine.size() : close;
        argument.append(commandLine.substr(pos + 1, end - pos - 1));
        pos = close == View::npos ? end : close + 1;
      } else {
        argument += commandLine[pos++];
      }
    }
    pieces.push_back(std::move(argument));
  }
  // The first piece is the program's own name, whatever it is; the others are kept unless empty.
  std::vector<std::basic_string<Char>> arguments;
  for (std::size_t i = unnamed ? 0 : 1; i < pieces.size(); ++i) {
    if (!pieces[i].empty()) {
      arguments.push_back(std::move(pieces[i]));
    }
  }
  return arguments;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
  return Split(commandLine);
}

std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine) {
  return Split(commandLine);
}

}  // namespace bulkjoin
