// The real program against hostile files and faults of the file system: names that are no regular
// file, files that change at the moment they are opened, names and lines far beyond the usual, and
// decks of random bytes. Each case checks the transcript, the exit status and the output, and that
// every other file is as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "plain_lines.h"
#include "run_program.h"

namespace bulkjoin::e2e {
namespace {

namespace fs = std::filesystem;
using testing::PlainJoin;
using testing::PlainSplit;

// The transcript of a run that read `read` lines of deck.dat, said `said` while expanding it, and
// wrote `written` lines.
std::string MergedTranscript(std::int64_t read, const std::vector<std::string>& said,
                             std::int64_t written, bool error) {
  return testing::MergedRun("deck.dat", read, said, written, error);
}

std::string Report(const std::string& kind, const std::string& message) {
  return ReportHead(kind) + message + "\r\n";
}

// Compares texts that may be hundreds of megabytes long without printing them whole.
void ExpectBytes(const std::string& actual, const std::string& expected, const char* what) {
  if (actual == expected) {
    return;
  }
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
    ++at;
  }
  ADD_FAILURE() << what << ": " << actual.size() << " bytes instead of " << expected.size()
                << ", first difference at byte " << at << ":\n  got      "
                << ::testing::PrintToString(actual.substr(at, 60)) << "\n  expected "
                << ::testing::PrintToString(expected.substr(at, 60));
}

// The files of one case's folder.
class Folder {
 public:
  explicit Folder(fs::path dir) : dir_(std::move(dir)) {}
  const fs::path& Path() const { return dir_; }

  void Write(const std::string& name, const std::string& bytes) const {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  // Compares a file's bytes with `expected` without holding them all.
  void ExpectFile(const std::string& name, const std::string& expected) const {
    std::size_t at = 0;
    bool same = true;
    ForEachChunk(name, [&](std::string_view bytes) {
      if (same && expected.compare(at, bytes.size(), bytes) != 0) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          if (at + i >= expected.size() || bytes[i] != expected[at + i]) {
            ADD_FAILURE() << name << " differs from byte " << at + i << ": "
                          << ::testing::PrintToString(std::string(bytes.substr(i, 60)));
            break;
          }
        }
        same = false;
      }
      at += bytes.size();
    });
    EXPECT_EQ(at, expected.size()) << name << " size";
  }
  void Fifo(const std::string& name) const { ASSERT_EQ(::mkfifo((dir_ / name).c_str(), 0644), 0); }
  void Link(const std::string& name, const std::string& target) const {
    fs::create_symlink(target, dir_ / name);
  }
  void Remove(const std::string& name) const { fs::remove(dir_ / name); }
  // Writes `bytes` over the file's own, from `offset` on (from the end when negative), as an
  // editor that saves in place does: the same file, no lock asked for.
  void Overwrite(const std::string& name, long offset, const std::string& bytes) const {
    std::fstream file(dir_ / name, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset, offset < 0 ? std::ios::end : std::ios::beg);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::uintmax_t Size(const std::string& name) const { return fs::file_size(dir_ / name); }
  void Directory(const std::string& name) const { fs::create_directories(dir_ / name); }

  // Feeds the file's bytes to `take` a megabyte at a time: files here may be hundreds of them.
  void ForEachChunk(const std::string& name,
                    const std::function<void(std::string_view)>& take) const {
    std::ifstream file(dir_ / name, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    while (file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) ||
           file.gcount() > 0) {
      take(std::string_view(chunk.data(), static_cast<std::size_t>(file.gcount())));
    }
  }

  // The size and an FNV-1a hash of a file's bytes.
  std::string Fingerprint(const std::string& name) const {
    std::uint64_t hash = 14695981039346656037u;
    std::uint64_t size = 0;
    ForEachChunk(name, [&](std::string_view bytes) {
      for (const char byte : bytes) {
        hash = (hash ^ static_cast<unsigned char>(byte)) * 1099511628211u;
      }
      size += bytes.size();
    });
    return std::to_string(size) + " bytes, hash " + std::to_string(hash);
  }

  // What each entry is, and for a file a fingerprint of its bytes.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_)) {
      const std::string name = entry.path().lexically_relative(dir_).string();
      if (entry.is_symlink()) {
        entries[name] = "link to " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_regular_file()) {
        entries[name] = Fingerprint(name);
      } else {
        entries[name] = entry.is_directory() ? "directory" : "other";
      }
    }
    return entries;
  }

 private:
  fs::path dir_;
};

struct Expected {
  std::string Stdout;  // a failure report's code offset masked
  int ExitStatus = 0;
  // The output's bytes; without them the output must be as it was before the run, or absent.
  std::optional<std::string> Output;
};

struct HostileCase {
  std::string name;
  std::function<void(const Folder&)> arrange;
  std::function<Expected()> expected;
  std::string deck = "deck.dat";
  // The program is held when it asks to open this path, while `atOpen` changes the folder (the
  // path itself, or `editedFile`).
  std::optional<std::string> heldAtOpen;
  std::function<void(const Folder&)> atOpen;
  std::optional<long> fileSizeLimit;
  bool nonBlocking = false;
  // The run's peak memory stays within 1.1 times its input plus 32 MiB.
  bool memoryBound = false;
  std::optional<std::string> editedFile;
  // The run ends within a minute: far more than it takes, far less than time that grows with the
  // square of its input would.
  bool timeBound = false;
  std::optional<std::pair<long, long>> descriptorLimit;
  // The run's peak memory stays within 64 MiB, whatever its input.
  bool memoryWithinBudget = false;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

// Fixed pseudo-random bytes: the generator's output is the same with every standard library.
std::string RandomBytes(std::size_t size, unsigned seed, bool allowNul) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(allowNul ? random() % 256u : random() % 255u + 1u);
  }
  return bytes;
}

// The expectation for a deck without include statements: its lines, written back with CR LF.
Expected CopiedDeck(const std::string& deck) {
  const std::vector<std::string> lines = PlainSplit(deck);
  for (std::string line : lines) {
    line.resize(std::min<std::size_t>(line.size(), 7));
    for (char& byte : line) {
      byte = (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte + 32) : byte;
    }
    if (line == "include") {
      throw std::logic_error("a line of the deck is an include statement");
    }
  }
  const auto count = static_cast<std::int64_t>(lines.size());
  const bool nul = deck.find('\0') != std::string::npos;
  ExpectedTranscript transcript;
  transcript.Reading("deck.dat");
  if (nul) {
    transcript.LinesReadCutAtNul(count, "deck.dat");
  } else {
    transcript.LinesRead(count);
  }
  transcript.Writing("deck.dat.bdf").LinesWritten(count);
  if (nul) {
    transcript.SomeError();
  } else {
    transcript.WellDone();
  }
  return {transcript, 0, PlainJoin(lines)};
}

const std::string& RandomDeck(bool allowNul) {
  static const std::string withNul = RandomBytes(1 << 20, 1, true);
  static const std::string withoutNul = RandomBytes(1 << 20, 2, false);
  return allowNul ? withNul : withoutNul;
}

// The sizes that show the run's time and memory bounded are the release build's. The sanitizers
// look at how memory is used, which a larger input shows no better, and make every byte cost
// several times as much: there, the same cases run on a fraction of the input.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t HugeLineSize = std::size_t{24} << 20;
constexpr int ManyIncludes = 20000;
#else
constexpr std::size_t HugeLineSize = std::size_t{200} << 20;
constexpr int ManyIncludes = 100000;
#endif

// One line of hundreds of megabytes, without a line break.
const std::string& HugeLine() {
  static const std::string line = [] {
    const std::string grid = "GRID    1       0       0.      0.      0.      ";
    std::string bytes;
    bytes.reserve(HugeLineSize);
    while (bytes.size() + grid.size() <= HugeLineSize) {
      bytes += grid;
    }
    bytes.resize(HugeLineSize, '+');
    return bytes;
  }();
  return line;
}

const std::string SmallFile = "GRID 1\nGRID 2\nGRID 3";

std::string Repeated(const std::string& text, int times) {
  std::string bytes;
  bytes.reserve(text.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) {
    bytes += text;
  }
  return bytes;
}

// Lines of a mesh, with LF breaks that the output turns into CR LF.
const std::string& FourMegabytes() {
  static const std::string bytes = [] {
    std::string text;
    for (int i = 0; text.size() < (4u << 20); ++i) {
      text += "GRID    " + std::to_string(i) + "       0       1.      2.      3.\n";
    }
    return text;
  }();
  return bytes;
}

const std::string OpenFailed = "EFOpenError";
const std::string CreateFailed = "EFCreateError";

// Reports that a file that was there when its presence was checked could not be opened.
Expected OpenFailure(const ExpectedTranscript& before, const std::string& path) {
  return {before + Report(OpenFailed, "Impossible d'ouvrir le fichier " + path + "."), 1,
          std::nullopt};
}

// Few descriptors: an included file is closed once counted, and opened again for the writing.
constexpr std::pair<long, long> FewDescriptors{10, 10};

// A file held by the run and rewritten in place, without its lock, once it has been counted and
// before the output is written: another process ignoring an advisory lock, or, for a file that the
// run closed meanwhile, any process. The run fails as unreadable rather than write other lines than
// it counted, and leaves no output.
std::vector<HostileCase> EditedInPlaceCases() {
  const auto cards = [](const std::string& lineEnd, std::size_t size) {
    std::string text;
    while (text.size() < size) {
      text += "CQUAD4  1       1       2       3       4       5" + lineEnd;
    }
    return text;
  };
  constexpr std::size_t Large = std::size_t{5} << 20;  // copied file to file from 4 MiB on
  // Under 1 MiB, after a file that takes most of what the run keeps in memory.
  constexpr std::size_t Small = std::size_t{600} << 10;
  const struct {
    std::string name;
    std::string file;  // the deck or its included file
    std::string lineEnd;
    std::size_t size = Large;
    bool reopened = false;  // closed once counted, for want of descriptors
  } targets[] = {
      {"CopiedInclude", "part.bdf", "\r\n"},   // copied file to file
      {"ConvertedInclude", "part.bdf", "\n"},  // read again, breaks made CR LF
      {"CopiedDeck", "deck.dat", "\r\n"},
      {"ConvertedDeck", "deck.dat", "\n"},
      {"SmallIncludeWithCrLf", "part.bdf", "\r\n", Small},
      {"SmallIncludeWithLf", "part.bdf", "\n", Small},
      {"ReopenedInclude", "part.bdf", "\r\n", Small, true},
      {"ReopenedDeck", "deck.dat", "\n", Large, true},
  };
  const struct {
    std::string name;
    std::function<void(const Folder&, const std::string& file, const std::string& lineEnd)> edit;
    bool crLfOnly = false;
    bool reopenedOnly = false;  // a file held open keeps its bytes when its name goes elsewhere
  } edits[] = {
      {"BreaksAdded", [](const Folder& f, const std::string& file,
                         const std::string&) { f.Overwrite(file, 5000, "\n\n\n\n"); }},
      {"LoneLfAmongCrLf",
       [](const Folder& f, const std::string& file, const std::string&) {
         f.Overwrite(file, 49, " ");  // the first line's CR
       },
       true},
      {"NulByte", [](const Folder& f, const std::string& file,
                     const std::string&) { f.Overwrite(file, 7000, std::string(1, '\0')); }},
      {"LastBreakOverwritten",
       [](const Folder& f, const std::string& file, const std::string& lineEnd) {
         f.Overwrite(file, -static_cast<long>(lineEnd.size()), std::string(lineEnd.size(), 'Z'));
       }},
      {"Grown",
       [](const Folder& f, const std::string& file, const std::string&) {
         f.Overwrite(file, 0, "");
         std::ofstream(f.Path() / file, std::ios::binary | std::ios::app) << "GRID 9\n";
       }},
      {"ReplacedByRename",
       [](const Folder& f, const std::string& file, const std::string&) {
         fs::copy_file(f.Path() / file, f.Path() / "saved.tmp");
         fs::rename(f.Path() / "saved.tmp", f.Path() / file);
       },
       false, true},
  };
  std::vector<HostileCase> cases;
  for (const auto& target : targets) {
    for (const auto& edit : edits) {
      if ((edit.crLfOnly && target.lineEnd != "\r\n") || (edit.reopenedOnly && !target.reopened)) {
        continue;
      }
      const bool deckEdited = target.file == "deck.dat";
      const bool small = target.size < Large;
      // Made when the case runs, not when it is listed: every test process lists every case, and
      // megabytes for each of them made each start of the suite cost seconds under the sanitizers.
      const auto deck = [=, end = target.lineEnd, size = target.size] {
        return deckEdited ? cards(end, size) + "INCLUDE part.bdf" + end + "END" + end
                          : "BEGIN BULK" + end + (small ? "INCLUDE filler.bdf" + end : "") +
                                "INCLUDE part.bdf" + end + "ENDDATA" + end;
      };
      const auto part = [=, end = target.lineEnd, size = target.size] {
        return deckEdited ? std::string("P\n") : cards(end, size);
      };
      HostileCase c;
      c.name = "EditedInPlace" + target.name + edit.name;
      c.arrange = [=](const Folder& f) {
        f.Write("deck.dat", deck());
        f.Write("part.bdf", part());
        if (small) {
          f.Write("filler.bdf", cards("\n", Small));
        }
      };
      c.expected = [=] {
        ExpectedTranscript transcript;
        transcript.Reading("deck.dat")
            .LinesRead(static_cast<std::int64_t>(PlainSplit(deck()).size()));
        if (small) {
          transcript.Include("filler.bdf");
        }
        return Expected{
            transcript.Include("part.bdf").Writing("deck.dat.bdf") +
                Report("EReadError", "Erreur de lecture du fichier " + target.file + "."),
            1, std::nullopt};
      };
      if (target.reopened) {
        c.descriptorLimit = FewDescriptors;
      }
      c.heldAtOpen = "deck.dat.bdf";
      const auto change = edit.edit;
      c.atOpen = [=](const Folder& f) {
        // A file system whose clock is coarser than this run may give the edit the time of the
        // count: it is made again until the change time moves on, as a later edit would.
        const auto changeTime = [&] {
          struct stat info {};
          ::stat((f.Path() / target.file).c_str(), &info);
          return std::pair{info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
        };
        const auto counted = changeTime();
        change(f, target.file, target.lineEnd);
        for (int tries = 0; tries < 300 && changeTime() == counted; ++tries) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          change(f, target.file, target.lineEnd);
        }
      };
      c.editedFile = target.file;
      cases.push_back(c);
    }
  }
  return cases;
}

std::vector<HostileCase> Cases() {
  const std::string longFound = Repeated("./", 2000) + "part.bdf";
  const std::string longComponent(3000, 'n');
  const std::string longPath = Repeated("d/", 3000) + "x.bdf";
  return {
      {"IncludesOfNoRegularFile",
       [](const Folder& f) {
         f.Write("deck.dat",
                 "INCLUDE pipe.bdf\nINCLUDE /dev/zero\nINCLUDE dangling.bdf\nINCLUDE loop.bdf\n");
         f.Fifo("pipe.bdf");
         f.Link("dangling.bdf", "nowhere.bdf");
         f.Link("loop.bdf", "loop.bdf");
       },
       [] {
         return Expected{MergedTranscript(4,
                                          {"INCLUDE pipe.bdf", "INCLUDE /dev/zero",
                                           "INCLUDE dangling.bdf", "INCLUDE loop.bdf"},
                                          8, true),
                         0,
                         "$BJ$INCLUDE pipe.bdf\r\n$BJ$Unable to find the file pipe.bdf\r\n"
                         "$BJ$INCLUDE /dev/zero\r\n$BJ$Unable to find the file /dev/zero\r\n"
                         "$BJ$INCLUDE dangling.bdf\r\n$BJ$Unable to find the file dangling.bdf\r\n"
                         "$BJ$INCLUDE loop.bdf\r\n$BJ$Unable to find the file loop.bdf\r\n"};
       }},
      {"DeckIsAFifo", [](const Folder& f) { f.Fifo("pipe.dat"); },
       [] {
         return Expected{ExpectedTranscript().Reading("pipe.dat").SomeError(), 0, std::nullopt};
       },
       "pipe.dat"},
      {"OutputIsAFifo",
       [](const Folder& f) {
         f.Write("deck.dat", "A\n");
         f.Fifo("deck.dat.bdf");
       },
       [] {
         return Expected{
             ExpectedTranscript().Reading("deck.dat").LinesRead(1).Writing("deck.dat.bdf") +
                 Report(CreateFailed,
                        "Impossible de cr\xC3\xA9"
                        "er le fichier deck.dat.bdf."),
             1, std::nullopt};
       }},
      {"OutputIsALinkToAnInclude",
       [](const Folder& f) {
         f.Write("deck.dat", "INCLUDE part.bdf\n");
         f.Write("part.bdf", "P\n");
         f.Link("deck.dat.bdf", "part.bdf");
       },
       [] {
         return Expected{ExpectedTranscript()
                                 .Reading("deck.dat")
                                 .LinesRead(1)
                                 .Include("part.bdf")
                                 .Writing("deck.dat.bdf") +
                             Report(CreateFailed,
                                    "Impossible de cr\xC3\xA9"
                                    "er le fichier deck.dat.bdf : ce fichier est lu "
                                    "par la fusion."),
                         1, std::nullopt};
       }},
      {"DeckDisappearsWhenOpened",
       [](const Folder& f) {
         f.Write("deck.dat", "A\n");
         f.Write("deck.dat.bdf", "an older output");
       },
       [] { return OpenFailure(ExpectedTranscript().Reading("deck.dat"), "deck.dat"); }, "deck.dat",
       "deck.dat", [](const Folder& f) { f.Remove("deck.dat"); }},
      {"DeckTurnsIntoADirectoryWhenOpened", [](const Folder& f) { f.Write("deck.dat", "A\n"); },
       [] { return OpenFailure(ExpectedTranscript().Reading("deck.dat"), "deck.dat"); }, "deck.dat",
       "deck.dat",
       [](const Folder& f) {
         f.Remove("deck.dat");
         f.Directory("deck.dat");
       }},
      // An include is opened without a look before: one that is no file to read by then is
      // missing, as if it had never been there.
      {"IncludeDisappearsWhenOpened",
       [](const Folder& f) {
         f.Write("deck.dat", "A\nINCLUDE part.bdf\nB\n");
         f.Write("part.bdf", "P\n");
         f.Write("deck.dat.bdf", "an older output");
       },
       [] {
         return Expected{
             MergedTranscript(3, {"INCLUDE part.bdf"}, 4, true), 0,
             "A\r\n$BJ$INCLUDE part.bdf\r\n$BJ$Unable to find the file part.bdf\r\nB\r\n"};
       },
       "deck.dat", "part.bdf", [](const Folder& f) { f.Remove("part.bdf"); }},
      {"IncludeTurnsIntoADirectoryWhenOpened",
       [](const Folder& f) {
         f.Write("deck.dat", "INCLUDE sub/part.bdf\n");
         f.Write("sub/part.bdf", "P\n");
       },
       [] {
         return Expected{
             MergedTranscript(1, {"INCLUDE sub/part.bdf"}, 2, true), 0,
             "$BJ$INCLUDE sub/part.bdf\r\n$BJ$Unable to find the file sub/part.bdf\r\n"};
       },
       "deck.dat", "sub/part.bdf",
       [](const Folder& f) {
         f.Remove("sub/part.bdf");
         f.Directory("sub/part.bdf");
       }},
      // A reader that waits for a writer would hang the run for good.
      {"IncludeTurnsIntoAFifoWhenOpened",
       [](const Folder& f) {
         f.Write("deck.dat", "INCLUDE part.bdf\n");
         f.Write("part.bdf", "P\n");
       },
       [] {
         return Expected{MergedTranscript(1, {"INCLUDE part.bdf"}, 2, true), 0,
                         "$BJ$INCLUDE part.bdf\r\n$BJ$Unable to find the file part.bdf\r\n"};
       },
       "deck.dat", "part.bdf",
       [](const Folder& f) {
         f.Remove("part.bdf");
         f.Fifo("part.bdf");
       }},
      // A name of 4008 bytes that the system can still open, a component longer than a name may
      // be, and a path longer than a path may be.
      {"IncludeNamesOfThousandsOfBytes",
       [=](const Folder& f) {
         f.Write("deck.dat", "INCLUDE " + longFound + "\nINCLUDE '" + longComponent +
                                 "'\ninclude " + longPath + "\n");
         f.Write("part.bdf", "P1\r\nP2\r\n");
       },
       [=] {
         return Expected{
             MergedTranscript(
                 3, {"INCLUDE " + longFound, "INCLUDE " + longComponent, "INCLUDE " + longPath}, 7,
                 true),
             0,
             "$BJ$INCLUDE " + longFound + "\r\nP1\r\nP2\r\n$BJ$INCLUDE '" + longComponent +
                 "'\r\n$BJ$Unable to find the file " + longComponent + "\r\n$BJ$include " +
                 longPath + "\r\n$BJ$Unable to find the file " + longPath + "\r\n"};
       }},
      {"DeckOfRandomBytes", [](const Folder& f) { f.Write("deck.dat", RandomDeck(false)); },
       [] { return CopiedDeck(RandomDeck(false)); }},
      {"DeckOfRandomBytesWithNul", [](const Folder& f) { f.Write("deck.dat", RandomDeck(true)); },
       [] { return CopiedDeck(RandomDeck(true)); }},
      // Only the first seven bytes tell a statement: the line is never whole in memory.
      {"LineOfHundredsOfMegabytes", [](const Folder& f) { f.Write("deck.dat", HugeLine()); },
       [] { return CopiedDeck(HugeLine()); }, "deck.dat", std::nullopt, nullptr, std::nullopt,
       false, true},
      // Each statement reads the file again.
      {"TensOfThousandsOfIncludesOfOneFile",
       [](const Folder& f) {
         f.Write("deck.dat", "BEGIN BULK\r\n" + Repeated("INCLUDE 'small.bdf'\r\n", ManyIncludes) +
                                 "ENDDATA\r\n");
         f.Write("small.bdf", SmallFile);
       },
       [] {
         return Expected{
             MergedTranscript(ManyIncludes + 2,
                              std::vector<std::string>(ManyIncludes, "INCLUDE small.bdf"),
                              4 * ManyIncludes + 2, false),
             0,
             "BEGIN BULK\r\n" +
                 Repeated("$BJ$INCLUDE 'small.bdf'\r\nGRID 1\r\nGRID 2\r\nGRID 3\r\n",
                          ManyIncludes) +
                 "ENDDATA\r\n"};
       }},
      // The disk fills after several large writes have gone through: the partial output goes.
      {"OutputFolderFillsPartWay",
       [](const Folder& f) {
         f.Write("deck.dat", "INCLUDE mesh.bdf\n");
         f.Write("mesh.bdf", FourMegabytes());
       },
       [] {
         return Expected{ExpectedTranscript()
                                 .Reading("deck.dat")
                                 .LinesRead(1)
                                 .Include("mesh.bdf")
                                 .Writing("deck.dat.bdf") +
                             Report("EWriteError",
                                    "Erreur d'\xC3\xA9"
                                    "criture dans le flux."),
                         1, std::nullopt};
       },
       "deck.dat", std::nullopt, nullptr, 3L << 20},
      // A parent may hand over its pipes in non-blocking mode: the final wait must still wait,
      // and a full pipe must be waited on, not taken for a broken console.
      {"NonBlockingStandardInput", [](const Folder& f) { f.Write("deck.dat", "A\n"); },
       [] {
         return Expected{MergedTranscript(1, {}, 1, false), 0, "A\r\n"};
       },
       "deck.dat", std::nullopt, nullptr, std::nullopt, true},
      {"NonBlockingStandardOutputThatFills",
       [](const Folder& f) {
         f.Write("deck.dat", Repeated("INCLUDE small.bdf\n", 4000));
         f.Write("small.bdf", "S\n");
       },
       [] {
         return Expected{MergedTranscript(4000, std::vector<std::string>(4000, "INCLUDE small.bdf"),
                                          8000, false),
                         0, Repeated("$BJ$INCLUDE small.bdf\r\nS\r\n", 4000)};
       },
       "deck.dat", std::nullopt, nullptr, std::nullopt, true},
  };
}

// A model split into many files just under 1 MiB, as a full-vehicle model is: the run keeps them on
// disk and its memory stays within its budget, however many files, and with few descriptors too.
std::vector<HostileCase> ComponentModelCases() {
  constexpr int Components = 96;
  // The cards of a file of about 1000 KB with the line end `end`, each followed by `written`.
  const auto component = [](int index, const std::string& end, const std::string& written) {
    std::string text;
    std::size_t size = 0;
    for (int card = 0; size < (std::size_t{1000} << 10); ++card) {
      const std::string line =
          "GRID    " + std::to_string(index * 100000 + card) + "       0       1.      2.";
      text += line + written;
      size += line.size() + end.size();
    }
    return text;
  };
  const auto endOf = [](int index) { return std::string(index % 2 == 0 ? "\r\n" : "\n"); };
  const auto name = [](int index) { return "comp" + std::to_string(index) + ".bdf"; };
  std::vector<HostileCase> cases;
  for (const bool fewDescriptors : {false, true}) {
    HostileCase c;
    c.name = fewDescriptors ? "ComponentModelWithFewDescriptors" : "ComponentModel";
    c.arrange = [=](const Folder& f) {
      std::string deck = "BEGIN BULK\n";
      for (int i = 0; i < Components; ++i) {
        deck += "INCLUDE " + name(i) + "\n";
        f.Write(name(i), component(i, endOf(i), endOf(i)));
      }
      f.Write("deck.dat", deck + "ENDDATA\n");
    };
    // Each card starts with a letter, so every break of a component becomes one CR LF.
    c.expected = [=] {
      std::vector<std::string> said;
      std::string merged = "BEGIN BULK\r\n";
      for (int i = 0; i < Components; ++i) {
        said.push_back("INCLUDE " + name(i));
        merged += "$BJ$INCLUDE " + name(i) + "\r\n" + component(i, endOf(i), "\r\n");
      }
      merged += "ENDDATA\r\n";
      const auto lines = std::count(merged.begin(), merged.end(), '\n');
      return Expected{MergedTranscript(Components + 2, said, lines, false), 0, merged};
    };
    c.memoryWithinBudget = true;
    if (fewDescriptors) {
      c.descriptorLimit = FewDescriptors;
    }
    cases.push_back(c);
  }
  return cases;
}

// Include names of tens of thousands of bytes, as a stray paste or a generator's fault may give:
// each is found, or reported missing, in time and memory that grow with its length only. The
// backslashes of a name are separators on this host. The ".." in a name found in another letter
// case go with the component before them by spelling, as on Windows.
std::vector<HostileCase> LongNameCases() {
  const struct {
    std::string name;
    std::string include;
    bool found;
  } shapes[] = {
      {"ManySeparators", std::string(40000, '\\'), false},
      {"ManyFolders", Repeated("a/", 60000) + "part.bdf", false},
      {"OneLongComponent", std::string(100000, 'n'), false},
      {"FoldersUndoneByDotDot", Repeated("Sub\\.\\..\\", 15000) + "PART.bdf", true},
  };
  std::vector<HostileCase> cases;
  for (const auto& shape : shapes) {
    std::string name = shape.include;
    std::replace(name.begin(), name.end(), '\\', '/');
    HostileCase c;
    c.name = "LongName" + shape.name;
    c.arrange = [=](const Folder& f) {
      f.Write("deck.dat", "INCLUDE " + shape.include + "\n");
      f.Write("sub/part.bdf", "S\r\n");
      f.Write("part.bdf", "P1\r\nP2\r\n");
    };
    c.expected = [=] {
      const std::string marker = "$BJ$INCLUDE " + shape.include + "\r\n";
      return shape.found ? Expected{MergedTranscript(1, {"INCLUDE " + name}, 3, false), 0,
                                    marker + "P1\r\nP2\r\n"}
                         : Expected{MergedTranscript(1, {"INCLUDE " + name}, 2, true), 0,
                                    marker + "$BJ$Unable to find the file " + name + "\r\n"};
    };
    c.memoryBound = true;
    c.timeBound = true;
    cases.push_back(c);
  }
  return cases;
}

class HostileInput : public ::testing::TestWithParam<HostileCase> {
 protected:
  testing::TempFolder folder_{"hostile", ::getpid(), GetParam().name};
  const fs::path dir_ = folder_.Path();
};

TEST_P(HostileInput, EndsAsSaidAndChangesNoOtherFile) {
  const HostileCase& c = GetParam();
  const Folder folder(dir_);
  c.arrange(folder);
  const Expected expected = c.expected();
  std::map<std::string, std::string> before = folder.Snapshot();

  // The transcript goes to a file: one that waits in a full pipe would never reach the final wait,
  // where the memory is looked at.
  RunOptions options{.Arguments = {c.deck},
                     .Directory = dir_,
                     .StdoutKind = c.memoryBound ? Output::File : Output::Pipe,
                     .FileSizeLimit = c.fileSizeLimit,
                     .ObserveFinalWait = c.memoryBound || c.memoryWithinBudget,
                     .NonBlocking = c.nonBlocking,
                     .DescriptorLimit = c.descriptorLimit};
  if (c.heldAtOpen) {
    // The output's own name, or the temporary one beside it that the output is written under.
    options.OpenedPath = c.heldAtOpen;
    options.OpenedPathIsPrefix = true;
    options.AtOpen = [&] { c.atOpen(folder); };
  }
  std::uintmax_t inputBytes = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_)) {
    inputBytes += !entry.is_symlink() && entry.is_regular_file() ? entry.file_size() : 0;
  }
  const auto start = std::chrono::steady_clock::now();
  const RunResult result = RunProgram(options);
  if (c.timeBound) {
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  }

  EXPECT_EQ(result.ExitStatus, expected.ExitStatus);
  if (c.memoryBound) {
    EXPECT_LE(static_cast<double>(result.PeakResidentKiB) * 1024,
              1.1 * static_cast<double>(inputBytes) + (32 << 20));
  }
  if (c.memoryWithinBudget) {
    EXPECT_LE(result.PeakResidentKiB, 64 << 10) << "KiB at the peak";
  }
  EXPECT_EQ(result.Stderr, "");
  ExpectBytes(MaskOffset(result.Stdout), expected.Stdout, "transcript");
  std::map<std::string, std::string> after = folder.Snapshot();
  const std::string output = c.deck + ".bdf";
  if (expected.Output) {
    folder.ExpectFile(output, *expected.Output);
    before.erase(output);
    after.erase(output);
  }
  // The file that the case itself changed while the program was held.
  for (const auto& changed : {c.heldAtOpen, c.editedFile}) {
    if (changed) {
      before.erase(*changed);
      after.erase(*changed);
    }
  }
  EXPECT_EQ(after, before) << "only the output may change";
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileInput, ::testing::ValuesIn(Cases()),
                         [](const auto& test) { return test.param.name; });
INSTANTIATE_TEST_SUITE_P(EditedInPlace, HostileInput, ::testing::ValuesIn(EditedInPlaceCases()),
                         [](const auto& test) { return test.param.name; });
INSTANTIATE_TEST_SUITE_P(ComponentModel, HostileInput, ::testing::ValuesIn(ComponentModelCases()),
                         [](const auto& test) { return test.param.name; });
INSTANTIATE_TEST_SUITE_P(LongNames, HostileInput, ::testing::ValuesIn(LongNameCases()),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace bulkjoin::e2e
