// The Windows side's names for the system: the deck's real name behind its bytes, and the
// verbatim (\\?\) form of long names. Run under Windows or Wine only.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/win32_parts.h"

namespace bulkjoin::win32 {
namespace {

// A deck whose name its bytes cannot spell is reached by them, and so are the paths built on them;
// a look-alike never is, nor a name that the run did not build on the deck.
TEST(RealNames, PathsBuiltOnTheDeckLeadToItsRealName) {
  bool exact = true;
  const std::wstring deck = L"D:\\\u0394\\m\u0142.dat";
  const std::string bytes = ToAnsi(deck, exact);
  ASSERT_FALSE(exact);
  ASSERT_EQ(bytes, "D:\\?\\m?.dat");
  RealNames names;
  names.RememberDeck(bytes, deck);
  const struct {
    std::string path;
    std::wstring name;
  } cases[] = {
      {"D:\\?\\m?.dat", deck},
      {"D:\\?\\m?.dat.bdf", deck + L".bdf"},
      {"D:\\?\\b.bdf", L"D:\\\u0394\\b.bdf"},
      {"D:\\?\\sub\\b.bdf", L"D:\\\u0394\\sub\\b.bdf"},
      // Not built on the deck: taken as written, and no file holds a '?'.
      {"D:\\ml.dat", L"D:\\ml.dat"},
      {"E:\\?\\b.bdf", L"E:\\?\\b.bdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names.SystemName(c.path), c.name) << c.path;
  }
}

// Names of MAX_PATH characters or more are handed over in their \\?\ form, made from the full
// name; shorter ones, and those already in that form, as they are.
TEST(RealNames, LongNamesTakeTheVerbatimForm) {
  const std::string deep = std::string(150, 'd') + "\\" + std::string(150, 'e') + "\\deck.dat";
  const RealNames names;
  const struct {
    std::string path;
    std::wstring name;
  } cases[] = {
      {"C:\\m\\deck.dat", L"C:\\m\\deck.dat"},
      {"C:\\m\\" + deep, L"\\\\?\\C:\\m\\" + FromAnsi(deep)},
      {"C:/m/./x/../" + deep, L"\\\\?\\C:\\m\\" + FromAnsi(deep)},
      {"\\\\server\\share\\" + deep, L"\\\\?\\UNC\\server\\share\\" + FromAnsi(deep)},
      {"\\\\?\\C:\\m\\" + deep, L"\\\\?\\C:\\m\\" + FromAnsi(deep)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names.SystemName(c.path), c.name) << c.path;
  }
  EXPECT_FALSE(HoldsPattern(L"\\\\?\\C:\\m\\deck.dat"));
  EXPECT_TRUE(HoldsPattern(L"\\\\?\\C:\\m\\?.dat"));
  EXPECT_TRUE(HoldsPattern(L"C:\\m\\*.dat"));
}

}  // namespace
}  // namespace bulkjoin::win32
