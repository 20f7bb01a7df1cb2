#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/posix/fd.h"
#include "platform/posix/posix_parts.h"

// Provided by the linker: the first byte of the program's image. The name is the linker's.
extern "C" const char __executable_start[];  // NOLINT(bugprone-reserved-identifier)

namespace bulkjoin {

namespace posix {

namespace {

bool Say(const Fd& tty, std::string_view text) {
  return WriteAll(tty.Get(), text.data(), text.size()) == 0;
}

// One line from the terminal without its line end; nullopt at the end of input.
std::optional<std::string> ReadLine(int fd) {
  std::string line;
  for (;;) {
    char byte;
    const ssize_t count = ::read(fd, &byte, 1);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return line.empty() ? std::nullopt : std::optional(line);
    }
    if (byte == '\n') {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      return line;
    }
    line += byte;
  }
}

// An answer taken against the current folder; nullopt when that folder cannot be told (it was
// deleted, say), so that a relative answer is never misread.
std::optional<std::filesystem::path> AgainstCurrentFolder(const std::string& answer) {
  const std::filesystem::path path(answer);
  if (path.is_absolute()) {
    return path;
  }
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  if (error || !std::filesystem::exists(here, error)) {
    return std::nullopt;
  }
  return here / path;
}

}  // namespace

std::optional<std::string> ChooseOnTerminal(FileSystem& files) {
  // Asked on the terminal itself, never on standard output, so that the transcript stays exact.
  Fd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.IsOpen()) {
    return std::nullopt;
  }
  for (;;) {
    if (!Say(tty, "NASTRAN deck to read (empty to cancel): ")) {
      return std::nullopt;
    }
    std::optional<std::string> answer = ReadLine(tty.Get());
    if (!answer || answer->empty()) {
      return std::nullopt;
    }
    const std::optional<std::filesystem::path> path = AgainstCurrentFolder(*answer);
    if (!path) {
      return std::nullopt;
    }
    if (files.IsPresent(path->string())) {
      // The file's full path, as a dialog returns it: the one the system opened, links and ".."
      // resolved on the disk rather than by spelling.
      std::error_code error;
      const std::string full = std::filesystem::canonical(*path, error).string();
      if (error || full.size() > LongestChosenPath) {
        return std::nullopt;
      }
      return full;
    }
    if (!Say(tty, "No such file: " + path->string() + "\n")) {
      return std::nullopt;
    }
  }
}

namespace {

class PosixHost : public Host {
 public:
  PosixHost(int argc, char** argv) {
    // A reader that goes away, or a file-size limit, must show as a failed write with its report,
    // not kill the run silently.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    for (int i = 1; i < argc; ++i) {
      if (argv[i][0] != '\0') {
        arguments_.emplace_back(argv[i]);
      }
    }
    ReadLocale();
    console_.SetLocaleInUtf8(utf8_);
    char exe[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe);
    moduleName_ = length > 0 ? std::string(BaseName({exe, static_cast<std::size_t>(length)}))
                             : std::string(BaseName(argc > 0 ? argv[0] : "bulkjoin"));
  }

  const std::vector<std::string>& Arguments() const override { return arguments_; }
  FileSystem& Files() override { return files_; }
  ConsoleStreams& Console() override { return console_; }
  const PathStyle& Paths() const override { return PosixPaths; }
  const bulkjoin::CodePage& CodePage() const override { return code_; }
  std::optional<std::string> ChooseInputFile() override {
    DesktopChoice desktop = ChooseOnDesktop(files_, utf8_);
    return desktop.ChooserFound ? std::move(desktop.Path) : ChooseOnTerminal(files_);
  }
  TextPiece ModuleName() const override { return {moduleName_, false}; }

  std::uint32_t CodeOffset(const void* address) const override {
    if (address == nullptr) {
      return 0;
    }
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) -
                                      reinterpret_cast<std::uintptr_t>(__executable_start));
  }

  std::optional<std::string> EnvironmentValue(std::string_view name) override {
    // Read on the main thread, before the helper threads start and while nothing sets a variable.
    const char* value = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  }

 private:
  // The user's character set from the environment: UTF-8, single-byte, or a double-byte set
  // whose lead bytes are found by asking the C library which bytes start an unfinished character.
  void ReadLocale() {
    if (std::setlocale(LC_CTYPE, "") == nullptr) {
      return;
    }
    const std::string_view codeset = ::nl_langinfo(CODESET);
    utf8_ = codeset == "UTF-8" || codeset == "utf8";
    if (!utf8_ && MB_CUR_MAX > 1) {
      for (int byte = 0x80; byte <= 0xFF; ++byte) {
        std::mbstate_t state{};
        const char text = static_cast<char>(byte);
        code_.LeadBytes[static_cast<std::size_t>(byte)] =
            std::mbrlen(&text, 1, &state) == static_cast<std::size_t>(-2);
      }
    }
    std::setlocale(LC_CTYPE, "C");
  }

  std::vector<std::string> arguments_;
  PosixFileSystem files_;
  PosixConsole console_;
  bulkjoin::CodePage code_;
  bool utf8_ = false;
  std::string moduleName_;
};

}  // namespace

}  // namespace posix

std::unique_ptr<Host> OpenHost(int argc, char** argv) {
  posix::RaiseDescriptorLimit();
  return std::make_unique<posix::PosixHost>(argc, argv);
}

}  // namespace bulkjoin
