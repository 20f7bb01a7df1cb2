#include "linefile/line_list.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "linefile/line_file_failures.h"
#include "linefile/line_split.h"

namespace bulkjoin {

namespace {

// A held file's lines are read a stretch at a time; the buffer grows only for a longer line. It is
// small on purpose: fresh memory costs more on first touch than the extra reads cost, and a small
// buffer stays in the cache.
constexpr std::size_t WindowStretch = std::size_t{64} << 10;

// Whether the break that FindBreak found at `textEnd` of the bytes read so far ends the line: not
// when there is none yet, nor when it is a CR that ends those bytes, as the LF of a CR LF pair may
// follow. At the end of the piece, the line ends wherever it ends.
bool LineIsWhole(std::string_view bytes, std::size_t textEnd, bool atPieceEnd) {
  const bool crAtTheEdge = textEnd + 1 == bytes.size() && bytes[textEnd] == '\r';
  return atPieceEnd || (textEnd < bytes.size() && !crAtTheEdge);
}

}  // namespace

// The bytes of a held file that the iterator has read, from the current line on, and the start of
// a line too long for them.
struct LineList::Iterator::HeldWindow {
  std::optional<SumCheck> Sums;  // of Text, as its bytes are read in order; first, as most aligned
  const HeldText* Text = nullptr;
  InputFile* Source = nullptr;  // the file Text is read from
  std::unique_ptr<InputFile> Reopened;
  std::unique_ptr<char[]> Buffer = std::make_unique_for_overwrite<char[]>(WindowStretch);
  std::int64_t Start = 0;  // where in the file Buffer[0] comes from
  std::size_t Size = 0;    // the bytes read into it
  std::unique_ptr<char[]> LongLineStart;
};

LineList::Iterator::Iterator(const LineList* list, std::size_t piece) : list_(list), piece_(piece) {
  Load();
}

void LineList::Iterator::Load() {
  if (piece_ == list_->pieces_.size()) {
    return;
  }
  const Piece& piece = list_->pieces_[piece_];
  if (const auto* made = std::get_if<MadeLine>(&piece.Part)) {
    const std::string_view text = *made->Text;
    const auto size = static_cast<std::int64_t>(text.size());
    current_ = {text, text, &piece, 0, size, size};
    return;
  }
  if (const auto* held = std::get_if<HeldRun>(&piece.Part)) {
    LoadHeld(piece, *held);
    return;
  }
  const std::string_view bytes = std::get<TextRun>(piece.Part).Bytes;
  const auto offset = static_cast<std::size_t>(offset_);
  const std::size_t textEnd = FindBreak(bytes, offset);
  const std::size_t next = SkipBreak(bytes, textEnd);
  current_ = {bytes.substr(offset, textEnd - offset),
              bytes.substr(offset, next - offset),
              &piece,
              0,
              static_cast<std::int64_t>(textEnd - offset),
              static_cast<std::int64_t>(next - offset)};
}

// A file counted with CR LF breaks only, whose bytes now show another break, has changed since.
void LineList::Iterator::CheckBreak(const HeldText& held, std::string_view bytes, std::size_t at,
                                    bool atFileEnd) {
  if (!held.CrLfOnly || at == bytes.size()) {
    return;
  }
  const bool pair = bytes[at] == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n';
  if (!pair && (bytes[at] == '\n' || at + 1 < bytes.size() || atFileEnd)) {
    FailRead(held.Path);
  }
}

void LineList::Iterator::LoadHeld(const Piece& piece, const HeldRun& run) {
  if (!window_) {
    window_ = std::make_shared<HeldWindow>();
  }
  HeldWindow& window = *window_;
  const HeldText& held = *run.Held;
  const std::int64_t at = run.From + offset_;
  const std::int64_t end = run.From + run.Size;
  if (window.Text != &held) {
    window.Reopened.reset();
    window.Source = &HeldSource(held, window.Reopened);
    window.Sums.emplace(held);
  }
  if (window.Text != &held || at < window.Start ||
      at > window.Start + static_cast<std::int64_t>(window.Size)) {
    window.Text = &held;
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
    searched = textEnd - pos;  // from the line's start, which moves to the buffer's start below
    if (LineIsWhole(bytes, textEnd, readTo == end)) {
      CheckBreak(held, bytes, textEnd, readTo == held.Length);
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
      LoadLongLine(piece, held, at, end);
      return;
    }
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(WindowStretch - window.Size), end - readTo));
    window.Size += ReadHeldAgain(held, *window.Source, readTo, window.Buffer.get() + window.Size,
                                 wanted, &*window.Sums);
  }
}

// A line that fills the whole buffer: its start is kept aside, and the rest is only looked
// through for its break, a buffer at a time. Only an include statement, which the first seven
// bytes tell, is ever wanted whole.
void LineList::Iterator::LoadLongLine(const Piece& piece, const HeldText& held, std::int64_t at,
                                      std::int64_t end) {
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
          ReadHeldAgain(held, *window.Source, from, window.Buffer.get() + carried,
                        static_cast<std::size_t>(std::min<std::int64_t>(
                            static_cast<std::int64_t>(WindowStretch - carried), end - from)),
                        &*window.Sums);
    }
    const std::string_view bytes(window.Buffer.get(), window.Size);
    const std::int64_t readTo = window.Start + static_cast<std::int64_t>(window.Size);
    const std::size_t textEnd = FindBreak(bytes, 0);
    if (LineIsWhole(bytes, textEnd, readTo == end)) {
      CheckBreak(held, bytes, textEnd, readTo == held.Length);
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
    carried = bytes.back() == '\r' ? 1 : 0;  // a CR at the edge waits for its LF, as above
    from = readTo;
  }
}

LineList::Iterator& LineList::Iterator::operator++() {
  const Piece& piece = list_->pieces_[piece_];
  offset_ += current_.RawSize;
  ++linesInPiece_;
  if (std::holds_alternative<MadeLine>(piece.Part) || offset_ >= piece.Size()) {
    if (const auto* run = std::get_if<HeldRun>(&piece.Part)) {
      // Gone through to its end: the lines must be the ones counted, and the file as it was.
      if (linesInPiece_ != piece.Lines) {
        FailRead(run->Held->Path);
      }
      FailIfChanged(*run->Held, *window_->Source);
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
  const HeldText& held = *std::get<HeldRun>(line.Source->Part).Held;
  std::unique_ptr<InputFile> reopened;
  InputFile& source = HeldSource(held, reopened);
  const std::size_t start = text.size();
  text.resize(start + static_cast<std::size_t>(line.TextSize));
  for (std::size_t done = start; done < text.size();) {
    done += ReadHeldAgain(held, source, line.HeldAt + static_cast<std::int64_t>(done - start),
                          text.data() + done, text.size() - done);
  }
  if (FindBreak(text, start) != text.size()) {
    FailRead(held.Path);  // a break where there was none: changed since
  }
}

std::int64_t LineList::Piece::Size() const {
  if (const auto* held = std::get_if<HeldRun>(&Part)) {
    return held->Size;
  }
  if (const auto* made = std::get_if<MadeLine>(&Part)) {
    return static_cast<std::int64_t>(made->Text->size());
  }
  return static_cast<std::int64_t>(std::get<TextRun>(Part).Bytes.size());
}

std::string_view LineList::AppendMade(std::string line) {
  auto text = std::make_shared<const std::string>(std::move(line));
  const std::string_view kept = *text;
  pieces_.push_back({MadeLine{std::move(text)}, 1});
  ++count_;
  return kept;
}

void LineList::AppendRun(std::shared_ptr<const void> owner, std::string_view bytes,
                         std::int64_t lines) {
  if (lines == 0) {
    return;
  }
  pieces_.push_back({TextRun{bytes, std::move(owner)}, lines});
  count_ += lines;
}

void LineList::AppendHeld(std::shared_ptr<const HeldText> held, std::int64_t lines) {
  if (lines == 0) {
    return;
  }
  const std::int64_t length = held->Length;
  pieces_.push_back({HeldRun{std::move(held), 0, length}, lines});
  count_ += lines;
}

namespace {

// Grows `last` by `line`, of the piece `source`, when the line's raw text follows the piece's own
// in one buffer or held file: the raw text of consecutive lines splits again into the same lines.
bool Extend(LineList::Piece& last, const LineList::Piece& source, const LineList::LineRef& line) {
  if (const auto* held = std::get_if<LineList::HeldRun>(&source.Part)) {
    auto* run = std::get_if<LineList::HeldRun>(&last.Part);
    if (run == nullptr || run->Held != held->Held || run->From + run->Size != line.HeldAt) {
      return false;
    }
    run->Size += line.RawSize;
    return true;
  }
  if (const auto* text = std::get_if<LineList::TextRun>(&source.Part)) {
    auto* run = std::get_if<LineList::TextRun>(&last.Part);
    if (run == nullptr || run->Owner != text->Owner ||
        run->Bytes.data() + run->Bytes.size() != line.Raw.data()) {
      return false;
    }
    run->Bytes = std::string_view(run->Bytes.data(), run->Bytes.size() + line.Raw.size());
    return true;
  }
  return false;  // a made line stands alone
}

}  // namespace

void LineList::AppendLine(const LineRef& line) {
  const Piece& source = *line.Source;
  if (!pieces_.empty() && Extend(pieces_.back(), source, line)) {
    ++pieces_.back().Lines;
    ++count_;
    return;
  }
  if (const auto* held = std::get_if<HeldRun>(&source.Part)) {
    pieces_.push_back({HeldRun{held->Held, line.HeldAt, line.RawSize}, 1});
  } else if (const auto* text = std::get_if<TextRun>(&source.Part)) {
    pieces_.push_back({TextRun{line.Raw, text->Owner}, 1});
  } else {
    pieces_.push_back({source.Part, 1});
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

void LineList::AppendRange(const Piece& piece, std::int64_t from, std::int64_t size,
                           std::int64_t lines) {
  if (lines == 0) {
    return;
  }
  if (const auto* held = std::get_if<HeldRun>(&piece.Part)) {
    pieces_.push_back({HeldRun{held->Held, held->From + from, size}, lines});
  } else {
    const TextRun& text = std::get<TextRun>(piece.Part);
    pieces_.push_back(
        {TextRun{text.Bytes.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(size)),
                 text.Owner},
         lines});
  }
  count_ += lines;
}

}  // namespace bulkjoin
