#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bulkjoin {
namespace {

// Each byte as the character of the same code: the UTF-16 text of an ASCII or Latin-1 one.
std::wstring Widened(const std::string& bytes) {
  std::wstring wide;
  for (const char byte : bytes) {
    wide += static_cast<wchar_t>(static_cast<unsigned char>(byte));
  }
  return wide;
}

TEST(SplitCommandLine, FollowsTheWindowsRules) {
  using namespace std::string_literals;
  const struct {
    std::string commandLine;
    std::vector<std::string> arguments;
  } cases[] = {
      {"bulkjoin.exe", {}},
      {"", {}},
      {"bulkjoin.exe deck.dat", {"deck.dat"}},
      {"\"C:\\Program Files\\bulkjoin.exe\" deck.dat", {"deck.dat"}},
      {"bulkjoin.exe \"C:\\my decks\\model.dat\" extra", {"C:\\my decks\\model.dat", "extra"}},
      {"bulkjoin.exe C:\\my decks\\model.dat", {"C:\\my", "decks\\model.dat"}},
      // Quoted and unquoted pieces that touch form one argument.
      {"bulkjoin.exe C:\\\"my decks\"\\model.dat", {"C:\\my decks\\model.dat"}},
      {"bulkjoin.exe a\"b\"c\"d e\"", {"abcd e"}},
      // An unclosed quote runs to the end, blanks included.
      {"bulkjoin.exe \"my deck.dat  ", {"my deck.dat  "}},
      // "" alone is no argument, wherever it stands; inside an argument it is an empty piece.
      {"bulkjoin.exe \"\" deck.dat", {"deck.dat"}},
      {"bulkjoin.exe \"\"\"\" \"\"  deck.dat", {"deck.dat"}},
      {"bulkjoin.exe de\"\"ck.dat", {"deck.dat"}},
      {"bulkjoin.exe \"\"\" x\"", {" x"}},
      {"bulkjoin.exe \"", {}},
      // No escape character: a backslash is a byte like any other, and so is a trailing one.
      {"bulkjoin.exe \"C:\\decks\\\" x", {"C:\\decks\\", "x"}},
      // Bytes 1 to 32 all separate; 127 and bytes above do not.
      {"bulkjoin.exe\ta\x01"
       "b\x1F"
       "c\r\nd\x7F"
       "e\xA0",
       {"a", "b", "c",
        "d\x7F"
        "e\xA0"}},
      // The program's own name follows the same rules.
      {"\"my tools\\bulkjoin\".exe deck.dat", {"deck.dat"}},
      // The system's text ends at its first NUL.
      {"bulkjoin.exe a\0b"s, {"a"}},
      // A launcher that passes only the arguments: a leading separator ends an empty program name.
      {" Z:\\m\\deck.dat", {"Z:\\m\\deck.dat"}},
      {"\tdeck.dat extra", {"deck.dat", "extra"}},
      {" \"my deck.dat\"", {"my deck.dat"}},
      {" ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.commandLine), c.arguments)
        << ::testing::PrintToString(c.commandLine);
    // The system's UTF-16 text is split by the same rules.
    std::vector<std::wstring> wide;
    for (const std::string& argument : c.arguments) {
      wide.push_back(Widened(argument));
    }
    EXPECT_EQ(SplitCommandLine(Widened(c.commandLine)), wide)
        << ::testing::PrintToString(c.commandLine);
  }
}

}  // namespace
}  // namespace bulkjoin
