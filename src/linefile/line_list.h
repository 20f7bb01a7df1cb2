// LineList: the ordered lines of a deck. Lines are not stored one by one: the list is a short
// sequence of pieces, each a run of raw text (its original line breaks included) from a file
// buffer or from a file held open, or a single line that the program made. A million-line file
// costs one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace bulkjoin {

// A large file, deck or included, left on disk and held open until the output is written: its
// lines are read from it again when they are gone through or written, so that its bytes never
// have to stay in memory.
struct HeldText {
  std::shared_ptr<HeldFile> File;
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

class LineList {
 public:
  struct Piece {
    // Raw text that splits into `Lines` lines, or the bytes of one made line; empty for held text.
    std::string_view Bytes;
    std::int64_t Lines = 0;
    bool MadeLine = false;
    // The held file whose lines this piece stands for, when they are not in memory.
    const HeldText* Held = nullptr;
    // Keeps the bytes alive for as long as any list refers to them.
    std::shared_ptr<const void> Owner;
    // Where in the held file the piece's bytes are: whole lines, breaks included.
    std::int64_t HeldFrom = 0;
    std::int64_t HeldSize = 0;
  };

  // One line: its text without the break, the text with the break that ended it, and the piece
  // that holds it (valid while its list is not changed). A line of a held file is read into the
  // iterator's own buffer: its text is valid until the iterator moves on, and `HeldAt` tells where
  // in the file its raw text starts. A held line longer than that buffer is never in memory whole:
  // `Text` and `Raw` then hold only its start (at least the first 64 KiB), and WholeText reads the
  // rest when it is wanted.
  struct LineRef {
    std::string_view Text;
    std::string_view Raw;
    const Piece* Source = nullptr;
    std::int64_t HeldAt = 0;
    std::int64_t TextSize = 0;  // of the whole line
    std::int64_t RawSize = 0;
    bool IsWhole() const { return static_cast<std::int64_t>(Text.size()) == TextSize; }
  };

  class Iterator {
   public:
    Iterator(const LineList* list, std::size_t piece);
    // Not copied: a copy would share the buffer that held lines are read into.
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;
    Iterator(Iterator&&) = default;
    Iterator& operator=(Iterator&&) = default;
    const LineRef& operator*() const { return current_; }
    const LineRef* operator->() const { return &current_; }
    Iterator& operator++();
    bool operator==(const Iterator& other) const {
      return piece_ == other.piece_ && offset_ == other.offset_;
    }

   private:
    struct HeldWindow;
    void Load();
    void LoadHeld(const Piece& piece);
    void LoadLongLine(const Piece& piece, std::int64_t at, std::int64_t end);
    void CheckBreak(const Piece& piece, std::string_view bytes, std::size_t at,
                    bool atFileEnd) const;
    const LineList* list_;
    std::size_t piece_;
    std::int64_t offset_ = 0;  // of the current line, in its piece
    std::int64_t linesInPiece_ = 0;
    LineRef current_;
    std::shared_ptr<HeldWindow> window_;  // taken at the first held piece
  };

  std::int64_t Count() const { return count_; }
  const std::vector<Piece>& Pieces() const { return pieces_; }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, pieces_.size()); }

  // Appends a line that the program made.
  void AppendMade(std::string line);
  // Appends raw text holding `lines` lines, owned by `owner`.
  void AppendRun(std::shared_ptr<const void> owner, std::string_view bytes, std::int64_t lines);
  // Appends one line of another list; lines that follow each other in one buffer or held file
  // share a piece.
  void AppendLine(const LineRef& line);
  // Appends the lines of a held file.
  void AppendHeld(std::shared_ptr<const HeldText> held, std::int64_t lines);
  // Appends every line of another list, in its order.
  void AppendAll(const LineList& other);

  // Appends the whole text of a line to `text`, read again from its held file when the line was
  // too long to be kept in memory.
  static void AppendWholeText(const LineRef& line, std::string& text);
  static std::string WholeText(const LineRef& line) {
    std::string text;
    AppendWholeText(line, text);
    return text;
  }

 private:
  std::vector<Piece> pieces_;
  std::int64_t count_ = 0;
};

}  // namespace bulkjoin
