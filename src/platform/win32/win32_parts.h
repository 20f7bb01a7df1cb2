// The pieces of the Win32 host, each in its own source file.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace bulkjoin::win32 {

class Win32FileSystem : public FileSystem {
 public:
  bool IsPresent(const std::string& path) override;
  ReadOutcome ReadAll(const std::string& path, FileBytes& bytes) override;
  std::unique_ptr<OutputFile> OpenOutput(const std::string& path) override;
};

// System codes are Windows error codes already: the console-failure table speaks them.
class Win32Console : public ConsoleStreams {
 public:
  int QueryOutputKind(OutputKind& kind) override;
  int Write(std::string_view bytes) override;
  int ReadByte(std::optional<unsigned char>& byte) override;
};

// The system's file-open dialog for one existing file; nullopt when it is cancelled or fails.
std::optional<std::string> ChooseInDialog();

}  // namespace bulkjoin::win32
