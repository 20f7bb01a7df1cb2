// Large inputs left on disk. Such a file is read once to count its lines, then held open, and so
// locked, until the output is written: its lines are read from it again when they are gone through
// or written, so that a gigabyte of includes never has to stay in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace bulkjoin {

// A held file and what counting its lines found.
struct HeldText {
  std::unique_ptr<InputFile> File;  // null once the run has released it
  std::string Path;
  std::int64_t Length = 0;  // the bytes before the first NUL
  bool CrLfOnly = false;    // every break is CR LF: the bytes can be copied as they stand
  bool EndsWithBreak = false;
};

// Reads up to `size` bytes of a held file again, from `offset` on, and returns how many came. The
// file was counted when it was first read: shorter now, or with a NUL byte where it had none, it
// has changed since, and the run fails as unreadable rather than give other lines than counted.
std::size_t ReadHeldAgain(const HeldText& held, std::int64_t offset, char* into, std::size_t size);

// Fails the run as unreadable when the held file is no longer as it was when it was counted. Each
// pass over a held file's bytes ends with this check, and a copy also starts with it.
void FailIfChanged(const HeldText& held);

// Held files are read in stretches of this size.
inline constexpr std::size_t HeldStretch = std::size_t{1} << 20;

// The files that one run holds, which the lists of their lines keep open. The run releases them
// once its output is written, so that no lock outlives the writing, whatever lists are left: the
// user may well be saving one of those files again meanwhile.
class HeldInputs {
 public:
  // Which files are held: from `From` bytes on, at most `Most` of them. Small files cost little
  // memory, and every held file costs a handle.
  struct Rule {
    std::int64_t From = std::int64_t{1} << 20;
    std::size_t Most = 256;
  };

  HeldInputs() = default;
  explicit HeldInputs(Rule rule) : rule_(rule) {}
  HeldInputs(const HeldInputs&) = delete;
  HeldInputs& operator=(const HeldInputs&) = delete;

  // Takes `file` over when the rule allows and the file system can keep it open; otherwise leaves
  // it to be read whole, and returns null.
  std::shared_ptr<HeldText> Hold(FileSystem& files, std::unique_ptr<InputFile>& file,
                                 const std::string& path);
  // The files held open now.
  std::vector<FileIdentity> Identities() const;
  // One of two buffers of HeldStretch bytes that serve every held file, so that a gigabyte of
  // includes costs no fresh memory: two, as a large file is counted in two halves at once.
  char* StretchBuffer(std::size_t which);
  // Closes every held file. Their lines can no longer be read: going through them or writing them
  // fails as unreadable.
  void Release();

 private:
  Rule rule_;
  // Owned by the lists of their lines: a file that no list refers to closes at once.
  std::vector<std::weak_ptr<HeldText>> held_;
  std::shared_ptr<char[]> stretches_;
};

}  // namespace bulkjoin
