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

// The bytes of a held file that the iterator has read, from the current line on, and the start of
// a line too long for them.
struct LineList::Iterator::HeldWindow {
  const HeldText* Text = nullptr;
  std::unique_ptr<char[]> Buffer = std::make_unique_for_overwrite<char[]>(WindowStretch);
  std::int64_t Start = 0;  // where in the file Buffer[0] comes from
  std::size_t Size = 0;    // the bytes read into it
  std::unique_ptr<char[]> LongLineStart;
};

std::size_t ReadHeldAgain(const HeldText& held, std::int64_t offset, char* into, std::size_t size) {
  std::size_t got = 0;
  if (!held.File->ReadAt(offset, into, size, got) || got == 0 ||
      std::memchr(into, '\0', got) != nullptr) {
    FailRead(held.Path);
  }
  return got;
}

void FailIfChanged(const HeldText& held) {
  if (!held.File->Unchanged()) {
    FailRead(held.Path);
  }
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
    const auto size = static_cast<std::int64_t>(piece.Bytes.size());
    current_ = {piece.Bytes, piece.Bytes, &piece, 0, size, size};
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
              piece.Bytes.substr(offset, next - offset),
              &piece,
              0,
              static_cast<std::int64_t>(textEnd - offset),
              static_cast<std::int64_t>(next - offset)};
}

// A file counted with CR LF breaks only, whose bytes now show another break, has changed since.
void LineList::Iterator::CheckBreak(const Piece& piece, std::string_view bytes, std::size_t at,
                                    bool atFileEnd) const {
  if (!piece.Held->CrLfOnly || at == bytes.size()) {
    return;
  }
  const bool pair = bytes[at] == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n';
  if (!pair && (bytes[at] == '\n' || at + 1 < bytes.size() || atFileEnd)) {
    FailRead(piece.Held->Path);
  }
}

void LineList::Iterator::LoadHeld(const Piece& piece) {
  if (!window_) {
    window_ = std::make_shared<HeldWindow>();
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
  // Where the search for the line's break goes on: the bytes before it hold none.
  std::size_t searched = static_cast<std::size_t>(at - window.Start);
  for (;;) {
    const std::string_view bytes(window.Buffer.get(), window.Size);
    const auto pos = static_cast<std::size_t>(at - window.Start);
    const std::int64_t readTo = window.Start + static_cast<std::int64_t>(window.Size);
    const std::size_t textEnd = FindBreak(bytes, searched);
    // The line is whole at its break, unless that is a CR that ends the bytes read so far: the LF
    // of a CR LF pair may follow.
    const bool crAtTheEdge = textEnd + 1 == window.Size && bytes[textEnd] == '\r';
    searched = textEnd - pos;  // from the line's start, which moves to the buffer's start below
    if (readTo == end || (textEnd < window.Size && !crAtTheEdge)) {
      CheckBreak(piece, bytes, textEnd, readTo == piece.Held->Length);
      const std::size_t next = SkipBreak(bytes, textEnd);
      current_ = {bytes.substr(pos, textEnd - pos),
                  bytes.substr(pos, next - pos),
                  &piece,
                  at,
                  static_cast<std::int64_t>(textEnd - pos),
                  static_cast<std::int64_t>(next - pos)};
      return;
    }
    // Keep what the line has so far at the start of the buffer, and read on.
    std::memmove(window.Buffer.get(), window.Buffer.get() + pos, window.Size - pos);
    window.Size -= pos;
    window.Start = at;
    if (window.Size == WindowStretch) {
      LoadLongLine(piece, at, end);
      return;
    }
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(WindowStretch - window.Size), end - readTo));
    window.Size += ReadHeldAgain(*piece.Held, readTo, window.Buffer.get() + window.Size, wanted);
  }
}

// A line that fills the whole buffer: its start is kept aside, and the rest is only looked
// through for its break, a buffer at a time. Only an include statement, which the first seven
// bytes tell, is ever wanted whole.
void LineList::Iterator::LoadLongLine(const Piece& piece, std::int64_t at, std::int64_t end) {
  HeldWindow& window = *window_;
  if (!window.LongLineStart) {
    window.LongLineStart = std::make_unique_for_overwrite<char[]>(WindowStretch);
  }
  std::memcpy(window.LongLineStart.get(), window.Buffer.get(), WindowStretch);
  const std::string_view start(window.LongLineStart.get(), WindowStretch);
  // A CR that ends the bytes read so far stays, at the buffer's start, with what follows it.
  std::size_t carried = window.Buffer[WindowStretch - 1] == '\r' ? 1 : 0;
  std::int64_t from = at + static_cast<std::int64_t>(WindowStretch);  // the next byte to read
  for (;;) {
    if (carried != 0) {
      window.Buffer[0] = '\r';
    }
    window.Start = from - static_cast<std::int64_t>(carried);
    window.Size = carried;
    if (from < end) {
      window.Size +=
          ReadHeldAgain(*piece.Held, from, window.Buffer.get() + carried,
                        static_cast<std::size_t>(std::min<std::int64_t>(
                            static_cast<std::int64_t>(WindowStretch - carried), end - from)));
    }
    const std::string_view bytes(window.Buffer.get(), window.Size);
    const std::int64_t readTo = window.Start + static_cast<std::int64_t>(window.Size);
    const std::size_t textEnd = FindBreak(bytes, 0);
    const bool crAtTheEdge = textEnd + 1 == window.Size && bytes[textEnd] == '\r';
    if (readTo == end || (textEnd < window.Size && !crAtTheEdge)) {
      CheckBreak(piece, bytes, textEnd, readTo == piece.Held->Length);
      const std::int64_t textSize = window.Start + static_cast<std::int64_t>(textEnd) - at;
      const std::int64_t rawSize =
          window.Start + static_cast<std::int64_t>(SkipBreak(bytes, textEnd)) - at;
      const auto kept = [&](std::int64_t size) {
        return start.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(
                                   size, static_cast<std::int64_t>(start.size()))));
      };
      current_ = {kept(textSize), kept(rawSize), &piece, at, textSize, rawSize};
      return;
    }
    carried = crAtTheEdge ? 1 : 0;
    from = readTo;
  }
}

LineList::Iterator& LineList::Iterator::operator++() {
  const Piece& piece = list_->pieces_[piece_];
  offset_ += current_.RawSize;
  ++linesInPiece_;
  const std::int64_t size =
      piece.Held != nullptr ? piece.HeldSize : static_cast<std::int64_t>(piece.Bytes.size());
  if (piece.MadeLine || offset_ >= size) {
    if (piece.Held != nullptr) {
      // Gone through to its end: the lines must be the ones counted, and the file as it was.
      if (linesInPiece_ != piece.Lines) {
        FailRead(piece.Held->Path);
      }
      FailIfChanged(*piece.Held);
    }
    ++piece_;
    offset_ = 0;
    linesInPiece_ = 0;
  }
  Load();
  return *this;
}

void LineList::AppendWholeText(const LineRef& line, std::string& text) {
  if (line.IsWhole()) {
    text += line.Text;
    return;
  }
  const std::size_t start = text.size();
  text.resize(start + static_cast<std::size_t>(line.TextSize));
  for (std::size_t done = start; done < text.size();) {
    done += ReadHeldAgain(*line.Source->Held, line.HeldAt + static_cast<std::int64_t>(done - start),
                          text.data() + done, text.size() - done);
  }
  if (FindBreak(text, start) != text.size()) {
    FailRead(line.Source->Held->Path);  // a break where there was none: changed since
  }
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
  const std::int64_t rawSize = line.RawSize;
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
