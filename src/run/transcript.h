// The console transcript: the only writer of standard output and reader of standard input. It
// decides once whether standard output is a console (each line written through at once) or a file
// or pipe (text gathered in blocks of 128 bytes).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace bulkjoin {

// The message of a console failure with the given system code.
std::string ConsoleFailureText(int code);

class Transcript {
 public:
  explicit Transcript(ConsoleStreams& console) : console_(console) {}

  // Writes the text and CR LF. A failed write is an EInOutError failure.
  void WriteLine(std::string_view text);
  // Writes out the gathered text.
  void Flush();
  // Reads standard input up to the end of a line, Ctrl-Z or the end of the input, and drops it.
  // Gathered text stays gathered.
  void WaitForEnter();
  // Writes the gathered text, then the report, as best it can: there is nobody left to tell.
  void WriteFailureReport(const std::vector<TextPiece>& report);

 private:
  static constexpr std::size_t BlockSize = 128;

  void Gather(std::string_view bytes);
  void Check(int code);

  ConsoleStreams& console_;
  std::optional<OutputKind> kind_;
  char block_[BlockSize];
  std::size_t used_ = 0;
};

}  // namespace bulkjoin
