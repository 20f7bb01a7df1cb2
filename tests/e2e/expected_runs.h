// What the end-to-end suites share beyond one harness: the transcript texts a run is expected to
// print, and whole files written as inputs and read back as outputs.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bulkjoin::e2e {

inline const std::string Banner =
    "Bulkjoin NASTRAN\r\n"
    "Merges the INCLUDE files of a NASTRAN deck - by the Bulkjoin developers\r\n"
    "\r\n";

// The transcript lines after the banner, each followed by CR LF.
inline std::string Transcript(const std::vector<std::string>& lines) {
  std::string text = Banner;
  for (const std::string& line : lines) {
    text += line + "\r\n";
  }
  return text;
}

// The transcript of a run without an argument that chose the one-line deck at `path`, as the
// program prints it, and merged it.
inline std::string ChosenAndMerged(const std::string& path) {
  return Transcript({"Select NASTRAN the file to read", "Reading the file :", path,
                     "- 1 lines readed -", "", "", "Writing the file :", path + ".bdf",
                     "- 1 lines writed -", "", "! Well done ^^"});
}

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

}  // namespace bulkjoin::e2e
