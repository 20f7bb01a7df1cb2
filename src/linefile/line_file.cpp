#include "linefile/line_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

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

// Held files are read in stretches of this size, through buffers that serve every file, so that a
// gigabyte of includes costs no fresh memory.
constexpr std::size_t Stretch = std::size_t{1} << 20;

// Two: a large held file is scanned in two halves at once, one on a second thread.
char* StretchBuffer(std::size_t which) {
  static const std::shared_ptr<char[]> buffers = LargeBuffer(2 * Stretch);
  return buffers.get() + which * Stretch;
}

// What scanning a part of a held file found.
struct PartScan {
  LineTally Tally;
  std::int64_t Length = 0;  // the bytes before the first NUL
  bool CutAtNul = false;
  bool EndedEarly = false;  // the file ended before the part did
  bool Readable = true;
};

// Scans the bytes of `file` from `from` up to `to`, or to its real end when `to` is negative.
// Reading goes on past a NUL byte, so that a file that cannot be read fails wherever it fails.
PartScan ScanPart(HeldFile& file, std::int64_t from, std::int64_t to, char* buffer) noexcept {
  PartScan part;
  for (std::int64_t offset = from; to < 0 || offset < to;) {
    const std::size_t wanted =
        to < 0 ? Stretch : static_cast<std::size_t>(std::min<std::int64_t>(Stretch, to - offset));
    std::size_t got = 0;
    if (!file.ReadAt(offset, buffer, wanted, got)) {
      part.Readable = false;
      return part;
    }
    if (got == 0) {
      part.EndedEarly = to >= 0;
      return part;
    }
    offset += static_cast<std::int64_t>(got);
    if (part.CutAtNul) {
      continue;
    }
    std::string_view text(buffer, got);
    const std::size_t nul = text.find('\0');
    part.CutAtNul = nul != std::string_view::npos;
    text = text.substr(0, nul);
    part.Tally.Add(text);
    part.Length += static_cast<std::int64_t>(text.size());
  }
  return part;
}

// Reads a held file to its real end once, to count its lines, find its first NUL byte and see
// whether its bytes can be copied as they stand. From two stretches on, the second half is scanned
// on a second thread meanwhile: scanning costs about as much as reading. Measured on the 1 GiB
// benchmark deck, 15 paired runs: the run takes 8% longer with one thread (0.70 s against 0.66 s);
// at 50 MiB the two are level.
LineList ReadHeld(std::shared_ptr<HeldFile> file, const std::string& path, bool& cutAtNul) {
  auto held = std::make_shared<HeldText>();
  held->File = std::move(file);
  held->Path = path;
  HeldFile& source = *held->File;
  const std::int64_t size = source.Size();
  const std::int64_t stretches = size / static_cast<std::int64_t>(Stretch);
  const std::int64_t middle =
      stretches >= 2 ? stretches / 2 * static_cast<std::int64_t>(Stretch) : -1;

  // Both buffers are taken before a second thread runs: running out of memory here is reported
  // like anywhere else, and nothing can throw while the thread is out.
  char* const firstBuffer = StretchBuffer(0);
  char* const secondBuffer = StretchBuffer(1);
  PartScan first;
  PartScan second;
  if (middle < 0) {
    first = ScanPart(source, 0, -1, firstBuffer);
  } else {
    std::thread helper;
    try {
      helper = std::thread([&] { second = ScanPart(source, middle, -1, secondBuffer); });
    } catch (const std::system_error&) {
      // No second thread to be had: the halves are scanned one after the other.
    } catch (const std::bad_alloc&) {
    }
    first = ScanPart(source, 0, middle, firstBuffer);
    if (helper.joinable()) {
      helper.join();
    } else {
      second = ScanPart(source, middle, -1, secondBuffer);
    }
  }
  if (!first.Readable || !second.Readable) {
    FailRead(path);
  }
  // What was counted must be what the file holds: a writer that ignored the lock meanwhile has
  // made the count worthless.
  FailIfChanged(*held);
  // The second half counts unless the file ends in the first, at a NUL byte or its last byte.
  if (middle >= 0 && !first.CutAtNul && !first.EndedEarly) {
    first.Tally.Append(second.Tally);
    first.Length += second.Length;
    first.CutAtNul = second.CutAtNul;
  }
  cutAtNul = first.CutAtNul;
  held->Length = first.Length;
  held->CrLfOnly = first.Tally.CrLfOnly();
  held->EndsWithBreak = first.Tally.EndsWithBreak();
  LineList lines;
  lines.AppendHeld(std::move(held), first.Tally.Lines());
  return lines;
}

// Writes the lines of a piece of held file: copied file to file when every break is CR LF already,
// otherwise read again stretch by stretch with the breaks made CR LF. Bytes that pass through
// memory are counted again on the way: other lines than counted, or another break in a file of
// CR LF breaks only, mean that the file changed.
void PutHeldText(OutputWriter& writer, const LineList::Piece& piece) {
  // A short run of lines, such as those between two include statements, is read into the block
  // being gathered: a copy of its own would cost a write of the block so far, and a job, for it.
  constexpr std::int64_t LeastCopy = std::int64_t{64} << 10;
  const HeldText& held = *piece.Held;
  const std::int64_t end = piece.HeldFrom + piece.HeldSize;
  if (held.CrLfOnly && piece.HeldSize >= LeastCopy) {
    writer.PutHeldCopy(held, piece.HeldFrom, piece.HeldSize);
    if (end == held.Length && held.Length > 0 && !held.EndsWithBreak) {
      writer.Put(LineEnd);
    }
    return;
  }
  FailIfChanged(held);
  char* buffer = StretchBuffer(0);
  BreakCount count;
  std::size_t carried = 0;  // a CR at the end of a stretch waits for the LF that may follow it
  for (std::int64_t offset = piece.HeldFrom; offset < end;) {
    const auto wanted = static_cast<std::size_t>(
        std::min(static_cast<std::int64_t>(Stretch - carried), end - offset));
    const std::size_t got = ReadHeldAgain(held, offset, buffer + carried, wanted);
    offset += static_cast<std::int64_t>(got);
    const std::string_view text(buffer, carried + got);
    const bool final = offset == end;
    carried = !final && text.back() == '\r' ? 1 : 0;
    PutRawText(writer, text.substr(0, text.size() - carried), count, final);
    if (carried != 0) {
      buffer[0] = '\r';
    }
  }
  if (count.Breaks != piece.Lines || (held.CrLfOnly && count.LoneBreakSeen)) {
    FailRead(held.Path);
  }
  FailIfChanged(held);
}

// Writes every line to `out`, which was emptied.
void WriteLines(OutputFile& out, const LineList& lines) {
  std::int64_t expectedSize = 0;
  for (const LineList::Piece& piece : lines.Pieces()) {
    expectedSize +=
        piece.Held != nullptr ? piece.HeldSize : static_cast<std::int64_t>(piece.Bytes.size());
  }
  OutputWriter writer(out, expectedSize);
  try {
    for (const LineList::Piece& piece : lines.Pieces()) {
      if (piece.MadeLine) {
        writer.Put(piece.Bytes);
        writer.Put(LineEnd);
      } else if (piece.Held != nullptr) {
        PutHeldText(writer, piece);
      } else {
        BreakCount count;
        PutRawText(writer, piece.Bytes, count);
      }
    }
  } catch (...) {
    writer.ThrowEarlierFailure();
    throw;
  }
  writer.Finish();
}

}  // namespace

LineList ReadLineFile(FileSystem& files, const std::string& path, ReadFacts& facts) {
  std::shared_ptr<HeldFile> held;
  switch (files.Hold(path, held, facts.Identity)) {
    case ReadOutcome::Read:
      return ReadHeld(std::move(held), path, facts.CutAtNul);
    case ReadOutcome::CannotOpen:
      Fail(FailureKind::EFOpenError, french::CannotOpen, path);
    case ReadOutcome::ReadFailed:
      FailRead(path);
    case ReadOutcome::NotHeld:
      break;
  }
  FileBytes bytes;
  switch (files.ReadAll(path, bytes)) {
    case ReadOutcome::Read:
      break;
    case ReadOutcome::CannotOpen:
    case ReadOutcome::NotHeld:
      Fail(FailureKind::EFOpenError, french::CannotOpen, path);
    case ReadOutcome::ReadFailed:
      FailRead(path);
  }
  std::string_view text(bytes.Data.get(), static_cast<std::size_t>(bytes.Size));
  const std::size_t nul = text.find('\0');
  facts = {bytes.Identity, nul != std::string_view::npos};
  text = text.substr(0, nul);

  LineList lines;
  lines.AppendRun(std::shared_ptr<const char[]>(std::move(bytes.Data)), text, CountLines(text));
  return lines;
}

void WriteLineFile(FileSystem& files, const std::string& path, const LineList& lines,
                   const std::vector<FileIdentity>& inputs) {
  std::unique_ptr<OutputFile> out = files.OpenOutput(path);
  if (!out) {
    Fail(FailureKind::EFCreateError, french::CannotCreate, path);
  }
  if (std::find(inputs.begin(), inputs.end(), out->Identity()) != inputs.end()) {
    Fail(FailureKind::EFCreateError, french::CannotCreate, path, french::ReadByTheMerge);
  }
  if (!out->Truncate()) {
    Fail(FailureKind::EFCreateError, french::CannotCreate, path);
  }
  // From here on a failure would leave a partial deck under the output's name, which a user could
  // take for a merged one: it is removed before the failure is reported.
  try {
    WriteLines(*out, lines);
    if (!out->Close()) {
      FailWrite();
    }
  } catch (...) {
    out->Discard();
    throw;
  }
}

bool FileIsPresent(FileSystem& files, const std::string& path) {
  return !path.empty() && files.IsPresent(path);
}

void FailRead(const std::string& path) {
  Fail(FailureKind::EReadError, french::CannotRead, path);
}

void FailWrite() {
  Fail(FailureKind::EWriteError, french::CannotWrite);
}

}  // namespace bulkjoin
