// Files as whole lists of lines: reading a file into a LineList, writing a LineList out with CR LF
// after every line, and deciding whether a file is there.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "linefile/held_text.h"
#include "linefile/line_list.h"
#include "platform/platform.h"

namespace bulkjoin {

// Whether reading a file also finds the lines that may be include statements.
enum class StatementSearch { Off, On };

// What reading a file tells besides its lines.
struct ReadFacts {
  FileIdentity Identity;
  // The file held a NUL byte: its lines end there and the rest was ignored.
  bool CutAtNul = false;
  // With StatementSearch::On, the lines that begin like an include statement, found as the lines
  // were counted.
  std::vector<LineStart> Statements;
};

// Reads the file at `path` and splits it into lines. Unless it fits in what `held` keeps in memory,
// the file is not kept in memory but counted and held, in `held`, until the run releases it: its
// lines are read again when they are iterated or written. Fails with EFOpenError when the file
// cannot be opened, and with EReadError when reading it fails after it was opened.
LineList ReadLineFile(FileSystem& files, const std::string& path, ReadFacts& facts,
                      HeldInputs& held, StatementSearch search = StatementSearch::Off);

// The same for a file that is most likely there, as an include is: nullopt, and no failure, when it
// does not open as a file to read. Only a regular file opens, so that one that does is one that
// FileIsPresent finds; one that does not may be missing, a folder, locked or forbidden, which the
// caller tells apart as it does for any file, with FileIsPresent and ReadLineFile. It saves a look
// at every file that is there.
std::optional<LineList> ReadLineFileIfItOpens(FileSystem& files, const std::string& path,
                                              ReadFacts& facts, HeldInputs& held,
                                              StatementSearch search = StatementSearch::Off);

// Writes `lines` to `path`, each followed by CR LF, in place of what the file held: under a
// temporary name beside it, renamed over it once whole, so that a run that fails or is ended leaves
// the previous file as it was. Refuses an output that is one of `inputs`. `held` holds the files
// that the lines are read from again.
void WriteLineFile(FileSystem& files, const std::string& path, const LineList& lines,
                   const std::vector<FileIdentity>& inputs, HeldInputs& held);

// True when `path` names an existing file that is not a directory.
bool FileIsPresent(FileSystem& files, const std::string& path);

}  // namespace bulkjoin
