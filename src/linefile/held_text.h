// Inputs left on disk. Such a file is read once to count its lines, then held open, and so locked,
// until the output is written: its lines are read from it again when they are gone through or
// written, so that no model, however large and however split, has to stay in memory. Past the
// handles that a run may keep, a file is closed once counted and opened again by its name when
// its lines are written, and must then be the same file, unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "linefile/line_split.h"
#include "platform/platform.h"

namespace bulkjoin {

// Held files are read in stretches of this size.
inline constexpr std::size_t HeldStretch = std::size_t{1} << 20;

// Bytes that pass twice through the processor, as when they are counted and hashed, go a piece of
// this size at a time: the second pass finds them in the cache.
inline constexpr std::size_t CachedPiece = std::size_t{64} << 10;

// The bytes of a held file are hashed in blocks of this size, from its start, as its lines are
// counted, and hashed again wherever they pass through memory later: a change that keeps the size
// and the time of the last write (a write within one tick of a coarse clock, or one through a
// shared mapping on pages already dirtied) shows in the hashes. Only bytes that the system copies
// file to file, never seen by the program, escape it.
inline constexpr std::int64_t SumBlock = std::int64_t{1} << 20;

// The 64-bit XXH3 hash of bytes given piece by piece, in order: the same however they are cut.
// A known hash rather than a sum of our own, so that every change of the bytes (two fields
// swapped, one digit up and another down) changes it but for a chance of one in 2^64. Its state
// is kept here, opaque, so that only one file of the program sees the hash's header.
class StreamHash {
 public:
  StreamHash() noexcept { Reset(); }
  void Reset() noexcept;
  void Add(std::string_view bytes) noexcept;
  std::uint64_t Value() const noexcept;

  // Room for XXH3's state, which its header lays out on a 64-byte alignment.
  static constexpr std::size_t StateBytes = 576;

 private:
  alignas(64) unsigned char state_[StateBytes] = {};
};

// Takes the hashes of the SumBlocks of a held file's bytes into `sums`, from bytes given in order,
// from the start of a block on: each block's once its last byte comes, a last one begun at Finish.
class BlockHashes {
 public:
  explicit BlockHashes(std::uint64_t* sums) noexcept : sums_(sums) {}
  void Add(std::int64_t offset, std::string_view bytes) noexcept;
  void Finish() noexcept;

 private:
  StreamHash hash_;  // first: its alignment would leave a gap after the others
  std::uint64_t* sums_;
  std::int64_t block_ = -1;  // the block being hashed, if any
};

// A held file and what counting its lines found.
struct HeldText {
  // Null once the run has released it, and while a file that could not stay open is closed.
  std::unique_ptr<InputFile> File;
  // Set for a file closed once counted: where it is opened again, by its path.
  FileSystem* OpenAgainIn = nullptr;
  std::string Path;
  FileState Counted;        // the file as its lines were counted
  std::int64_t Length = 0;  // the bytes before the first NUL
  std::int64_t Lines = 0;
  bool CutAtNul = false;
  bool CrLfOnly = false;  // every break is CR LF: the bytes can be copied as they stand
  bool EndsWithBreak = false;
  // The hash of each SumBlock of the bytes before the first NUL, the last block perhaps shorter.
  std::vector<std::uint64_t> Sums;
  // The lines that begin like an include statement, when they were looked for as the lines were
  // counted (StatementsFound).
  std::vector<LineStart> Statements;
  bool StatementsFound = false;
};

// Checks a held file's bytes, as one reader reads them again, against the hashes taken when the
// file was counted: every block that the reader goes through whole, in order, must hash as it did,
// or the run fails as unreadable. A block that it reads only part of is not checked.
class SumCheck {
 public:
  explicit SumCheck(const HeldText& held) : held_(&held) {}
  void Add(std::int64_t offset, std::string_view bytes);

 private:
  const HeldText* held_;
  std::int64_t next_ = -1;  // where the last bytes given ended
  bool whole_ = false;      // the block being hashed was read from its start
  StreamHash hash_;
};

// The file that a held text's bytes are read from: the one held open, or, for a file closed once
// counted, the same file opened again by its path, which `reopened` then owns. That must be the
// file that was counted, with the same size and time, or the run fails as unreadable: it was
// replaced or changed meanwhile. A process out of handles fails as such.
InputFile& HeldSource(const HeldText& held, std::unique_ptr<InputFile>& reopened);

// Reads up to `size` bytes of a held file again from `source`, from `offset` on, and returns how
// many came. The file was counted when it was first read: shorter now, or with a NUL byte where it
// had none, or other bytes than `sums` (when given) were taken of, it has changed since, and the
// run fails as unreadable rather than give other lines than counted.
std::size_t ReadHeldAgain(const HeldText& held, InputFile& source, std::int64_t offset, char* into,
                          std::size_t size, SumCheck* sums = nullptr);

// Fails the run as unreadable when the held file, read from `source`, is no longer as it was when
// it was counted. Each pass over a held file's bytes ends with this check, and a copy also starts
// with it.
void FailIfChanged(const HeldText& held, InputFile& source);
// The same for the file held open.
void FailIfChanged(const HeldText& held);

// The files that one run holds, which the lists of their lines keep open. The run releases them
// once its output is written, so that no lock outlives the writing, whatever lists are left: the
// user may well be saving one of those files again meanwhile.
//
// What a run keeps is bounded whatever the model: files are read into memory only while they fit
// in a fixed budget, in all; the others are held open, as many as the run may keep; past that they
// are closed once counted and opened again when their lines are gone through or written. Only a
// file that cannot be read again by position (one that reports no size) is read into memory
// whatever its size.
class HeldInputs {
 public:
  struct Rule {
    // The bytes of files kept in memory, in all, from their reading until the output is written.
    // A small deck fits, and keeps the speed of lines gone through in memory.
    std::int64_t InMemory = std::int64_t{1} << 20;
    // The most files held open at once.
    std::size_t MostOpen = std::size_t{1} << 16;
  };

  HeldInputs() = default;
  explicit HeldInputs(Rule rule) : rule_(rule) {}
  HeldInputs(const HeldInputs&) = delete;
  HeldInputs& operator=(const HeldInputs&) = delete;

  // Takes `file` over, to be held open or closed once counted (then OpenAgainIn is set), unless
  // the rule has it read whole into memory: then leaves it, and returns null.
  std::shared_ptr<HeldText> Hold(FileSystem& files, std::unique_ptr<InputFile>& file,
                                 const std::string& path);
  // The files held open now.
  std::vector<FileIdentity> Identities() const;
  // A held file that was counted as `file` is now, the same file in the same state: a file
  // included again need not be counted again, nor take another handle. Each handle would also
  // take a lock of its own on the one file, and the system goes through all of a file's locks at
  // each new one: a thousand includes of one file would cost a million steps.
  std::shared_ptr<HeldText> AlreadyCounted(const InputFile& file) const;
  // One of two buffers of HeldStretch bytes that serve every held file, so that a gigabyte of
  // includes costs no fresh memory: two, as a large file is counted in two halves at once.
  char* StretchBuffer(std::size_t which);
  // Closes every held file. Their lines can no longer be read: going through them or writing them
  // fails as unreadable.
  void Release();

 private:
  Rule rule_;
  std::int64_t inMemory_ = 0;
  // Owned by the lists of their lines: a file that no list refers to closes at once. Swept of such
  // files whenever the list has doubled since the last sweep, so that a run of 10,000 includes
  // does not sweep it 10,000 times.
  std::vector<std::weak_ptr<HeldText>> held_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<HeldText>> byIdentity_;
  std::size_t sweptAt_ = 0;
  std::size_t open_ = 0;  // held open, counted at the last sweep and since: never fewer than are
  std::shared_ptr<char[]> stretches_;
};

}  // namespace bulkjoin
