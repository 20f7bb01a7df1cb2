#include "linefile/line_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "failure/failure.h"
#include "linefile/line_split.h"
#include "linefile/output_writer.h"
#include "memory_file_system.h"

namespace bulkjoin {
namespace {

using testing::MemoryFileSystem;

std::vector<std::string> Texts(const LineList& lines) {
  std::vector<std::string> texts;
  for (const LineList::LineRef& line : lines) {
    texts.push_back(LineList::WholeText(line));
  }
  return texts;
}

// Every file that the memory file system lets stay open is held, however small.
constexpr HeldInputs::Rule HoldAnySize{0};

// Reads `bytes` as the file "in".
LineList ReadBytes(MemoryFileSystem& files, const std::string& bytes, ReadFacts& facts,
                   HeldInputs& heldInputs) {
  files.Files["in"] = bytes;
  return ReadLineFile(files, "in", facts, heldInputs);
}

LineList ReadBytes(MemoryFileSystem& files, const std::string& bytes, HeldInputs& heldInputs) {
  ReadFacts facts;
  return ReadBytes(files, bytes, facts, heldInputs);
}

struct SplitCase {
  std::string bytes;
  std::vector<std::string> lines;
  bool cutAtNul;
  std::string written;  // the bytes that writing the lines back gives
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(c.bytes));
}

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, ReadsLinesAndWritesThemBackWithCrLf) {
  const SplitCase& c = GetParam();
  MemoryFileSystem files;
  HeldInputs heldInputs(HoldAnySize);
  ReadFacts facts;
  const LineList lines = ReadBytes(files, c.bytes, facts, heldInputs);
  EXPECT_EQ(Texts(lines), c.lines);
  EXPECT_EQ(lines.Count(), static_cast<std::int64_t>(c.lines.size()));
  EXPECT_EQ(facts.CutAtNul, c.cutAtNul);

  WriteLineFile(files, "out", lines, {}, heldInputs);
  EXPECT_EQ(files.Files["out"], c.written);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    LineBreaks, SplitTest,
    ::testing::Values(SplitCase{"A\r\nB", {"A", "B"}, false, "A\r\nB\r\n"},
                      SplitCase{"A\r\nB\r\n", {"A", "B"}, false, "A\r\nB\r\n"},
                      SplitCase{"A\rB", {"A", "B"}, false, "A\r\nB\r\n"},
                      SplitCase{"A\nB", {"A", "B"}, false, "A\r\nB\r\n"},
                      SplitCase{"A\n\rB", {"A", "", "B"}, false, "A\r\n\r\nB\r\n"},
                      SplitCase{"A\r\r\nB", {"A", "", "B"}, false, "A\r\n\r\nB\r\n"},
                      SplitCase{"\r\n", {""}, false, "\r\n"},
                      SplitCase{"\n\n", {"", ""}, false, "\r\n\r\n"}, SplitCase{"", {}, false, ""},
                      SplitCase{"A\0\nB"s, {"A"}, true, "A\r\n"}, SplitCase{"\0A"s, {}, true, ""},
                      SplitCase{"\xEF\xBB\xBFGRID\t\f\x1A\r",
                                {"\xEF\xBB\xBFGRID\t\f\x1A"},
                                false,
                                "\xEF\xBB\xBFGRID\t\f\x1A\r\n"}));

// A file read whole is read to its real end, whatever size it reported when it was opened: files
// in /proc report none, and a file may grow meanwhile. Its buffer then grows as it is read.
TEST(ReadLineFile, FileThatReportsNoSizeIsReadToItsEnd) {
  std::string cards;
  for (int i = 0; i < 300; ++i) {
    cards += "GRID    " + std::to_string(i) + (i % 2 == 0 ? "\r\n" : "\n");
  }
  for (const std::string& bytes : {""s, "A"s, "A\r\nB\nC"s, cards}) {
    SCOPED_TRACE(bytes.size());
    MemoryFileSystem files;
    files.HoldFiles = true;  // the measured file stays open as it was, however the sizes go
    HeldInputs heldInputs(HoldAnySize);
    const LineList measured = ReadBytes(files, bytes, heldInputs);
    WriteLineFile(files, "measured", measured, {}, heldInputs);
    files.SizesUnknown = true;
    const LineList unmeasured = ReadBytes(files, bytes, heldInputs);
    EXPECT_EQ(Texts(unmeasured), Texts(measured));
    WriteLineFile(files, "unmeasured", unmeasured, {}, heldInputs);
    EXPECT_EQ(files.Files["unmeasured"], files.Files["measured"]);
  }
}

// Breaks are found in one pass whatever they are: a file of lone CRs must not be rescanned for
// an LF on every line.
TEST(ReadLineFile, LoneCrLinesOfALargeFile) {
  MemoryFileSystem files;
  HeldInputs heldInputs(HoldAnySize);
  std::string bytes;
  for (int i = 0; i < 200000; ++i) {
    bytes += "GRID    1       0       1.0     2.0     3.0\r";
  }
  const LineList lines = ReadBytes(files, bytes, heldInputs);
  EXPECT_EQ(lines.Count(), 200000);
  WriteLineFile(files, "out", lines, {}, heldInputs);
  EXPECT_EQ(files.Files["out"].size(), bytes.size() + 200000);
}

// Text is scanned in blocks of 64 bytes: every kind of break, at every position around the first
// block boundaries, and breaks whose two bytes straddle one, split and join as a byte loop would.
TEST(ReadLineFile, BreaksAroundBlockBoundaries) {
  const auto byteByByte = [](const std::string& bytes) {
    std::string written;
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < bytes.size(); ++lines) {
      const std::size_t end = bytes.find_first_of("\r\n", pos);
      const std::size_t stop = end == std::string::npos ? bytes.size() : end;
      written += bytes.substr(pos, stop - pos) + "\r\n";
      pos = stop;
      if (pos < bytes.size() && bytes[pos++] == '\r' && pos < bytes.size() && bytes[pos] == '\n') {
        ++pos;
      }
    }
    return std::pair{written, lines};
  };
  MemoryFileSystem files;
  HeldInputs heldInputs(HoldAnySize);
  for (const std::string breakBytes : {"\r\n", "\r", "\n", "\n\r", "\r\r\n"}) {
    for (std::size_t at = 0; at < 200; ++at) {
      for (const std::string tail : {"", "y", "\r\n", "\n", "\r"}) {
        const std::string bytes = std::string(at, 'x') + breakBytes + std::string(at % 70, 'z') +
                                  "\r\n" + std::string(130 - at % 61, 'w') + tail;
        const LineList lines = ReadBytes(files, bytes, heldInputs);
        WriteLineFile(files, "out", lines, {}, heldInputs);
        const auto [written, count] = byteByByte(bytes);
        ASSERT_EQ(files.Files["out"], written) << ::testing::PrintToString(bytes);
        ASSERT_EQ(lines.Count(), static_cast<std::int64_t>(count));
        ASSERT_EQ(static_cast<std::size_t>(lines.Count()), Texts(lines).size());
      }
    }
  }
}

// A large included file is held rather than read into memory: read in stretches of 1 MiB, then
// copied as it stands or read again with its breaks made CR LF. Breaks and NUL bytes on either side
// of the stretch boundary give the same lines as a file read whole.
TEST(ReadLineFile, HeldFilesGiveTheLinesOfFilesReadWhole) {
  const std::size_t stretch = std::size_t{1} << 20;
  const std::string card = "GRID    1       0       1.0     2.0     3.0";
  // Card lines ending in `lineEnd`, `size` bytes or a little more.
  const auto cards = [&](std::size_t size, const std::string& lineEnd) {
    std::string text;
    while (text.size() < size) {
      text += card + lineEnd;
    }
    return text;
  };
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"CR LF only", cards(3 * stretch, "\r\n")},
      {"CR LF only, no last break", cards(stretch, "\r\n") + "ENDDATA"},
      {"lone LF", cards(2 * stretch, "\n")},
      {"CR LF across the boundary", std::string(stretch - 1, 'x') + "\r\n" + cards(9, "\n")},
      {"lone CR at the boundary", std::string(stretch - 1, 'x') + "\rA\r\nB\r"},
      {"LF CR at the boundary", std::string(stretch - 1, 'x') + "\n\rB\n"},
      {"NUL after the boundary", cards(stretch + 500, "\r\n") + "AB\0CD\r\n"s + cards(9, "\n")},
      {"NUL at the start", "\0"s + cards(stretch, "\n")},
      // From two stretches on, the halves are scanned apart and their counts joined at the middle.
      {"CR LF across the middle", std::string(stretch - 1, 'x') + "\r\n" + cards(stretch, "\n")},
      {"lone CR at the middle", std::string(stretch - 1, 'x') + "\rA" + cards(stretch, "\r\n")},
      {"LF CR at the middle", std::string(stretch - 1, 'x') + "\n\r" + cards(stretch, "\n")},
      {"one line across the middle", std::string(3 * stretch, 'x')},
      {"NUL before the middle", cards(stretch - 9, "\n") + "\0"s + cards(2 * stretch, "\r\n")},
      {"NUL after the middle", cards(2 * stretch, "\r\n") + "AB\0CD\n"s + cards(9, "\n")},
      // Going through the lines reads 64 KiB at a time; a longer line is never held whole.
      {"CR LF across a 64 KiB edge",
       std::string((64 << 10) - 1, 'x') + "\r\n" + cards(stretch, "\n")},
      {"lone CR at a 64 KiB edge",
       std::string((64 << 10) - 1, 'x') + "\rA\n" + cards(stretch, "\n")},
      {"lines longer than 64 KiB", cards(stretch, "\n") + std::string(200 << 10, 'x') + "\r\n" +
                                       std::string(130 << 10, 'y') + "\n\n" + cards(9, "\r\n")},
      {"long last line without a break", cards(stretch, "\r\n") + std::string(300 << 10, 'z')},
      {"long last line ending in a lone CR",
       cards(stretch, "\n") + std::string(100 << 10, 'z') + "\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem files;
    HeldInputs heldInputs(HoldAnySize);
    files.Files["in"] = c.bytes;
    ReadFacts wholeFacts;
    const LineList whole = ReadLineFile(files, "in", wholeFacts, heldInputs);
    WriteLineFile(files, "whole", whole, {}, heldInputs);

    files.HoldFiles = true;
    ReadFacts heldFacts;
    const LineList heldAlone = ReadLineFile(files, "in", heldFacts, heldInputs);
    LineList held;
    held.AppendMade("$BJ$INCLUDE in");
    held.AppendAll(heldAlone);
    EXPECT_EQ(heldFacts.CutAtNul, wholeFacts.CutAtNul);
    EXPECT_EQ(heldFacts.Identity, wholeFacts.Identity);
    EXPECT_EQ(held.Count(), whole.Count() + 1);
    WriteLineFile(files, "held", held, {}, heldInputs);
    EXPECT_TRUE(files.Files["held"] == "$BJ$INCLUDE in\r\n" + files.Files["whole"]);

    // A held deck is iterated, and its lines are appended one by one around made lines, as the
    // merge does around include statements: the same lines, the same bytes, and lines that follow
    // each other in the file still share a piece. One line left out shows that only they do.
    EXPECT_TRUE(Texts(heldAlone) == Texts(whole));
    const auto interleave = [](const LineList& from) {
      LineList lines;
      std::size_t index = 0;
      for (const LineList::LineRef& line : from) {
        ++index;
        if (index % 20000 == 3) {
          continue;  // a line left out: the lines around it no longer follow each other
        }
        lines.AppendLine(line);
        if (index % 20000 == 1) {
          lines.AppendMade("$BJ$");
        }
      }
      return lines;
    };
    const LineList wholeLines = interleave(whole);
    const LineList heldLines = interleave(heldAlone);
    EXPECT_EQ(heldLines.Count(), wholeLines.Count());
    EXPECT_EQ(heldLines.Pieces().size(), wholeLines.Pieces().size());
    WriteLineFile(files, "whole lines", wholeLines, {}, heldInputs);
    WriteLineFile(files, "held lines", heldLines, {}, heldInputs);
    EXPECT_TRUE(files.Files["held lines"] == files.Files["whole lines"]);
  }
}

// Files are read into memory while they fit in the rule's budget, in all; the others are held open,
// up to the rule's number and while the file system can keep them open; past that, a file is closed
// once counted and opened again whenever its lines are gone through or written. Released, held
// files are closed: their lines can no longer be read, while lines read whole still can.
TEST(HeldInputs, KeepByTheRuleUntilReleased) {
  MemoryFileSystem files;
  files.HoldFiles = true;
  HeldInputs heldInputs(HeldInputs::Rule{.InMemory = 5, .MostOpen = 2});
  enum Kept { InMemory, Open, Closed };
  const struct {
    const char* path;
    std::string bytes;
    Kept kept;
  } cases[] = {
      {"small", "A\nB", InMemory},         {"over the budget", "C\nD\n", Open},
      {"small again", "E\n", InMemory},    {"open too", "F\r\nG", Open},
      {"past the most", "H\nI\n", Closed}, {"past the most too", "J\r\nK\r\n", Closed},
  };
  // A held file with no lines is in no list: it closes at once, and takes no place among the most.
  files.Files["no lines"] = "\0 and the rest"s;
  ReadFacts noLines;
  EXPECT_EQ(ReadLineFile(files, "no lines", noLines, heldInputs).Count(), 0);
  EXPECT_TRUE(heldInputs.Identities().empty());

  std::vector<FileIdentity> openIdentities;
  LineList lines;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    files.Files[c.path] = c.bytes;
    ReadFacts facts;
    const std::size_t openBefore = files.OpenInputs;
    const LineList read = ReadLineFile(files, c.path, facts, heldInputs);
    const auto* held = std::get_if<LineList::HeldRun>(&read.Pieces().at(0).Part);
    EXPECT_EQ(held != nullptr, c.kept != InMemory);
    EXPECT_EQ(files.OpenInputs - openBefore, c.kept == Open ? 1U : 0U);
    if (c.kept == Open) {
      openIdentities.push_back(facts.Identity);
    }
    lines.AppendAll(read);
  }
  EXPECT_EQ(heldInputs.Identities(), openIdentities);
  EXPECT_EQ(Texts(lines),
            (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"}));
  WriteLineFile(files, "out", lines, {}, heldInputs);
  EXPECT_EQ(files.Files["out"], "A\r\nB\r\nC\r\nD\r\nE\r\nF\r\nG\r\nH\r\nI\r\nJ\r\nK\r\n");
  EXPECT_EQ(files.OpenInputs, 2U);  // the files opened again were closed once read

  heldInputs.Release();
  EXPECT_TRUE(heldInputs.Identities().empty());
  EXPECT_EQ(files.OpenInputs, 0U);
  for (const char* path : {"over the budget", "past the most"}) {
    SCOPED_TRACE(path);
    LineList released;
    for (const LineList::Piece& piece : lines.Pieces()) {
      const auto* held = std::get_if<LineList::HeldRun>(&piece.Part);
      if (held != nullptr && held->Held->Path == path) {
        released.AppendHeld(held->Held, piece.Lines);
      }
    }
    try {
      WriteLineFile(files, "out", released, {}, heldInputs);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.what(), "Erreur de lecture du fichier "s + path);
    }
  }

  // A file system that can keep no more open has the files past the budget closed until written.
  files.HoldFiles = false;
  HeldInputs again(HeldInputs::Rule{.InMemory = 0});
  ReadFacts facts;
  const LineList read = ReadLineFile(files, "over the budget", facts, again);
  EXPECT_EQ(files.OpenInputs, 0U);
  WriteLineFile(files, "out", read, {}, again);
  EXPECT_EQ(files.Files["out"], "C\r\nD\r\n");
}

// A held file included again, unchanged, is neither counted nor kept open a second time: its lines
// come from the first count. Once it has changed, it is a file of its own.
TEST(HeldInputs, FileReadAgainUnchangedIsCountedOnce) {
  MemoryFileSystem files;
  files.HoldFiles = true;
  files.Files["in"] = "A\nB\0C"s;
  HeldInputs heldInputs(HoldAnySize);
  LineList lines;
  for (int read = 0; read < 3; ++read) {
    ReadFacts facts;
    lines.AppendAll(ReadLineFile(files, "in", facts, heldInputs));
    EXPECT_TRUE(facts.CutAtNul);
  }
  EXPECT_EQ(files.OpenInputs, 1U);
  EXPECT_EQ(lines.Count(), 6);
  files.Touched.insert("in");
  ReadFacts facts;
  const LineList changed = ReadLineFile(files, "in", facts, heldInputs);
  EXPECT_EQ(files.OpenInputs, 2U);
  EXPECT_EQ(changed.Count(), 2);
}

// A file closed once counted is opened again for the writing, and must then be the file counted,
// as it was: one replaced by another (as editors save) or changed meanwhile fails the run as
// unreadable, before its bytes reach the output.
TEST(HeldInputs, FileOpenedAgainMustBeTheOneCounted) {
  const struct {
    const char* name;
    void (*change)(MemoryFileSystem& files);
  } cases[] = {
      {"changed", [](MemoryFileSystem& files) { files.Touched.insert("in"); }},
      {"replaced",
       [](MemoryFileSystem& files) {
         files.Files["new"] = files.Files["in"];
         files.Rename("new", "in");
       }},
      {"removed", [](MemoryFileSystem& files) { files.Files.erase("in"); }},
      {"locked", [](MemoryFileSystem& files) { files.Locked.insert("in"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem files;
    HeldInputs heldInputs(HeldInputs::Rule{.InMemory = 0});
    const LineList lines = ReadBytes(files, "A\nB\n", heldInputs);
    EXPECT_EQ(files.OpenInputs, 0U);
    c.change(files);
    try {
      WriteLineFile(files, "out", lines, {}, heldInputs);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_STREQ(failure.what(), "Erreur de lecture du fichier in");
    }
    EXPECT_EQ(files.Files.count("out"), 0U);
  }
}

// A read may return fewer bytes than asked: a held file read a byte at a time, with lines longer
// than the buffer that lines are gone through with and breaks of every kind at its edges, still
// gives the lines and bytes of the file read whole.
TEST(ReadLineFile, HeldFileReadInShortReadsGivesTheSameLines) {
  const std::size_t edge = std::size_t{64} << 10;
  const std::string bytes = std::string(edge - 1, 'a') + "\r\nB\n" + std::string(edge + 7, 'c') +
                            "\r\r\n" + std::string(2 * edge, 'd') + "\rE\r\n" +
                            std::string(edge, 'f') + "\r";
  MemoryFileSystem files;
  HeldInputs heldInputs(HoldAnySize);
  files.Files["in"] = bytes;
  ReadFacts facts;
  const LineList whole = ReadLineFile(files, "in", facts, heldInputs);
  WriteLineFile(files, "whole", whole, {}, heldInputs);
  files.HoldFiles = true;
  files.MostPerRead = 1;
  const LineList held = ReadLineFile(files, "in", facts, heldInputs);
  EXPECT_EQ(held.Count(), whole.Count());
  EXPECT_TRUE(Texts(held) == Texts(whole));
  LineList lines;
  for (const LineList::LineRef& line : held) {
    lines.AppendLine(line);
  }
  WriteLineFile(files, "held", lines, {}, heldInputs);
  EXPECT_TRUE(files.Files["held"] == files.Files["whole"]);
}

// A held deck that changed between counting its lines and going through them fails as unreadable:
// seen by its size and times, or, within the clock's resolution, by the bytes going through
// memory. Its first line, of 3 MiB, is never whole in memory.
TEST(ReadLineFile, HeldFileThatChangedBeforeItsLinesAreGoneThroughFailsAsUnreadable) {
  const std::string lf = std::string(3 << 20, 'x') + "\nEND\n";
  const std::string crLf = std::string(3 << 20, 'x') + "\r\nEND\r\n";
  const auto edited = [](std::string text, std::size_t at, char byte) {
    text[at] = byte;
    return text;
  };
  const struct {
    const char* name;
    std::string before;
    std::string after;
    bool touched;  // its size or times changed too
  } cases[] = {
      {"shorter", lf, lf.substr(0, 2 << 20), false},
      {"NUL byte", lf, std::string(2 << 20, 'x') + '\0' + lf, false},
      {"a break added", lf, edited(lf, 2 << 20, '\n'), false},
      {"a lone LF among CR LF breaks", crLf, edited(crLf, 3 << 20, ' '), false},
      {"a lone CR among CR LF breaks", crLf, edited(crLf, (3 << 20) + 1, ' '), false},
      {"the same bytes, another time", crLf, crLf, true},
      {"other bytes, the same size and times", lf, edited(lf, (2 << 20) + 5, 'y'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem files;
    HeldInputs heldInputs(HoldAnySize);
    files.HoldFiles = true;
    files.Files["deck.dat"] = c.before;
    ReadFacts facts;
    const LineList deck = ReadLineFile(files, "deck.dat", facts, heldInputs);
    files.Files["deck.dat"] = c.after;
    if (c.touched) {
      files.Touched.insert("deck.dat");
    }
    try {
      Texts(deck);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Kind(), FailureKind::EReadError);
      EXPECT_STREQ(failure.what(), "Erreur de lecture du fichier deck.dat");
    }
  }
}

// The hashes of the blocks of `text`, given in pieces of `piece` bytes, as a reader gives them.
std::vector<std::uint64_t> BlockHashesOf(std::string_view text, std::size_t piece) {
  std::vector<std::uint64_t> sums(
      static_cast<std::size_t>((static_cast<std::int64_t>(text.size()) + SumBlock - 1) / SumBlock));
  BlockHashes hashes(sums.data());
  for (std::size_t at = 0; at < text.size(); at += piece) {
    hashes.Add(static_cast<std::int64_t>(at), text.substr(at, piece));
  }
  hashes.Finish();
  return sums;
}

// A deck of grid cards in 8-column fields, a block and a half long, each card with other numbers.
std::string CardDeck() {
  std::string deck;
  for (int id = 1; deck.size() < static_cast<std::size_t>(SumBlock) * 3 / 2; ++id) {
    char card[64];
    std::snprintf(card, sizeof card, "GRID    %-8d        %-8.3f%-8.3f%-8.3f\n", id, id % 97 * 1.25,
                  id % 89 * 2.5, id % 83 * 0.75);
    deck += card;
  }
  return deck;
}

// A block's hash is the same however its bytes are cut, as readers cut them.
TEST(BlockHashes, TheSameHowTheBytesAreCut) {
  const std::string deck = CardDeck();
  const std::vector<std::uint64_t> whole = BlockHashesOf(deck, deck.size());
  ASSERT_EQ(whole.size(), 2U);
  EXPECT_NE(whole[0], whole[1]);
  for (const std::size_t piece : {std::size_t{7}, std::size_t{256}, std::size_t{4099},
                                  std::size_t{64} << 10, static_cast<std::size_t>(SumBlock)}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(BlockHashesOf(deck, piece), whole);
  }
}

// Every edit that keeps a deck's size changes the hash of the block it falls in, and of no other:
// fields swapped or shifted by whole words, and digits that balance each other, which a weighted
// sum misses, included.
TEST(BlockHashes, EveryEditChangesItsBlocksHash) {
  const std::string deck = CardDeck();
  const std::vector<std::uint64_t> original = BlockHashesOf(deck, deck.size());
  const auto block = static_cast<std::size_t>(SumBlock);
  // A card of the first block that lies within one chunk of 256 bytes, where a sum weighted by
  // chunk would let its fields' swaps cancel out.
  std::size_t card = deck.find('\n', 4096) + 1;
  while (card % 256 > 256 - 49) {
    card = deck.find('\n', card) + 1;
  }
  ASSERT_EQ(deck.compare(card, 4, "GRID"), 0);
  const auto swapFields = [](std::string& text, std::size_t at, std::size_t apart) {
    std::swap_ranges(text.begin() + static_cast<std::ptrdiff_t>(at),
                     text.begin() + static_cast<std::ptrdiff_t>(at + 8),
                     text.begin() + static_cast<std::ptrdiff_t>(at + apart));
  };
  const struct {
    const char* name;
    std::function<void(std::string&)> edit;
    unsigned changed;  // the blocks whose hashes must change: bit i for block i
  } cases[] = {
      {"one byte", [&](std::string& t) { ++t[card + 8]; }, 0b01},
      {"two fields swapped 8 bytes apart", [&](std::string& t) { swapFields(t, card + 8, 8); },
       0b01},
      {"two fields swapped 24 bytes apart", [&](std::string& t) { swapFields(t, card + 24, 24); },
       0b01},
      {"fields of two cards swapped 8 * 49 bytes apart",
       [&](std::string& t) { swapFields(t, card + 24, 8 * 49); }, 0b01},
      {"one digit up and another down 8 bytes on",
       [&](std::string& t) {
         ++t[card + 24];
         --t[card + 32];
       },
       0b01},
      {"two fields moved 8 columns on",
       [&](std::string& t) {
         std::rotate(t.begin() + static_cast<std::ptrdiff_t>(card + 24),
                     t.begin() + static_cast<std::ptrdiff_t>(card + 40),
                     t.begin() + static_cast<std::ptrdiff_t>(card + 48));
       },
       0b01},
      {"a byte moved across a chunk edge",
       [&](std::string& t) {
         const std::size_t edge = (card + 255) / 256 * 256;
         std::rotate(t.begin() + static_cast<std::ptrdiff_t>(edge - 3),
                     t.begin() + static_cast<std::ptrdiff_t>(edge - 2),
                     t.begin() + static_cast<std::ptrdiff_t>(edge + 5));
       },
       0b01},
      {"two chunks swapped",
       [&](std::string& t) {
         std::swap_ranges(t.begin() + 8192, t.begin() + 8448, t.begin() + 8448);
       },
       0b01},
      {"the last byte of a block", [&](std::string& t) { t[block - 1] = 'x'; }, 0b01},
      {"the first byte of the next block", [&](std::string& t) { t[block] = 'x'; }, 0b10},
      {"the last byte of the deck", [&](std::string& t) { t.back() = '\r'; }, 0b10},
      {"a byte moved across the edge of two blocks",
       [&](std::string& t) {
         std::rotate(t.begin() + static_cast<std::ptrdiff_t>(block - 49),
                     t.begin() + static_cast<std::ptrdiff_t>(block - 48),
                     t.begin() + static_cast<std::ptrdiff_t>(block + 49));
       },
       0b11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string edited = deck;
    c.edit(edited);
    ASSERT_NE(edited, deck);
    ASSERT_EQ(edited.size(), deck.size());
    const std::vector<std::uint64_t> hashes = BlockHashesOf(edited, std::size_t{64} << 10);
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      EXPECT_EQ(hashes[i] != original[i], ((c.changed >> i) & 1U) != 0) << "block " << i;
    }
  }
}

// Sizes are 64-bit: a held deck of more than 4 GiB is counted and gone through to its end, and its
// lines beyond 4 GiB are written from where they are. Its bytes are one text read over and over.
TEST(ReadLineFile, HeldFileOver4GiB) {
  const std::string text = std::string((1 << 20) - 3, 'x') + "\nA\rINCLUDE b\r\n";
  const std::int64_t repeats = 4097;
  const auto size = static_cast<std::int64_t>(text.size());
  MemoryFileSystem files;
  HeldInputs heldInputs(HoldAnySize);
  files.HoldFiles = true;
  files.Files["deck.dat"] = text;
  files.RepeatedTo["deck.dat"] = repeats * size;
  ReadFacts facts;
  const LineList deck = ReadLineFile(files, "deck.dat", facts, heldInputs);
  EXPECT_EQ(deck.Count(), 3 * repeats);

  std::int64_t lines = 0;
  LineList last;
  for (const LineList::LineRef& line : deck) {
    ++lines;
    if (line.HeldAt >= (repeats - 1) * size) {
      last.AppendLine(line);
    }
  }
  EXPECT_EQ(lines, 3 * repeats);
  EXPECT_EQ(last.Count(), 3);
  EXPECT_EQ(last.Pieces().size(), 1U);
  WriteLineFile(files, "out", last, {}, heldInputs);
  EXPECT_TRUE(files.Files["out"] == std::string((1 << 20) - 3, 'x') + "\r\nA\r\nINCLUDE b\r\n");
}

// A held file that changed between reading and writing (another process that ignores the lock)
// fails the run as unreadable rather than give other lines than were counted.
TEST(WriteLineFile, HeldFileThatChangedFailsAsUnreadable) {
  const auto edited = [](std::string text, std::size_t at, char byte) {
    text[at] = byte;
    return text;
  };
  const std::string crLf = std::string(5 << 20, 'x') + "\r\n";  // copied from 4 MiB on
  const std::string lf = std::string(3 << 20, 'x') + "\n";
  std::string lfBroken = lf;
  lfBroken[1 << 20] = '\n';
  const struct {
    const char* name;
    std::string before;
    std::string after;
    bool touched;  // its size or times changed too
  } cases[] = {
      {"copied, shorter", crLf, crLf.substr(0, 1 << 20), false},
      {"copied, the same size, another time", crLf, crLf, true},
      {"read again, shorter", lf, lf.substr(0, 2 << 20), false},
      {"read again, NUL byte", lf, std::string(2 << 20, 'x') + '\0' + lf, false},
      {"read again, a break added", lf, lfBroken, false},
      {"read again, the same size, another time", lf, lf, true},
      {"read again, other bytes, the same size and times", lf, edited(lf, (1 << 20) + 7, 'y'),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem files;
    HeldInputs heldInputs(HoldAnySize);
    files.HoldFiles = true;
    files.Files["part.bdf"] = c.before;
    ReadFacts facts;
    const LineList lines = ReadLineFile(files, "part.bdf", facts, heldInputs);
    files.Files["part.bdf"] = c.after;
    if (c.touched) {
      files.Touched.insert("part.bdf");
    }
    try {
      WriteLineFile(files, "out", lines, {}, heldInputs);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Kind(), FailureKind::EReadError);
      EXPECT_STREQ(failure.what(), "Erreur de lecture du fichier part.bdf");
    }
  }
}

// Writing goes on in the background while later lines are prepared: the failure reported is the
// one met first in the output, here a full disk before a held file that changed.
TEST(WriteLineFile, FirstFailureInTheOutputIsReported) {
  MemoryFileSystem files;
  HeldInputs heldInputs(HoldAnySize);
  files.HoldFiles = true;
  files.Files["part.bdf"] = std::string(3 << 20, 'x') + "\n";
  ReadFacts facts;
  LineList lines = ReadBytes(files, std::string(1 << 20, 'd') + "\r\n", heldInputs);
  lines.AppendAll(ReadLineFile(files, "part.bdf", facts, heldInputs));
  files.Files["part.bdf"].clear();
  files.WriteLimit = 10;
  try {
    WriteLineFile(files, "out", lines, {}, heldInputs);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Kind(), FailureKind::EWriteError);
  }
  EXPECT_EQ(files.Files.count("out"), 0U) << "no partial output";
}

// Text goes into the output in pieces of about half a block: a CR LF pair around a cut is still one
// break, and a lone CR or LF there is still made CR LF.
TEST(WriteLineFile, BreaksAroundTheCutsBetweenCopiedPieces) {
  const std::size_t firstCut = (OutputWriter::BlockSize - CopySlack) / 2;
  for (const std::size_t before : {firstCut - 2, firstCut - 1, firstCut}) {
    for (const std::string breaks : {"\r\n", "\r", "\n"}) {
      SCOPED_TRACE(std::to_string(before) + " bytes, then " + std::to_string(breaks.size()));
      MemoryFileSystem files;
      HeldInputs heldInputs(HoldAnySize);
      const std::string x(before, 'x');
      const LineList lines = ReadBytes(files, x + breaks + "y" + breaks + "z", heldInputs);
      EXPECT_EQ(lines.Count(), 3);
      WriteLineFile(files, "out", lines, {}, heldInputs);
      EXPECT_TRUE(files.Files["out"] == x + "\r\ny\r\nz\r\n");
    }
  }
}

TEST(WriteLineFile, JoinsMadeAndReadLinesInOrder) {
  MemoryFileSystem files;
  HeldInputs heldInputs(HoldAnySize);
  const LineList read = ReadBytes(files, "X\nY\r\nZ", heldInputs);
  LineList lines;
  lines.AppendMade("A");
  lines.AppendMade("");
  lines.AppendAll(read);
  for (const LineList::LineRef& line : read) {
    lines.AppendLine(line);
  }
  EXPECT_EQ(lines.Count(), 8);
  files.Files["out"] = "old content that must go";
  WriteLineFile(files, "out", lines, {}, heldInputs);
  EXPECT_EQ(files.Files["out"], "A\r\n\r\nX\r\nY\r\nZ\r\nX\r\nY\r\nZ\r\n");
}

TEST(WriteLineFile, ConsecutiveLinesOfOneBufferShareAPiece) {
  MemoryFileSystem files;
  HeldInputs heldInputs(HoldAnySize);
  const LineList read = ReadBytes(files, "A\nB\nC\nD\n", heldInputs);
  LineList copy;
  int index = 0;
  for (const LineList::LineRef& line : read) {
    if (index++ != 2) {  // leave out C
      copy.AppendLine(line);
    }
  }
  EXPECT_EQ(copy.Pieces().size(), 2u);
  EXPECT_EQ(Texts(copy), (std::vector<std::string>{"A", "B", "D"}));
}

struct FailureCase {
  const char* name;
  void (*arrange)(MemoryFileSystem&);
  bool outputIsInput;
  FailureKind kind;
  std::string message;
  std::optional<std::string> outputAfter;  // nullopt: no output file at all
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(std::string(c.name));
}

class WriteFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WriteFailureTest, FailsWithTheUsersMessage) {
  const FailureCase& c = GetParam();
  MemoryFileSystem files;
  HeldInputs heldInputs(HoldAnySize);
  files.Files["deck.bdf"] = "previous";
  c.arrange(files);
  LineList lines;
  lines.AppendMade("GRID");
  lines.AppendMade("CQUAD4");
  try {
    const std::vector<FileIdentity> inputs{files.IdentityOf("deck.dat"),
                                           files.IdentityOf(c.outputIsInput ? "deck.bdf" : "b")};
    WriteLineFile(files, "deck.bdf", lines, inputs, heldInputs);
    FAIL() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Kind(), c.kind);
    EXPECT_EQ(failure.what(), c.message);
  }
  const auto output = files.Files.find("deck.bdf");
  EXPECT_EQ(output == files.Files.end() ? std::nullopt : std::optional(output->second),
            c.outputAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFailureTest,
    ::testing::Values(
        FailureCase{"Locked", [](MemoryFileSystem& f) { f.Locked.insert("deck.bdf"); }, false,
                    FailureKind::EFCreateError, "Impossible de créer le fichier deck.bdf",
                    "previous"},
        // An output that the run also read is refused before anything is truncated.
        FailureCase{"IsAnInput", [](MemoryFileSystem&) {}, true, FailureKind::EFCreateError,
                    "Impossible de créer le fichier deck.bdf : ce fichier est lu par la fusion",
                    "previous"},
        // The output is never partial: the previous deck stays as it was.
        FailureCase{"ShortWrite", [](MemoryFileSystem& f) { f.WriteLimit = 7; }, false,
                    FailureKind::EWriteError, "Erreur d'écriture dans le flux", "previous"},
        // Whole bytes that cannot take the output's name (another program holds it): the output
        // could not be replaced, which is no write failure.
        FailureCase{"RenameRefused", [](MemoryFileSystem& f) { f.RenameRefused = true; }, false,
                    FailureKind::EFCreateError, "Impossible de créer le fichier deck.bdf",
                    "previous"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ReadLineFile, FailuresNameThePathAsPassed) {
  const struct {
    void (*arrange)(MemoryFileSystem&);
    FailureKind kind;
    std::string message;
  } cases[] = {
      {[](MemoryFileSystem& f) { f.Locked.insert("./m/deck.dat"); }, FailureKind::EFOpenError,
       "Impossible d'ouvrir le fichier ./m/deck.dat"},
      {[](MemoryFileSystem& f) { f.Unreadable.insert("./m/deck.dat"); }, FailureKind::EReadError,
       "Erreur de lecture du fichier ./m/deck.dat"},
  };
  for (const auto& c : cases) {
    MemoryFileSystem files;
    HeldInputs heldInputs(HoldAnySize);
    files.Files["./m/deck.dat"] = "A";
    c.arrange(files);
    ReadFacts facts;
    try {
      ReadLineFile(files, "./m/deck.dat", facts, heldInputs);
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Kind(), c.kind);
      EXPECT_EQ(failure.what(), c.message);
    }
  }
}

TEST(FileIsPresent, EmptyPathIsNeverPresent) {
  MemoryFileSystem files;
  files.Files[""] = "A";
  EXPECT_FALSE(FileIsPresent(files, ""));
}

}  // namespace
}  // namespace bulkjoin
