// Writing lists of lines: every line break made CR LF, held files copied or read again.
#include "linefile/line_file.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "failure/failure.h"
#include "failure/french_texts.h"
#include "linefile/line_file_failures.h"
#include "linefile/line_split.h"
#include "linefile/output_writer.h"

namespace bulkjoin {

namespace {

constexpr std::string_view LineEnd = "\r\n";

// Writes raw file text with every line break made CR LF, and counts the breaks written (with the
// one added after a last line that had none, one per line). Unless the text is `final`, its last
// line goes on in the next text; such text must not end in a CR, which could be half of a CR LF
// pair.
void PutRawText(OutputWriter& writer, std::string_view text, BreakCount& count, bool final = true) {
  // Text is copied into the block being gathered in pieces that fit even if every byte became
  // two; a block with too little room left for a worthwhile piece is closed instead.
  constexpr std::size_t LeastPiece = std::size_t{4} << 10;
  const bool lastLineOpen = final && !text.empty() && text.back() != '\n' && text.back() != '\r';
  while (!text.empty()) {
    std::size_t room = writer.RoomLeft();
    if (room < 2 * LeastPiece + CopySlack) {
      room = OutputWriter::BlockSize;
    }
    std::size_t size = std::min(text.size(), (room - CopySlack) / 2);
    if (size < text.size() && text[size - 1] == '\r') {
      --size;  // a CR LF pair stays in one piece
    }
    char* out = writer.Room(2 * size + CopySlack);
    writer.Filled(CopyWithCrLf(text.substr(0, size), out, count));
    text.remove_prefix(size);
  }
  if (lastLineOpen) {  // the last line had no break
    writer.Put(LineEnd);
    ++count.Breaks;
  }
}

// Writes the lines of a piece of held file: copied file to file when every break is CR LF already,
// otherwise read again stretch by stretch with the breaks made CR LF. Bytes that pass through
// memory are counted and summed again on the way: other lines than counted, another break in a
// file of CR LF breaks only, or other sums, mean that the file changed. A file closed once counted
// is opened again for this, read through memory and closed again at once: copies are made on the
// writing thread, which may lag far behind, and so many files opened again for them could run the
// run out of handles.
void PutHeldText(OutputWriter& writer, const LineList::HeldRun& run, std::int64_t lines,
                 HeldInputs& inputs) {
  // A run of lines under a few megabytes, a component file or the lines between two include
  // statements, is read into the block being gathered: its copy would be a job of its own on the
  // writing thread, which this thread would only wait for, where reading it here keeps both threads
  // at work. Measured on 1,500 files of 900 KB of CR LF lines, 4 paired runs: 0.59 s against
  // 0.74 s when copied from 64 KiB on; the 50 MiB benchmark deck, 0.030 s against 0.034 s; files of
  // 48 MiB, still copied, as before.
  constexpr std::int64_t LeastCopy = std::int64_t{4} << 20;
  const HeldText& held = *run.Held;
  const std::int64_t end = run.From + run.Size;
  if (held.CrLfOnly && run.Size >= LeastCopy && held.File != nullptr) {
    writer.PutHeldCopy(held, run.From, run.Size);
    if (end == held.Length && held.Length > 0 && !held.EndsWithBreak) {
      writer.Put(LineEnd);
    }
    return;
  }
  std::unique_ptr<InputFile> reopened;
  InputFile& source = HeldSource(held, reopened);
  char* buffer = inputs.StretchBuffer(0);
  BreakCount count;
  SumCheck sums(held);
  std::size_t carried = 0;  // a CR at the end of a stretch waits for the LF that may follow it
  for (std::int64_t offset = run.From; offset < end;) {
    const auto wanted = static_cast<std::size_t>(
        std::min(static_cast<std::int64_t>(HeldStretch - carried), end - offset));
    const std::size_t got = ReadHeldAgain(held, source, offset, buffer + carried, wanted, &sums);
    offset += static_cast<std::int64_t>(got);
    const std::string_view text(buffer, carried + got);
    const bool final = offset == end;
    carried = !final && text.back() == '\r' ? 1 : 0;
    PutRawText(writer, text.substr(0, text.size() - carried), count, final);
    if (carried != 0) {
      buffer[0] = '\r';
    }
  }
  if (count.Breaks != lines || (held.CrLfOnly && count.LoneBreakSeen)) {
    FailRead(held.Path);
  }
  FailIfChanged(held, source);
}

std::int64_t ExpectedSize(const LineList& lines) {
  std::int64_t size = 0;
  for (const LineList::Piece& piece : lines.Pieces()) {
    size += piece.Size();
  }
  return size;
}

// Writes every line to `out`.
void WriteLines(OutputFile& out, const LineList& lines, std::int64_t expectedSize,
                HeldInputs& inputs) {
  OutputWriter writer(out, expectedSize);
  try {
    for (const LineList::Piece& piece : lines.Pieces()) {
      if (const auto* made = std::get_if<LineList::MadeLine>(&piece.Part)) {
        writer.Put(*made->Text);
        writer.Put(LineEnd);
      } else if (const auto* held = std::get_if<LineList::HeldRun>(&piece.Part)) {
        PutHeldText(writer, *held, piece.Lines, inputs);
      } else {
        BreakCount count;
        PutRawText(writer, std::get<LineList::TextRun>(piece.Part).Bytes, count);
      }
    }
  } catch (...) {
    writer.ThrowEarlierFailure();
    throw;
  }
  writer.Finish();
}

}  // namespace

void WriteLineFile(FileSystem& files, const std::string& path, const LineList& lines,
                   const std::vector<FileIdentity>& inputs, HeldInputs& held) {
  bool tooManyOpen = false;
  const std::int64_t expectedSize = ExpectedSize(lines);
  std::unique_ptr<OutputFile> out =
      files.OpenOutput(path, expectedSize, held.Identities(), tooManyOpen);
  if (!out) {
    if (tooManyOpen) {
      FailTooManyOpen();
    }
    Fail(FailureKind::EFCreateError, french::CannotCreate, path);
  }
  // Dropped, the output is rolled back: the name keeps what it held, and the temporary file goes.
  const std::optional<FileIdentity> previous = out->Previous();
  if (previous && std::find(inputs.begin(), inputs.end(), *previous) != inputs.end()) {
    Fail(FailureKind::EFCreateError, french::CannotCreate, path, french::ReadByTheMerge);
  }
  WriteLines(*out, lines, expectedSize, held);
  if (!out->Commit()) {
    switch (out->Refusal()) {
      case NameRefusal::Held:
        Fail(FailureKind::EFCreateError, french::CannotCreate, path);
      case NameRefusal::FolderOrMount:
        Fail(FailureKind::EFCreateError, french::CannotCreate, path, french::ReplaceRefused);
      case NameRefusal::None:
        break;
    }
    FailWrite();
  }
}

void FailWrite() {
  Fail(FailureKind::EWriteError, french::CannotWrite);
}

}  // namespace bulkjoin
