// A fresh folder for one test, under the system's temporary folder, and whole files written into it
// and read back. The suites that run the real program use it: the end-to-end and desktop suites.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace bulkjoin::testing {

inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Creates the file's folders as needed.
inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// TEMP/bulkjoin-SUITE-PROCESS/TEST, made empty when the test starts and removed with the process's
// folder when it ends, so that a suite leaves nothing behind. The process id keeps runs of the same
// suite at the same time apart.
class TempFolder {
 public:
  // `test` is the current test's name unless given.
  TempFolder(const std::string& suite, int processId, std::string test = {}) {
    if (test.empty()) {
      test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      // A parameterised test's name holds a '/'.
      std::replace(test.begin(), test.end(), '/', '-');
    }
    path_ = std::filesystem::temp_directory_path() /
            ("bulkjoin-" + suite + "-" + std::to_string(processId)) / test;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_.parent_path(), ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace bulkjoin::testing
