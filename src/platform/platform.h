// The one seam between Bulkjoin and the operating system. Everything above it is portable; each
// side (posix/, win32/) implements it once. Calls report failures as values and system codes: what
// a failure means to the user is decided above this line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bulkjoin {

// Which file a handle refers to, whatever name reached it (device and inode, volume and index).
struct FileIdentity {
  std::uint64_t Volume = 0;
  std::uint64_t Index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What tells one version of a file from another cheaply: which file it is, its size and the time
// of its last write (nanoseconds; 0 where the system keeps no such time). The change time is left
// out on purpose: a new link, a mode or owner set again, an extended attribute or a read moves it
// without touching a byte, and backup tools and indexers do that to the files engineers keep.
// A change of bytes that keeps the size and the time is caught by the bytes themselves (see
// HeldText::Sums).
struct FileState {
  FileIdentity Identity;
  std::int64_t Size = 0;
  std::int64_t Modified = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};

// CannotRead: the file opened but could not be looked at. TooManyOpen: the process has no handle
// left to open it with, whatever the file.
enum class OpenOutcome { Opened, CannotOpen, CannotRead, TooManyOpen };

// An input file, open for reading while others may read it but not write it (on POSIX, locked as
// for reading). Above this seam it is read whole and closed, or counted and kept open until the
// output is written, or counted, closed and opened again by its name for the writing: then its
// bytes need not stay in memory, as they are read again (or copied file to file) when the output
// is written.
class InputFile {
 public:
  virtual ~InputFile() = default;
  // Reads up to `size` bytes at `offset` into `data`; `got` is 0 at the end of the file.
  virtual bool ReadAt(std::int64_t offset, char* data, std::size_t size, std::size_t& got) = 0;
  // Its size when it was opened; it may have changed since.
  std::int64_t Size() const { return State().Size; }
  FileIdentity Identity() const { return State().Identity; }
  // As it was when it was opened.
  virtual const FileState& State() const = 0;
  // False once the file is no longer as it was when it was opened (its State): another size or
  // modification time. A lock does not keep out every writer (POSIX locks are
  // advisory), so a file kept open is looked at again after each pass over its bytes.
  virtual bool Unchanged() = 0;
};

// ReadFailed: the input ended early or could not be read.
enum class CopyOutcome { Copied, ReadFailed, WriteFailed };

// Why a whole new deck could not take the output's name.
enum class NameRefusal {
  None,
  Held,           // another program held the output past a short wait
  FolderOrMount,  // the folder or the mount let nothing take its name, nor the deck be written over
};

// The output, made beside its name and put in place at once: the deck is written under a
// temporary name in the output's folder (beside the file that a symbolic link leads to), which
// starts with the output's own name, and Commit renames it over that name. Until then the name
// keeps what it held, untouched; after it, the new deck, whole. Dropped without Commit, the
// temporary file is removed, as it is when a signal or a console event ends the process; only a
// kill that no program outlives can leave it, and its name tells what it was.
class OutputFile {
 public:
  // Rolls back unless committed.
  virtual ~OutputFile() = default;
  // The file under the output's name before the run, if there was one.
  virtual std::optional<FileIdentity> Previous() const = 0;
  // Writes every byte (looping on short writes) or fails.
  virtual bool Write(const char* data, std::size_t size) = 0;
  // Appends `size` bytes of `file` from `offset`. This portable way goes through memory; a side may
  // copy file to file instead.
  virtual CopyOutcome CopyFrom(InputFile& file, std::int64_t offset, std::int64_t size);
  // Closes the temporary file and renames it over the output's name, with the previous file's
  // permissions. False when data may have been lost or the name could not be replaced: the
  // temporary file is then removed and the previous file stays as it was.
  virtual bool Commit() = 0;
  // Removes the temporary file; the output's name keeps what it held. Never fails.
  virtual void RollBack() = 0;
  // After a failed Commit: why the whole new deck could not take the output's name, which is a
  // failure to create the output, not to write it; None when data may have been lost.
  virtual NameRefusal Refusal() const { return NameRefusal::None; }
};

enum class PathKind { Missing, File, Folder, Other };

// Paths are bytes as the run holds them, in the host's code page. A side whose system names files
// in another form (Windows, in UTF-16) converts them, and keeps the deck's real name where its
// bytes cannot spell it: the deck path that the Host gave, and the paths that the run builds on it
// (that path with a suffix, its directory part with a name), lead to the deck's real file and
// folder, never to a look-alike.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // True only for an existing regular file (links followed); the name is never a pattern.
  virtual bool IsPresent(const std::string& path) = 0;
  // False for an include's name that no file's name can hold, in whatever folder: the run looks
  // for no file by it, so that the deck's real name, which the side keeps, never completes it. By
  // default every name may.
  virtual bool MayNameAFile(std::string_view name);
  // Opens a regular file for reading, letting others read it but not write it.
  virtual OpenOutcome OpenInput(const std::string& path, std::unique_ptr<InputFile>& file) = 0;
  // True when `file` may stay open until the output is written, with the handles that the run
  // still needs after it to spare. Each side knows its own limits; by default there are none.
  virtual bool CanKeepOpen(InputFile& file);
  // Makes the output beside `path`: opens the file there, if any, for writing and locked against
  // every other user, and keeps it so until the commit, so that an output that could not be
  // replaced fails now, before the merge; and creates the temporary file. Null when either is not
  // possible (TooManyOpen tells whether handles ran out). A file among `keptOpen`, the inputs
  // this run keeps open, would refuse that lock to the run itself: it is only looked at, for the
  // caller to refuse by its Previous identity.
  // `expectedSize` is about how many bytes the output will hold.
  virtual std::unique_ptr<OutputFile> OpenOutput(const std::string& path, std::int64_t expectedSize,
                                                 const std::vector<FileIdentity>& keptOpen,
                                                 bool& tooManyOpen) = 0;
  // What the path names, links followed. The default knows files only, from IsPresent.
  virtual PathKind KindOf(const std::string& path);
  // The names of a folder's entries, without "." and "..". `path` is empty for the current folder
  // and may end with a separator. False when the folder cannot be listed, as always by default:
  // only a host whose PathStyle finds case variants needs it.
  virtual bool ListFolder(const std::string& path, std::vector<std::string>& names);
};

enum class OutputKind { Console, FileOrPipe };

// A piece of a text that the user reads: the program's own words, held in UTF-8 (Own), or the
// user's bytes, such as a path, in the run's code page.
struct TextPiece {
  std::string Text;
  bool Own = false;
};

// The program's own words, held in UTF-8, one byte per character (Latin-1): for a user whose
// character set is single-byte and no Windows code page.
std::string OwnTextInLatin1(std::string_view utf8);

// The console-failure codes of a standard stream that cannot be had at all.
inline constexpr int InputUnavailable = 104;
inline constexpr int OutputUnavailable = 105;

// Standard output and standard input. Results are 0 or a system code in the console-failure table's
// terms (see ConsoleFailureText in run/transcript.h).
class ConsoleStreams {
 public:
  virtual ~ConsoleStreams() = default;
  virtual int QueryOutputKind(OutputKind& kind) = 0;
  // Writes every byte, looping on short writes.
  virtual int Write(std::string_view bytes) = 0;
  // Writes a text made of pieces as one, each shown as the user reads it: to a console, the
  // characters it holds; to a file or a pipe, the user's bytes as they are and the program's own
  // words in the user's character set, each character that it lacks as its plain letter.
  virtual int WriteText(const std::vector<TextPiece>& text) = 0;
  // One byte of standard input, or nullopt at its end (end of file, broken pipe).
  virtual int ReadByte(std::optional<unsigned char>& byte) = 0;
};

// How names and directories are spelled on the host.
struct PathStyle {
  char Separator;         // ends the directory part of a path
  char ForeignSeparator;  // turned into Separator in include names
  bool DriveColon;        // a colon ends the directory part and "X:" starts an absolute name
  // The system takes ForeignSeparator as a separator too (Windows reads sub/deck.dat as
  // sub\deck.dat), so it also ends the directory part of a path that the user gave.
  bool ForeignSeparatorInPaths;
  // A name that is not found as written is looked for in another letter case, as the file system
  // of the host that decks are written on would find it; that one does it itself.
  bool FindsCaseVariants;
  bool operator==(const PathStyle&) const = default;
};
inline constexpr PathStyle WindowsPaths{'\\', '/', true, true, false};
inline constexpr PathStyle PosixPaths{'/', '\\', false, false, true};

// Letter case folded for A-Z only: the rule for the keyword everywhere, and for names wherever the
// host has no locale services for them.
inline char UpperAsciiByte(char byte) {
  return (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - 'a' + 'A') : byte;
}
inline void UpperAscii(char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = UpperAsciiByte(text[i]);
  }
}
inline bool EqualAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperAsciiByte(a[i]) != UpperAsciiByte(b[i])) {
      return false;
    }
  }
  return true;
}

// The user's code page and locale, as far as name cleaning cares: which bytes open a two-byte
// character, and how letter case in names is folded.
struct CodePage {
  std::array<bool, 256> LeadBytes{};
  // Upper-cases in place; the length never changes, so positions in both copies agree.
  void (*UpperCase)(char* text, std::size_t size) = UpperAscii;
  bool IsLeadByte(unsigned char byte) const { return LeadBytes[byte]; }
};

// The file-open dialog returns its path in a buffer of 260 bytes with the terminating NUL: a longer
// choice fails the dialog, which counts as a cancel. Every side's chooser keeps to it.
inline constexpr std::size_t LongestChosenPath = 259;

class Host {
 public:
  virtual ~Host() = default;
  // The command-line arguments after the program's name, with empty ones already skipped, in the
  // run's bytes: on Windows the ANSI code page, with '?' for each character that it lacks.
  virtual const std::vector<std::string>& Arguments() const = 0;
  virtual FileSystem& Files() = 0;
  virtual ConsoleStreams& Console() = 0;
  virtual const PathStyle& Paths() const = 0;
  virtual const bulkjoin::CodePage& CodePage() const = 0;
  // The file chosen interactively, or nullopt when the user cancelled or the chooser failed; in the
  // run's bytes, as the arguments are.
  virtual std::optional<std::string> ChooseInputFile() = 0;
  // The running program's file name without its folder: the program's own words where the system
  // names files in characters (Windows), else the bytes it has.
  virtual TextPiece ModuleName() const = 0;
  // Where a code address lies within the program, for the failure report.
  virtual std::uint32_t CodeOffset(const void* address) const = 0;
  // The value of the environment variable `name` (a logical symbol of include names), in the run's
  // bytes; nullopt when it is not set (on Windows, also when it is empty). Windows matches the name
  // in any letter case, as its environment does; POSIX, exactly as given. A value holding
  // characters that the code page lacks is kept as the deck's name is: the paths built on its bytes
  // lead to its real folder.
  virtual std::optional<std::string> EnvironmentValue(std::string_view name) = 0;
  // Whether the system's own programs answer "/?" with their help, as Windows's do.
  virtual bool AnswersSlashQuestion() const { return false; }
  // The argument at `index` is the deck of the merge that starts now, as the first is until then.
  // A side whose run bytes may not spell a name keeps that argument's real name for the paths built
  // on it, in place of the previous deck's.
  virtual void UseArgumentAsDeck(std::size_t /*index*/) {}
};

// The host the program runs on; defined by the platform side that the build picked.
std::unique_ptr<Host> OpenHost(int argc, char** argv);

// How much of a large buffer the caller will fill.
enum class BufferUse {
  Whole,     // all of it, at once: the memory is best obtained up front
  AsNeeded,  // perhaps only its start: memory is obtained where it is first touched
};

// Starts a helper thread of the run. The interruptions that end the run are never taken on it, only
// on the main thread, one at a time: a second one must not end the process while the first is
// still removing the temporary output. Throws as std::thread does.
std::thread StartHelperThread(std::function<void()> work);

// Memory for `size` bytes of file text, obtained the cheapest way the side has for large buffers.
// Throws std::bad_alloc when there is none.
std::shared_ptr<char[]> LargeBuffer(std::size_t size, BufferUse use = BufferUse::Whole);

}  // namespace bulkjoin
