// The line tally and the copy that makes breaks CR LF, against the plain byte-by-byte rules, on
// texts whose breaks fall on every side of the blocks that they handle at once.
#include "linefile/line_split.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace bulkjoin {
namespace {

// A CR that no LF follows, or an LF that no CR comes before.
bool IsLoneBreak(const std::string& text, std::size_t i) {
  return (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) ||
         (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'));
}

// `size` bytes of random pieces, each given by `piece` from a pick of 0 to 99.
template <typename Piece>
std::string RandomText(std::mt19937& random, std::size_t size, Piece piece) {
  std::string text;
  while (text.size() < size) {
    text += piece(random() % 100);
  }
  text.resize(size);
  return text;
}

struct PlainTally {
  std::int64_t Lines = 0;
  bool CrLfOnly = true;
};

PlainTally CountPlainly(const std::string& text) {
  PlainTally tally;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool pairLf = text[i] == '\n' && i > 0 && text[i - 1] == '\r';
    if ((text[i] == '\r' || text[i] == '\n') && !pairLf) {
      ++tally.Lines;
    }
    if (IsLoneBreak(text, i)) {
      tally.CrLfOnly = false;
    }
  }
  if (!text.empty() && text.back() != '\r' && text.back() != '\n') {
    ++tally.Lines;
  }
  return tally;
}

TEST(LineTally, CountsAsTheByteRulesSay) {
  std::mt19937 random(20261216);
  // Around one block, around the most blocks counted before the sums are taken, and longer.
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 31, 32, 33, 4079, 4080, 4081, 4096, 4097, 12345};
  for (const std::size_t size : sizes) {
    for (int round = 0; round < 20; ++round) {
      // Mostly CR LF pairs, sometimes a lone break, so that both answers of CrLfOnly occur.
      const std::string text = RandomText(random, size, [round](auto pick) {
        return pick < 60 ? "A" : pick < 97 || round % 2 == 0 ? "\r\n" : pick < 99 ? "\r" : "\n";
      });
      const PlainTally expected = CountPlainly(text);
      SCOPED_TRACE("size " + std::to_string(size) + ", round " + std::to_string(round));

      LineTally whole;
      whole.Add(text);
      EXPECT_EQ(whole.Lines(), expected.Lines);
      EXPECT_EQ(whole.CrLfOnly(), expected.CrLfOnly);

      // The same text in stretches of random sizes, some cutting a CR LF pair.
      LineTally stretches;
      for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = std::min<std::size_t>(text.size() - pos, random() % 100);
        stretches.Add(std::string_view(text).substr(pos, length));
        pos += length;
      }
      EXPECT_EQ(stretches.Lines(), expected.Lines);
      EXPECT_EQ(stretches.CrLfOnly(), expected.CrLfOnly);
    }
  }
}

// Texts of nothing but breaks, long enough for every counting lane to fill up.
TEST(LineTally, CountsTextsOfOnlyBreaks) {
  for (const std::string unit : {"\r", "\n", "\r\n"}) {
    std::string text;
    for (int i = 0; i < 10000; ++i) {
      text += unit;
    }
    SCOPED_TRACE(unit == "\r" ? "CR" : unit == "\n" ? "LF" : "CR LF");
    LineTally tally;
    tally.Add(text);
    EXPECT_EQ(tally.Lines(), 10000);
    EXPECT_EQ(tally.CrLfOnly(), unit == "\r\n");
  }
}

std::string WithCrLfPlainly(const std::string& text) {
  std::string copy;
  for (std::size_t i = 0; i < text.size(); ++i) {
    copy += IsLoneBreak(text, i) ? std::string("\r\n") : std::string(1, text[i]);
  }
  return copy;
}

// Breaks of every kind on every side of the 64-byte blocks, texts made only of lone breaks (which
// double in size), and the bytes just past the copy left as they were; the breaks counted on the
// way.
TEST(CopyWithCrLf, MakesEveryLoneBreakCrLf) {
  std::mt19937 random(20261217);
  const std::size_t sizes[] = {0, 1, 2, 63, 64, 65, 127, 128, 129, 191, 192, 193, 1000, 4099};
  for (const std::size_t size : sizes) {
    for (int round = 0; round < 30; ++round) {
      const std::string text = RandomText(random, size, [round](auto pick) {
        return round % 3 == 0 ? (pick < 50 ? "\r" : "\n")
               : pick < 70    ? "A"
               : pick < 85    ? "\r\n"
               : pick < 93    ? "\r"
                              : "\n";
      });
      SCOPED_TRACE("size " + std::to_string(size) + ", round " + std::to_string(round));
      const std::string expected = WithCrLfPlainly(text);
      std::string out(2 * size + CopySlack + 16, '#');
      BreakCount count;
      const std::size_t written = CopyWithCrLf(text, out.data(), count);
      ASSERT_EQ(std::string_view(out).substr(0, written), expected);
      EXPECT_EQ(out.substr(2 * size + CopySlack), std::string(16, '#'));
      // Its count of breaks, as the plain rules give them.
      const PlainTally plain = CountPlainly(text);
      const bool lastLineOpen = !text.empty() && text.back() != '\r' && text.back() != '\n';
      EXPECT_EQ(count.Breaks + (lastLineOpen ? 1 : 0), plain.Lines);
      EXPECT_EQ(count.LoneBreakSeen, !plain.CrLfOnly);
    }
  }
}

}  // namespace
}  // namespace bulkjoin
