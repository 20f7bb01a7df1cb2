// Standard output and input as strings: each write is recorded as it reaches the "system", the
// input is fed byte by byte, and any call can be made to fail with a system code.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace bulkjoin::testing {

class ScriptedConsole : public ConsoleStreams {
 public:
  OutputKind Kind = OutputKind::FileOrPipe;
  int KindCode = 0;
  int WriteCode = 0;
  int ReadCode = 0;
  std::vector<std::string> Writes;
  // The program's own words in UTF-8, else in Latin-1.
  bool Utf8 = true;
  std::string Input;
  std::size_t InputRead = 0;
  // Runs at the first read of standard input: the moment the run waits for Enter.
  std::function<void()> AtFirstRead;

  int QueryOutputKind(OutputKind& kind) override {
    kind = Kind;
    return KindCode;
  }
  int Write(std::string_view bytes) override {
    if (WriteCode == 0) {
      Writes.emplace_back(bytes);
    }
    return WriteCode;
  }
  int WriteText(const std::vector<TextPiece>& text) override {
    std::string bytes;
    for (const TextPiece& piece : text) {
      bytes += piece.Own && !Utf8 ? OwnTextInLatin1(piece.Text) : piece.Text;
    }
    return Write(bytes);
  }
  int ReadByte(std::optional<unsigned char>& byte) override {
    if (AtFirstRead) {
      std::exchange(AtFirstRead, nullptr)();
    }
    if (ReadCode != 0) {
      return ReadCode;
    }
    if (InputRead == Input.size()) {
      byte.reset();
    } else {
      byte = static_cast<unsigned char>(Input[InputRead++]);
    }
    return 0;
  }

  // Everything written so far, in one string.
  std::string Written() const {
    std::string text;
    for (const std::string& write : Writes) {
      text += write;
    }
    return text;
  }
};

}  // namespace bulkjoin::testing
