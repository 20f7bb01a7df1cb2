// The host's own output file, on a real folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "temp_folder.h"

namespace bulkjoin {
namespace {

// The names in the folder, the output's own and the temporary files beside it.
std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The output is written beside its name and takes it only at the commit: rolled back, or dropped,
// as when the run refuses it for one of its own inputs, it leaves the name as it was found and no
// temporary file.
TEST(OutputFile, OnlyTheCommitTouchesTheName) {
  const std::unique_ptr<Host> host = OpenHost(0, nullptr);
  // A number of its own, as a process id would be, keeps runs of this suite apart.
  const testing::TempFolder folder("output", static_cast<int>(std::random_device()() % 1000000));
  const std::filesystem::path path = folder.Path() / "deck.dat.bdf";
  for (const std::optional<std::string>& before :
       {std::optional<std::string>(), std::optional<std::string>("an older output")}) {
    for (const bool commit : {false, true}) {
      SCOPED_TRACE((before ? "an existing file, " : "no file, ") +
                   std::string(commit ? "committed" : "dropped"));
      std::filesystem::remove(path);
      if (before) {
        testing::WriteBytes(path, *before);
      }
      bool tooManyOpen = true;
      std::unique_ptr<OutputFile> out = host->Files().OpenOutput(path.string(), 3, {}, tooManyOpen);
      ASSERT_NE(out, nullptr);
      EXPECT_FALSE(tooManyOpen);
      EXPECT_EQ(out->Previous().has_value(), before.has_value());
      ASSERT_TRUE(out->Write("new", 3));
      // The new deck is nameless while it is written where the system allows, else under a
      // temporary name beside the output's.
      std::vector<std::string> names = Names(folder.Path());
      std::erase(names, "deck.dat.bdf");
      ASSERT_LE(names.size(), 1U);
      for (const std::string& name : names) {
        EXPECT_TRUE(name.starts_with("deck.dat.bdf.") && name.ends_with(".tmp")) << name;
      }
      // Windows keeps the previous deck locked until then: only its name is looked at.
      EXPECT_EQ(std::filesystem::exists(path), before.has_value());
      if (commit) {
        EXPECT_TRUE(out->Commit());
      }
      out.reset();
      EXPECT_EQ(Names(folder.Path()), commit || before ? std::vector<std::string>{"deck.dat.bdf"}
                                                       : std::vector<std::string>{});
      if (commit) {
        EXPECT_EQ(testing::ReadBytes(path), "new");
      } else if (before) {
        EXPECT_EQ(testing::ReadBytes(path), *before);
      }
    }
  }
}

}  // namespace
}  // namespace bulkjoin
