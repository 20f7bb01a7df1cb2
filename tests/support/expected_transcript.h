// The program's transcript as a test expects it, spelled by its parts in the order the run writes
// them. Each line ends with CR LF, as the program writes every transcript line; a failure report is
// appended as it stands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace bulkjoin::testing {

class ExpectedTranscript {
 public:
  // Every transcript starts with the banner and its blank line.
  ExpectedTranscript() {
    Line("Bulkjoin NASTRAN");
    Line("Merges the INCLUDE files of a NASTRAN deck - by the Bulkjoin developers");
    Line("");
  }

  // A run without an argument, before its chooser opens.
  ExpectedTranscript& Choosing() { return Line("Select NASTRAN the file to read"); }
  ExpectedTranscript& Reading(const std::string& deck) {
    return Line("Reading the file :").Line(deck);
  }
  // The deck's count, and the blank line that ends the reading.
  ExpectedTranscript& LinesRead(std::int64_t count) {
    return Line("- " + std::to_string(count) + " lines readed -").Line("");
  }
  // The same for a deck cut at its first NUL byte.
  ExpectedTranscript& LinesReadCutAtNul(std::int64_t count, const std::string& deck) {
    return Line("- " + std::to_string(count) + " lines readed -").NulCut(deck).Line("");
  }
  // The echo of one include statement, with the name as cleaned.
  ExpectedTranscript& Include(const std::string& name) { return Line("INCLUDE " + name); }
  // The warning for a file cut at its first NUL byte.
  ExpectedTranscript& NulCut(const std::string& path) {
    return Line("Warning : NUL byte in the file " + path + ", the rest of it is ignored");
  }
  ExpectedTranscript& Writing(const std::string& output) {
    return Line("").Line("Writing the file :").Line(output);
  }
  ExpectedTranscript& LinesWritten(std::int64_t count) {
    return Line("- " + std::to_string(count) + " lines writed -");
  }
  // The final status, after its blank line.
  ExpectedTranscript& WellDone() { return Line("").Line("! Well done ^^"); }
  ExpectedTranscript& SomeError() { return Line("").Line("! Some error occurs :-("); }
  // A failure report, whose first line ends with LF alone.
  ExpectedTranscript& Report(const std::string& report) {
    text_ += report;
    return *this;
  }

  ExpectedTranscript& Line(const std::string& line) {
    text_ += line;
    text_ += "\r\n";
    return *this;
  }
  ExpectedTranscript& Lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      Line(line);
    }
    return *this;
  }

  const std::string& Text() const { return text_; }
  // Converts where a string is expected, as in EXPECT_EQ(stdout, ExpectedTranscript()...).
  operator std::string() const { return text_; }

 private:
  std::string text_;
};

// Compared with and appended to the bytes a run wrote, as a string.
inline bool operator==(const std::string& written, const ExpectedTranscript& expected) {
  return written == expected.Text();
}
inline std::string operator+(const ExpectedTranscript& expected, const std::string& more) {
  return expected.Text() + more;
}
// Transcripts one after the other, as several decks sent at once write them.
inline std::string operator+(const std::string& before, const ExpectedTranscript& expected) {
  return before + expected.Text();
}
// A failed comparison shows the text.
inline void PrintTo(const ExpectedTranscript& expected, std::ostream* os) {
  *os << ::testing::PrintToString(expected.Text());
}

// A whole run of one deck without a failure: its reading, its include echoes and warnings, its
// writing and its final status.
inline std::string MergedRun(const std::string& deck, std::int64_t linesRead,
                             const std::vector<std::string>& said, std::int64_t linesWritten,
                             bool errorSeen) {
  ExpectedTranscript transcript;
  transcript.Reading(deck)
      .LinesRead(linesRead)
      .Lines(said)
      .Writing(deck + ".bdf")
      .LinesWritten(linesWritten);
  return errorSeen ? transcript.SomeError() : transcript.WellDone();
}

// A run without an argument that chose the one-line deck at `path` and merged it.
inline std::string ChosenAndMerged(const std::string& path) {
  return ExpectedTranscript()
      .Choosing()
      .Reading(path)
      .LinesRead(1)
      .Writing(path + ".bdf")
      .LinesWritten(1)
      .WellDone();
}

}  // namespace bulkjoin::testing
