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
#include <variant>
#include <vector>

#include "linefile/held_text.h"

namespace bulkjoin {

class LineList {
 public:
  // Raw text in memory, its line breaks included, kept alive by its owner.
  struct TextRun {
    std::string_view Bytes;
    std::shared_ptr<const void> Owner;
  };
  // One line that the program made, without a break.
  struct MadeLine {
    std::shared_ptr<const std::string> Text;
  };
  // Whole lines of a held file, breaks included: `Size` bytes from `From` on.
  struct HeldRun {
    std::shared_ptr<const HeldText> Held;
    std::int64_t From = 0;
    std::int64_t Size = 0;
  };
  struct Piece {
    std::variant<TextRun, MadeLine, HeldRun> Part;
    std::int64_t Lines = 0;
    // The bytes that the piece stands for: its raw text, or a made line's text without a break.
    std::int64_t Size() const;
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
    void LoadHeld(const Piece& piece, const HeldRun& run);
    void LoadLongLine(const Piece& piece, const HeldText& held, std::int64_t at, std::int64_t end);
    static void CheckBreak(const HeldText& held, std::string_view bytes, std::size_t at,
                           bool atFileEnd);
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

  // Appends a line that the program made, and returns its text, which stays where it is while
  // the list, or a list that took the line, lives.
  std::string_view AppendMade(std::string line);
  // Appends raw text holding `lines` lines, owned by `owner`.
  void AppendRun(std::shared_ptr<const void> owner, std::string_view bytes, std::int64_t lines);
  // Appends one line of another list; lines that follow each other in one buffer or held file
  // share a piece.
  void AppendLine(const LineRef& line);
  // Appends the lines of a held file.
  void AppendHeld(std::shared_ptr<const HeldText> held, std::int64_t lines);
  // Appends every line of another list, in its order.
  void AppendAll(const LineList& other);
  // Appends `lines` whole lines of a file's piece: the `size` bytes of its raw text from `from`
  // on, counted from the piece's start, which start and end at the edges of lines. A made line
  // is no file's piece: it is never taken apart.
  void AppendRange(const Piece& piece, std::int64_t from, std::int64_t size, std::int64_t lines);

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
