// A virtual X display and the tools that stand in for a user at it: Xvfb for the screen, xdotool
// to find windows and type, xclip for the clipboard. Every wait is bounded: one that runs out
// throws, naming what was waited for, and the test fails with that message instead of hanging.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bulkjoin::desktop {

using Seconds = std::chrono::seconds;

// A program started from an argument vector (found on PATH), standard input empty, standard output
// and error on files. Killed if it is still running when the owner goes away.
class Process {
 public:
  struct Options {
    std::vector<std::string> Arguments;
    // "NAME=value" settings over this process's own environment; "NAME=" alone removes NAME.
    std::vector<std::string> Environment;
    std::filesystem::path Directory;
    std::filesystem::path Stdout = "/dev/null";
    std::filesystem::path Stderr = "/dev/null";
  };
  explicit Process(const Options& options);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The exit status once the program ends within `limit`; nullopt after killing it when it does
  // not, or when a signal ended it.
  std::optional<int> Wait(Seconds limit);

 private:
  pid_t pid_ = -1;
};

// Runs a tool to its end within `limit` and returns what it printed; throws when it cannot start,
// does not end in time, or ends with another status than 0.
std::string RunTool(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, Seconds limit);

class VirtualDisplay {
 public:
  VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay();

  // ":N", for DISPLAY.
  const std::string& Name() const { return name_; }
  // The first visible window whose class name is `className`, waited for up to `limit`.
  std::string WaitForWindow(const std::string& className, Seconds limit);
  void Type(const std::string& window, const std::string& text);
  void Key(const std::string& window, const std::string& key);
  void SetClipboard(const std::string& text);

 private:
  std::vector<std::string> Environment() const { return {"DISPLAY=" + name_}; }
  void Focus(const std::string& window);

  pid_t server_ = -1;
  std::string name_;
};

}  // namespace bulkjoin::desktop
