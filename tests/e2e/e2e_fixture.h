// What every end-to-end case shares: a fresh folder per test, the expected transcripts, and the
// host's spelling of paths and accents.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "expected_transcript.h"
#include "run_program.h"
#include "temp_folder.h"

namespace bulkjoin::e2e {

using testing::ChosenAndMerged;
using testing::ExpectedTranscript;
using testing::ReadBytes;
using testing::WriteBytes;

// The code offset in a failure report differs from build to build: it is the eight characters
// before the report's only LF.
inline std::string MaskOffset(std::string text) {
  const std::size_t lf = text.find(".\n");
  if (lf != std::string::npos && lf >= 8) {
    text.replace(lf - 8, 8, "XXXXXXXX");
  }
  return text;
}

// A name written with '/' as the host spells it.
inline std::string HostPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', Host.Separator);
  return path;
}

// Text of the failure report, written here in UTF-8, in the bytes the host's report uses.
inline std::string ReportText(std::string text) {
  if (!Host.ReportInUtf8) {
    for (const auto& [utf8, single] : {std::pair{"\xC3\xA0", "\xE0"}, {"\xC3\xA9", "\xE9"}}) {
      for (std::size_t at = text.find(utf8); at != std::string::npos; at = text.find(utf8, at)) {
        text.replace(at, 2, single);
      }
    }
  }
  return text;
}

// The report's first line, with the offset masked.
inline std::string ReportHead(const std::string& kind) {
  return ReportText("Exception " + kind + " dans le module " + Host.ModuleName +
                    " \xC3\xA0 XXXXXXXX.\n");
}

class MergeRun : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& bytes) { WriteBytes(dir_ / name, bytes); }
  std::string Read(const std::string& name) { return ReadBytes(dir_ / name); }

  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ / name); }

  // The temporary files in the test's folder, or in its subfolder `folder`: those made beside an
  // output, whose names end so.
  std::vector<std::string> TemporaryFiles(const std::string& folder = {}) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / folder)) {
      if (entry.path().filename().string().ends_with(".tmp")) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  RunResult Run(std::vector<std::string> arguments, RunOptions options = {}) {
    options.Arguments = std::move(arguments);
    options.Directory = dir_;
    RunResult result = RunProgram(options);
    EXPECT_EQ(result.Stderr, "") << "standard error is never used";
    return result;
  }

  testing::TempFolder folder_{"e2e", CurrentProcessId()};
  const std::filesystem::path dir_ = folder_.Path();
};

}  // namespace bulkjoin::e2e
