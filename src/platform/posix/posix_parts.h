// The pieces of the POSIX host, each in its own source file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace bulkjoin::posix {

class PosixFileSystem : public FileSystem {
 public:
  bool IsPresent(const std::string& path) override;
  OpenOutcome OpenInput(const std::string& path, std::unique_ptr<InputFile>& file) override;
  bool CanKeepOpen(InputFile& file) override;
  std::unique_ptr<OutputFile> OpenOutput(const std::string& path, std::int64_t expectedSize,
                                         const std::vector<FileIdentity>& keptOpen,
                                         bool& tooManyOpen) override;
  PathKind KindOf(const std::string& path) override;
  bool ListFolder(const std::string& path, std::vector<std::string>& names) override;

 private:
  // Descriptors found free by the last look, less those that files kept open took since.
  std::size_t spare_ = 0;
  bool exhausted_ = false;  // no more were to be had, even with the limit raised
};

class PosixConsole : public ConsoleStreams {
 public:
  // Standard input and output that were closed when the program started: the descriptors are
  // taken by /dev/null so that no file opened later lands on them, but they still count as lost.
  PosixConsole();

  int QueryOutputKind(OutputKind& kind) override;
  int Write(std::string_view bytes) override;
  // The program's own words in UTF-8 or, for a single-byte locale, in Latin-1.
  int WriteText(const std::vector<TextPiece>& text) override;
  int ReadByte(std::optional<unsigned char>& byte) override;
  void SetLocaleInUtf8(bool utf8) { utf8_ = utf8; }

 private:
  bool utf8_ = true;
  bool inputOpen_;
  bool outputOpen_;
};

// Which file `info` describes.
FileIdentity IdentityOf(const struct stat& info);

// The last component of a path, after its last '/'.
inline std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Takes an advisory lock without waiting (flock's LOCK_SH or LOCK_EX). False only when another
// process holds a conflicting one: a file system without locks is used unlocked.
bool Lock(int descriptor, int operation);

// How many more descriptors can be had now, up to `most`, above `descriptor`, the newest.
std::size_t FreeDescriptors(int descriptor, std::size_t most);

// The process, or the system, has no descriptor left.
bool OutOfDescriptors(int error);

// The descriptor of an input that this side opened, or -1.
int InputDescriptor(InputFile& file);

// Raises the soft limit on descriptors to the hard one, as far as the system allows; done before
// the first file is opened, as a parent may have left the soft limit as low as it likes.
bool RaiseDescriptorLimit();

// errno in the terms of the console-failure table.
int SystemCode(int error);

// The terminal stands in for a file-open dialog: nullopt when there is no terminal, the user
// cancels, or the answer does not fit the dialog's 260-byte buffer.
std::optional<std::string> ChooseOnTerminal(FileSystem& files);

// What the desktop's file chooser gave: nothing found means there is no desktop session or no
// chooser program, and the terminal stands in; a chooser found but cancelled or failed gives no
// path.
struct DesktopChoice {
  bool ChooserFound = false;
  std::optional<std::string> Path;
};
DesktopChoice ChooseOnDesktop(FileSystem& files, bool localeInUtf8);

}  // namespace bulkjoin::posix
