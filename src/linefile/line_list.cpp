#include "linefile/line_list.h"

#include <cassert>
#include <utility>

#include "linefile/line_split.h"

namespace bulkjoin {

LineList::Iterator::Iterator(const LineList* list, std::size_t piece) : list_(list), piece_(piece) {
  Load();
}

void LineList::Iterator::Load() {
  if (piece_ == list_->pieces_.size()) {
    return;
  }
  const Piece& piece = list_->pieces_[piece_];
  assert(piece.Held == nullptr && "held lines are written, never iterated");
  if (piece.MadeLine) {
    current_ = {piece.Bytes, piece.Bytes, &piece};
    return;
  }
  const std::size_t textEnd = FindBreak(piece.Bytes, offset_);
  const std::size_t next = SkipBreak(piece.Bytes, textEnd);
  current_ = {piece.Bytes.substr(offset_, textEnd - offset_),
              piece.Bytes.substr(offset_, next - offset_), &piece};
}

LineList::Iterator& LineList::Iterator::operator++() {
  const Piece& piece = list_->pieces_[piece_];
  offset_ += current_.Raw.size();
  if (piece.MadeLine || offset_ >= piece.Bytes.size()) {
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
  pieces_.push_back({{}, lines, false, text, std::move(held)});
  count_ += lines;
}

void LineList::AppendLine(const LineRef& line) {
  const Piece& source = *line.Source;
  if (!pieces_.empty()) {
    Piece& last = pieces_.back();
    // The raw text of consecutive lines splits again into the same lines, so they can share.
    if (!last.MadeLine && !source.MadeLine && last.Owner == source.Owner &&
        last.Bytes.data() + last.Bytes.size() == line.Raw.data()) {
      last.Bytes = std::string_view(last.Bytes.data(), last.Bytes.size() + line.Raw.size());
      ++last.Lines;
      ++count_;
      return;
    }
  }
  pieces_.push_back({line.Raw, 1, source.MadeLine, nullptr, source.Owner});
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
