#include "linefile/line_list.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "linefile/line_file_failures.h"
#include "linefile/line_split.h"

namespace bulkjoin {

namespace {

// A held file's lines are read a stretch at a time; the buffer grows only for a longer line. It is
// small on purpose: fresh memory costs more on first touch than the extra reads cost, and a small
// buffer stays in the cache.
constexpr std::size_t WindowStretch = std::size_t{64} << 10;

}  // namespace

// The bytes of a held file that the iterator has read, from the current line on.
struct LineList::Iterator::HeldWindow {
  const HeldText* Text = nullptr;
  std::unique_ptr<char[]> Buffer;
  std::size_t Capacity = 0;
  std::int64_t Start = 0;  // where in the file Buffer[0] comes from
  std::size_t Size = 0;    // the bytes read into it
};

std::size_t ReadHeldAgain(const HeldText& held, std::int64_t offset, char* into, std::size_t size) {
  std::size_t got = 0;
  if (!held.File->ReadAt(offset, into, size, got) || got == 0 ||
      std::memchr(into, '\0', got) != nullptr) {
    FailRead(held.Path);
  }
  return got;
}

LineList::Iterator::Iterator(const LineList* list, std::size_t piece) : list_(list), piece_(piece) {
  Load();
}

void LineList::Iterator::Load() {
  if (piece_ == list_->pieces_.size()) {
    return;
  }
  const Piece& piece = list_->pieces_[piece_];
  if (piece.MadeLine) {
    current_ = {piece.Bytes, piece.Bytes, &piece};
    return;
  }
  if (piece.Held != nullptr) {
    LoadHeld(piece);
    return;
  }
  const auto offset = static_cast<std::size_t>(offset_);
  const std::size_t textEnd = FindBreak(piece.Bytes, offset);
  const std::size_t next = SkipBreak(piece.Bytes, textEnd);
  current_ = {piece.Bytes.substr(offset, textEnd - offset),
              piece.Bytes.substr(offset, next - offset), &piece};
}

void LineList::Iterator::LoadHeld(const Piece& piece) {
  if (!window_) {
    window_ = std::make_shared<HeldWindow>();
    window_->Buffer = std::make_unique_for_overwrite<char[]>(WindowStretch);
    window_->Capacity = WindowStretch;
  }
  HeldWindow& window = *window_;
  const std::int64_t at = piece.HeldFrom + offset_;
  const std::int64_t end = piece.HeldFrom + piece.HeldSize;
  if (window.Text != piece.Held || at < window.Start ||
      at > window.Start + static_cast<std::int64_t>(window.Size)) {
    window.Text = piece.Held;
    window.Start = at;
    window.Size = 0;
  }
  for (;;) {
    const std::string_view bytes(window.Buffer.get(), window.Size);
    const auto pos = static_cast<std::size_t>(at - window.Start);
    const std::int64_t readTo = window.Start + static_cast<std::int64_t>(window.Size);
    const std::size_t textEnd = FindBreak(bytes, pos);
    // The line is whole at its break, unless that is a CR that ends the bytes read so far: the LF
    // of a CR LF pair may follow.
    const bool crAtTheEdge = textEnd + 1 == window.Size && bytes[textEnd] == '\r';
    if (readTo == end || (textEnd < window.Size && !crAtTheEdge)) {
      const std::size_t next = SkipBreak(bytes, textEnd);
      current_ = {bytes.substr(pos, textEnd - pos), bytes.substr(pos, next - pos), &piece, at};
      return;
    }
    // Keep what the line has so far at the start of the buffer, and read on.
    std::memmove(window.Buffer.get(), window.Buffer.get() + pos, window.Size - pos);
    window.Size -= pos;
    window.Start = at;
    if (window.Size == window.Capacity) {
      const std::size_t capacity = 2 * window.Capacity;
      auto larger = std::make_unique_for_overwrite<char[]>(capacity);
      std::memcpy(larger.get(), window.Buffer.get(), window.Size);
      window.Buffer = std::move(larger);
      window.Capacity = capacity;
    }
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(window.Capacity - window.Size), end - readTo));
    window.Size += ReadHeldAgain(*piece.Held, readTo, window.Buffer.get() + window.Size, wanted);
  }
}

LineList::Iterator& LineList::Iterator::operator++() {
  const Piece& piece = list_->pieces_[piece_];
  offset_ += static_cast<std::int64_t>(current_.Raw.size());
  const std::int64_t size =
      piece.Held != nullptr ? piece.HeldSize : static_cast<std::int64_t>(piece.Bytes.size());
  if (piece.MadeLine || offset_ >= size) {
    ++piece_;
    offset_ = 0;
  }
  Load();
  return *this;
}

void LineList::AppendMade(std::string line) {
  auto owned = std::make_shared<const std::string>(std::move(line));
  pieces_.push_back({*owned, 1, true, nullptr, owned});
  ++count_;
}

void LineList::AppendRun(std::shared_ptr<const void> owner, std::string_view bytes,
                         std::int64_t lines) {
  if (lines == 0) {
    return;
  }
  pieces_.push_back({bytes, lines, false, nullptr, std::move(owner)});
  count_ += lines;
}

void LineList::AppendHeld(std::shared_ptr<const HeldText> held, std::int64_t lines) {
  if (lines == 0) {
    return;
  }
  const HeldText* text = held.get();
  pieces_.push_back({{}, lines, false, text, std::move(held), 0, text->Length});
  count_ += lines;
}

void LineList::AppendLine(const LineRef& line) {
  const Piece& source = *line.Source;
  const auto rawSize = static_cast<std::int64_t>(line.Raw.size());
  // The raw text of consecutive lines splits again into the same lines, so they can share.
  if (!pieces_.empty()) {
    Piece& last = pieces_.back();
    const bool follows =
        source.Held != nullptr
            ? last.Held == source.Held && last.HeldFrom + last.HeldSize == line.HeldAt
            : last.Held == nullptr && !last.MadeLine && !source.MadeLine &&
                  last.Owner == source.Owner &&
                  last.Bytes.data() + last.Bytes.size() == line.Raw.data();
    if (follows) {
      if (source.Held != nullptr) {
        last.HeldSize += rawSize;
      } else {
        last.Bytes = std::string_view(last.Bytes.data(), last.Bytes.size() + line.Raw.size());
      }
      ++last.Lines;
      ++count_;
      return;
    }
  }
  if (source.Held != nullptr) {
    pieces_.push_back({{}, 1, false, source.Held, source.Owner, line.HeldAt, rawSize});
  } else {
    pieces_.push_back({line.Raw, 1, source.MadeLine, nullptr, source.Owner});
  }
  ++count_;
}

void LineList::AppendAll(const LineList& other) {
  if (&other == this) {
    // Inserting a vector's own range into it is undefined: the copy is the point.
    const LineList copy = other;  // NOLINT(performance-unnecessary-copy-initialization)
    AppendAll(copy);
    return;
  }
  pieces_.insert(pieces_.end(), other.pieces_.begin(), other.pieces_.end());
  count_ += other.count_;
}

}  // namespace bulkjoin
