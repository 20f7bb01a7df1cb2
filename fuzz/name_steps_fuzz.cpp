// Recognising include statements and cleaning their names, under a single-byte and a double-byte
// code page, with Windows and POSIX separators. The first byte picks the setting, the rest is the
// line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "expand/name_steps.h"
#include "fuzz_support.h"
#include "shift_jis.h"

namespace bulkjoin::fuzz {
namespace {

bool StartsWithKeyword(std::string_view line) {
  constexpr std::string_view Keyword = "include";
  if (line.size() < Keyword.size()) {
    return false;
  }
  for (std::size_t i = 0; i < Keyword.size(); ++i) {
    const char lower =
        (line[i] >= 'A' && line[i] <= 'Z') ? static_cast<char>(line[i] + 32) : line[i];
    if (lower != Keyword[i]) {
      return false;
    }
  }
  return true;
}

bool IsBlank(char byte) {
  return static_cast<unsigned char>(byte) <= 32;
}

// True when the bytes of `name` come, in order, from `line`: a name never grows bytes that the
// statement did not hold. A separator may stand for a foreign separator of the line.
bool ComesFrom(std::string_view name, std::string_view line, const PathStyle& paths) {
  std::size_t pos = 0;
  for (const char byte : name) {
    while (pos < line.size() && line[pos] != byte &&
           !(byte == paths.Separator && line[pos] == paths.ForeignSeparator)) {
      ++pos;
    }
    if (pos == line.size()) {
      return false;
    }
    ++pos;
  }
  return true;
}

void CheckSteps(std::string_view line, const PathStyle& paths, const CodePage& code) {
  Require(IsIncludeStatement(line) == StartsWithKeyword(line), "the keyword is the first bytes");
  const std::string name = ExtractIncludeName(line, paths, code);
  Require(ComesFrom(name, line, paths), "a name holds only bytes of its statement");
  if (StartsWithKeyword(line)) {
    Require(name.size() + 7 <= line.size(), "the keyword is no part of the name");
  }

  const std::string_view trimmed = TrimBlanks(line);
  Require(line.find(trimmed) != std::string_view::npos, "trimming keeps the middle");
  Require(trimmed.empty() || (!IsBlank(trimmed.front()) && !IsBlank(trimmed.back())),
          "trimming leaves no blank at either end");
  for (const char quote : {'"', '\''}) {
    const std::string dequoted = Dequote(line, quote, code);
    Require(dequoted.size() <= line.size() && ComesFrom(dequoted, line, paths),
            "dequoting never adds bytes");
    Require(!line.empty() && line[0] == quote ? true : dequoted == line,
            "unquoted text stays as it is");
  }
  const std::string removed = ReplaceAllNoCase(line, "INCLUDE", "", code);
  Require((line.size() - removed.size()) % 7 == 0 && ComesFrom(removed, line, paths),
          "removing the keyword removes whole keywords");
  const std::string_view directory = DirectoryPart(line, paths, code);
  Require(line.substr(0, directory.size()) == directory, "the directory part is a prefix");
  Require(directory.empty() || directory.back() == paths.Separator ||
              (paths.DriveColon && directory.back() == ':') ||
              (paths.ForeignSeparatorInPaths && directory.back() == paths.ForeignSeparator),
          "the directory part ends at a separator");
}

// Under the double-byte code page, text made only of two-byte characters: whatever their second
// bytes, they are never a keyword, a separator, a colon or a quote.
void CheckSecondBytes(std::string_view bytes, const PathStyle& paths, const CodePage& code) {
  std::string text;
  for (const char byte : bytes) {
    text += '\x81';
    // Blanks are trimmed by their byte value whatever precedes them: keep second bytes above.
    text += IsBlank(byte) ? static_cast<char>(byte + 33) : byte;
  }
  Require(ExtractIncludeName("INCLUDE " + text, paths, code) == text,
          "second bytes are never cut, turned or unquoted");
  Require(DirectoryPart(text, paths, code).empty(), "second bytes never end a directory");
  Require(ReplaceAllNoCase(text, std::string_view(&paths.ForeignSeparator, 1),
                           std::string_view(&paths.Separator, 1), code) == text,
          "second bytes are never a foreign separator");
}

}  // namespace
}  // namespace bulkjoin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bulkjoin;
  if (size == 0) {
    return 0;
  }
  const PathStyle& paths = (data[0] & 1) != 0 ? WindowsPaths : PosixPaths;
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  const CodePage singleByte;
  static const CodePage doubleByte = testing::ShiftJis();
  fuzz::CheckSteps(line, paths, singleByte);
  fuzz::CheckSteps(line, paths, doubleByte);
  const auto isLead = [](char byte) {
    return doubleByte.IsLeadByte(static_cast<unsigned char>(byte));
  };
  if (std::none_of(line.begin(), line.end(), isLead)) {
    // Without a lead byte both code pages read the same characters.
    fuzz::Require(
        ExtractIncludeName(line, paths, singleByte) == ExtractIncludeName(line, paths, doubleByte),
        "text without lead bytes is cleaned alike under both code pages");
  }
  fuzz::CheckSecondBytes(line, paths, doubleByte);
  return 0;
}
