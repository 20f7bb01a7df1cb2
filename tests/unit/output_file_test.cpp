// The host's own output file, on a real folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "platform/platform.h"
#include "temp_folder.h"

namespace bulkjoin {
namespace {

// Dropped before Truncate, as when the run refuses it for one of its own inputs, the output is
// left as it was found: a file that the opening created goes again.
TEST(OutputFile, DroppedBeforeTruncateIsLeftAsFound) {
  const std::unique_ptr<Host> host = OpenHost(0, nullptr);
  // A number of its own, as a process id would be, keeps runs of this suite apart.
  const testing::TempFolder folder("output", static_cast<int>(std::random_device()() % 1000000));
  const std::filesystem::path path = folder.Path() / "deck.dat.bdf";
  for (const std::optional<std::string>& before :
       {std::optional<std::string>(), std::optional<std::string>("an older output")}) {
    SCOPED_TRACE(before ? "an existing file" : "no file");
    std::filesystem::remove(path);
    if (before) {
      testing::WriteBytes(path, *before);
    }
    ASSERT_NE(host->Files().OpenOutput(path.string(), {}), nullptr);
    EXPECT_EQ(std::filesystem::exists(path), before.has_value());
    if (before) {
      EXPECT_EQ(testing::ReadBytes(path), *before);
    }
  }
}

}  // namespace
}  // namespace bulkjoin
