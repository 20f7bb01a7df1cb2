// The Windows side's names for the system: the deck's real name behind its bytes, and the
// verbatim (\\?\) form of long names. Run under Windows or Wine only.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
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

// A \\?\ name is read as the same name without the prefix: / as \, . and .. by their spelling,
// never above the root; other names are left to the system.
TEST(RealNames, VerbatimNamesLoseTheirDots) {
  const struct {
    std::wstring name;
    std::wstring normal;
  } cases[] = {
      {L"\\\\?\\C:\\m\\..\\b.bdf", L"\\\\?\\C:\\b.bdf"},
      {L"\\\\?\\C:\\m\\.\\sub/../c.bdf", L"\\\\?\\C:\\m\\c.bdf"},
      {L"\\\\?\\C:\\..\\..\\b.bdf", L"\\\\?\\C:\\b.bdf"},
      {L"\\\\?\\C:\\m\\\\b.bdf", L"\\\\?\\C:\\m\\b.bdf"},
      {L"\\\\?\\C:\\m\\.\\", L"\\\\?\\C:\\m\\"},
      {L"\\\\?\\UNC\\server\\share\\..\\b.bdf", L"\\\\?\\UNC\\server\\share\\b.bdf"},
      {L"\\\\?\\C:\\m\\b.bdf", L"\\\\?\\C:\\m\\b.bdf"},
      {L"\\\\?\\C:", L"\\\\?\\C:"},
      {L"C:\\m\\..\\b.bdf", L"C:\\m\\..\\b.bdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithoutDotsInVerbatim(c.name), c.normal);
  }
}

// The program's own words in each ANSI code page: the code page's letter where it has one, the
// plain letter where it has none, never a byte of another code page. The build runs this once
// per code page that Wine can be given.
TEST(CodePage, OwnWordsInTheAnsiCodePage) {
  const struct {
    UINT codePage;
    std::string bytes;
  } cases[] = {
      {1252,
       "cr\xE9"
       "er \xE0 acc\xE8s ??"},
      {1250,
       "cr\xE9"
       "er a acces \xB3?"},
      {1251, "creer a acces ??"},
      {1253, "creer a acces ??"},
      {932, "creer a acces ??"},
      {CP_UTF8,
       "cr\xC3\xA9"
       "er \xC3\xA0 acc\xC3\xA8s \xC5\x82\xE2\x98\x83"},
  };
  const UINT codePage = ::GetACP();
  const auto found = std::find_if(std::begin(cases), std::end(cases),
                                  [codePage](const auto& c) { return c.codePage == codePage; });
  ASSERT_NE(found, std::end(cases)) << "code page " << codePage;
  // l with stroke has no plain letter, nor U+2603, a snowman.
  EXPECT_EQ(OwnTextInAnsi(L"cr\u00E9"
                          "er \u00E0 acc\u00E8s \u0142\u2603"),
            found->bytes);
  EXPECT_TRUE(
      found->bytes.starts_with(OwnTextInAnsi(FromUtf8("cr\xC3\xA9"
                                                      "er"))));
}

// Bytes that are no text in the code page (a lead byte without its second byte, an invalid UTF-8
// sequence) name no file, with or without a deck's real name in front of them.
TEST(CodePage, BytesThatAreNoTextNameNoFile) {
  const UINT codePage = ::GetACP();
  std::string invalid;
  if (codePage == 932) {
    invalid = "x\x81\x20";
  } else if (codePage == CP_UTF8) {
    invalid = "x\xE9";
  } else {
    GTEST_SKIP() << "every byte is text in code page " << codePage;
  }
  EXPECT_FALSE(NameFromAnsi(invalid).has_value());
  EXPECT_EQ(NameFromAnsi("x.bdf"), std::optional<std::wstring>(L"x.bdf"));
  RealNames names;
  const std::wstring deck = L"D:\\m\\deck\xD800.dat";
  bool exact = true;
  const std::string bytes = ToAnsi(deck, exact);
  EXPECT_FALSE(exact);
  names.RememberDeck(bytes, deck);
  EXPECT_EQ(names.SystemName(bytes), std::optional<std::wstring>(deck));
  EXPECT_FALSE(names.SystemName(bytes + invalid).has_value());
  EXPECT_FALSE(names.SystemName("D:\\m\\" + invalid).has_value());
  Win32FileSystem files(names);
  EXPECT_FALSE(files.MayNameAFile(invalid));
  EXPECT_FALSE(files.MayNameAFile("m?.dat"));
  EXPECT_TRUE(files.MayNameAFile("\\\\?\\C:\\m.dat"));
}

}  // namespace
}  // namespace bulkjoin::win32
