// The pieces of the Win32 host, each in its own source file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace bulkjoin::win32 {

class Win32FileSystem : public FileSystem {
 public:
  bool IsPresent(const std::string& path) override;
  OpenOutcome OpenInput(const std::string& path, std::unique_ptr<InputFile>& file) override;
  // Whether a file may stay open is left to the default: the handle limit is far away.
  std::unique_ptr<OutputFile> OpenOutput(const std::string& path,
                                         const std::vector<FileIdentity>& keptOpen) override;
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
