// A host held in memory, so that the whole run (RunMerge) can be driven without a process: its
// arguments, an in-memory file system, a console that records what was written and feeds standard
// input, the chooser's answer, and the path style and code page of either system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory_file_system.h"
#include "platform/platform.h"
#include "scripted_console.h"

namespace bulkjoin::testing {

// The failure report's code offset: fixed, so that a report can be compared byte for byte.
inline constexpr std::uint32_t FakeCodeOffset = 0x00001A2B;

class FakeHost : public Host {
 public:
  std::vector<std::string> Args;
  MemoryFileSystem Disk;
  ScriptedConsole Screen;
  PathStyle Style = PosixPaths;
  bulkjoin::CodePage Code;
  // The chooser's answer; nullopt is a cancel.
  std::optional<std::string> Chosen;
  int ChooserOpened = 0;
  std::string Module = "bulkjoin";
  // The environment's variables, matched by exact name.
  std::map<std::string, std::string, std::less<>> Environment;
  // "/?" asks for help, as on Windows.
  bool SlashQuestion = false;
  // The arguments that the run took as its deck in turn (UseArgumentAsDeck).
  std::vector<std::size_t> DecksUsed;

  const std::vector<std::string>& Arguments() const override { return Args; }
  FileSystem& Files() override { return Disk; }
  ConsoleStreams& Console() override { return Screen; }
  const PathStyle& Paths() const override { return Style; }
  const bulkjoin::CodePage& CodePage() const override { return Code; }
  std::optional<std::string> ChooseInputFile() override {
    ++ChooserOpened;
    return Chosen;
  }
  TextPiece ModuleName() const override { return {Module, false}; }
  std::uint32_t CodeOffset(const void* /*address*/) const override { return FakeCodeOffset; }
  std::optional<std::string> EnvironmentValue(std::string_view name) override {
    const auto found = Environment.find(name);
    return found == Environment.end() ? std::nullopt : std::optional(found->second);
  }
  bool AnswersSlashQuestion() const override { return SlashQuestion; }
  void UseArgumentAsDeck(std::size_t index) override { DecksUsed.push_back(index); }
};

}  // namespace bulkjoin::testing
