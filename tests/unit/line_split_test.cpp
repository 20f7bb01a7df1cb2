// The line tally and the copy that makes breaks CR LF, against the plain byte-by-byte rules, on
// texts whose breaks fall on every side of the blocks that they handle at once.
#include "linefile/line_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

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

// The lines of `text` that begin with "include" in any letter case, by the plain rules: where they
// start and how many lines come before each.
std::vector<LineStart> StatementsPlainly(const std::string& text) {
  std::vector<LineStart> starts;
  std::int64_t line = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool lineStart =
        i == 0 || (text[i - 1] == '\r' && text[i] != '\n') || text[i - 1] == '\n';
    if (lineStart && i > 0) {
      ++line;
    }
    if (lineStart && text.size() - i >= 7) {
      std::string word = text.substr(i, 7);
      for (char& byte : word) {
        byte = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
      }
      if (word == "include") {
        starts.push_back({static_cast<std::int64_t>(i), line});
      }
    }
  }
  return starts;
}

// Finds every statement that the plain rules find, where they find it, whatever the stretches and
// however the text is shared between two tallies; anything more that it takes is a line start
// whose bytes begin as the keyword does, as one cut by the end of a stretch may.
TEST(LineTally, FindsTheLinesThatMayBeStatements) {
  std::mt19937 random(20261218);
  const std::size_t sizes[] = {0, 7, 15, 16, 17, 33, 64, 100, 1000, 4097, 12345};
  for (const std::size_t size : sizes) {
    for (int round = 0; round < 40; ++round) {
      // Statements after every kind of break, look-alikes, and the letters of the keyword apart.
      const std::string text = RandomText(random, size, [round](auto pick) {
        return pick < 40   ? "GRID    1"
               : pick < 55 ? (round % 3 == 0   ? "\r"
                              : round % 3 == 1 ? "\n"
                                               : "\r\n")
               : pick < 60 ? "\r\n"
               : pick < 66 ? "INCLUDE 'x.bdf'"
               : pick < 70 ? "include"
               : pick < 74 ? "InClUdE"
               : pick < 78 ? "INCLUD"
               : pick < 82 ? " INCLUDE"
               : pick < 86 ? "i"
               : pick < 90 ? "I"
                           : "$INCLUDE";
      });
      SCOPED_TRACE("size " + std::to_string(size) + ", round " + std::to_string(round));
      const std::vector<LineStart> expected = StatementsPlainly(text);
      // `cuts`: where stretches ended, before which a line may have been taken on its first bytes.
      const auto check = [&](const LineTally& tally, const std::vector<std::size_t>& cuts) {
        EXPECT_EQ(tally.Lines(), CountPlainly(text).Lines);
        for (const LineStart& start : expected) {
          EXPECT_NE(std::find(tally.Statements().begin(), tally.Statements().end(), start),
                    tally.Statements().end())
              << "at " << start.Offset;
        }
        const std::vector<LineStart> all = [&] {
          std::vector<LineStart> starts;
          for (std::size_t at = 0; at < text.size(); ++at) {
            const bool lineStart =
                at == 0 || (text[at - 1] == '\r' && text[at] != '\n') || text[at - 1] == '\n';
            if (lineStart) {
              starts.push_back({static_cast<std::int64_t>(at), 0});
            }
          }
          return starts;
        }();
        for (const LineStart& found : tally.Statements()) {
          const auto at = static_cast<std::size_t>(found.Offset);
          ASSERT_LT(at, text.size());
          EXPECT_TRUE((text[at] | 0x20) == 'i') << "at " << at;
          EXPECT_NE(
              std::find_if(all.begin(), all.end(),
                           [&](const LineStart& start) { return start.Offset == found.Offset; }),
              all.end())
              << "at " << at;
          EXPECT_EQ(found.Line, CountPlainly(text.substr(0, at)).Lines) << "at " << at;
          const bool statement =
              std::find(expected.begin(), expected.end(), found) != expected.end();
          const bool cut = std::any_of(cuts.begin(), cuts.end(),
                                       [at](std::size_t end) { return at < end && end < at + 7; });
          EXPECT_TRUE(statement || cut) << "at " << at;
        }
        for (std::size_t i = 1; i < tally.Statements().size(); ++i) {
          EXPECT_LT(tally.Statements()[i - 1].Offset, tally.Statements()[i].Offset);
        }
      };

      LineTally whole(true);
      whole.Add(text);
      check(whole, {text.size()});

      LineTally stretches(true);
      std::vector<std::size_t> cuts;
      for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = std::min<std::size_t>(text.size() - pos, random() % 100);
        stretches.Add(std::string_view(text).substr(pos, length));
        pos += length;
        cuts.push_back(pos);
      }
      check(stretches, cuts);

      // Two halves counted apart, as a held file's are, then joined.
      const std::size_t middle = text.empty() ? 0 : random() % text.size();
      LineTally first(true);
      LineTally second(true);
      first.Add(std::string_view(text).substr(0, middle));
      second.Add(std::string_view(text).substr(middle));
      first.Append(second);
      check(first, {middle, text.size()});
    }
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
