#include "linefile/line_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "failure/failure.h"
#include "linefile/line_split.h"
#include "linefile/output_writer.h"

namespace bulkjoin {

namespace {

constexpr std::string_view LineEnd = "\r\n";
constexpr const char* CannotCreate = "Impossible de créer le fichier ";

// How long the bytes given to the writer stay as they are.
enum class Bytes {
  Lasting,  // in a list's buffer, valid until the output is finished
  Passing,  // in a buffer that is used again: they must be copied
};

// Writes raw file text with every line break made CR LF. Runs of lines that already end in CR LF
// go out as they stand. Unless the text is `final`, its last line goes on in the next text.
void PutRawText(OutputWriter& writer, std::string_view text, Bytes bytes, bool final = true) {
  const auto put = [&writer, bytes](std::string_view span) {
    if (bytes == Bytes::Lasting) {
      writer.PutLasting(span);
    } else {
      writer.Put(span);
    }
  };
  std::size_t spanStart = 0;
  for (;;) {
    const std::size_t lone = FindLoneBreak(text, spanStart);
    if (lone == text.size()) {
      break;
    }
    put(text.substr(spanStart, lone - spanStart));
    writer.Put(LineEnd);
    spanStart = lone + 1;
  }
  const std::string_view rest = text.substr(spanStart);
  put(rest);
  if (final && !rest.empty() && rest.back() != '\n') {  // the last line had no break
    writer.Put(LineEnd);
  }
}

// Held files are read in stretches of this size, through one buffer that serves every file, so
// that a gigabyte of includes costs no fresh memory.
constexpr std::size_t Stretch = std::size_t{1} << 20;

char* StretchBuffer() {
  static const std::unique_ptr<char[]> buffer(new char[Stretch]);
  return buffer.get();
}

[[noreturn]] void FailRead(const std::string& path) {
  Fail(FailureKind::EReadError, "Erreur de lecture du fichier ", path);
}

// Reads a held file to its real end once, to count its lines, find its first NUL byte and see
// whether its bytes can be copied as they stand.
LineList ReadHeld(std::shared_ptr<HeldFile> file, const std::string& path, bool& cutAtNul) {
  auto held = std::make_shared<HeldText>();
  held->File = std::move(file);
  held->Path = path;
  LineTally tally;
  char* buffer = StretchBuffer();
  cutAtNul = false;
  for (std::int64_t offset = 0;;) {
    std::size_t got = 0;
    if (!held->File->ReadAt(offset, buffer, Stretch, got)) {
      FailRead(path);
    }
    if (got == 0) {
      break;
    }
    offset += static_cast<std::int64_t>(got);
    if (cutAtNul) {
      continue;
    }
    std::string_view text(buffer, got);
    const std::size_t nul = text.find('\0');
    cutAtNul = nul != std::string_view::npos;
    text = text.substr(0, nul);
    tally.Add(text);
    held->Length += static_cast<std::int64_t>(text.size());
  }
  held->CrLfOnly = tally.CrLfOnly();
  held->EndsWithBreak = tally.EndsWithBreak();
  LineList lines;
  lines.AppendHeld(std::move(held), tally.Lines());
  return lines;
}

// Writes a held file's lines: copied file to file when every break is CR LF already, otherwise
// read again stretch by stretch with the breaks made CR LF. A file that changed since it was read
// (shorter, or with a NUL byte now) fails as unreadable rather than give other lines than counted.
void PutHeldText(OutputWriter& writer, const HeldText& held) {
  if (held.CrLfOnly) {
    writer.PutHeldCopy(held);
    if (held.Length > 0 && !held.EndsWithBreak) {
      writer.Put(LineEnd);
    }
    return;
  }
  char* buffer = StretchBuffer();
  std::size_t carried = 0;  // a CR at the end of a stretch waits for the LF that may follow it
  for (std::int64_t offset = 0; offset < held.Length;) {
    const auto wanted = static_cast<std::size_t>(
        std::min(static_cast<std::int64_t>(Stretch - carried), held.Length - offset));
    std::size_t got = 0;
    if (!held.File->ReadAt(offset, buffer + carried, wanted, got) || got == 0) {
      FailRead(held.Path);
    }
    offset += static_cast<std::int64_t>(got);
    const std::string_view text(buffer, carried + got);
    if (text.find('\0') != std::string_view::npos) {
      FailRead(held.Path);
    }
    const bool final = offset == held.Length;
    carried = !final && text.back() == '\r' ? 1 : 0;
    PutRawText(writer, text.substr(0, text.size() - carried), Bytes::Passing, final);
    if (carried != 0) {
      buffer[0] = '\r';
    }
  }
}

}  // namespace

LineList ReadLineFile(FileSystem& files, const std::string& path, ReadFacts& facts, LineUse use) {
  if (use == LineUse::Written) {
    std::shared_ptr<HeldFile> held;
    switch (files.Hold(path, held, facts.Identity)) {
      case ReadOutcome::Read:
        return ReadHeld(std::move(held), path, facts.CutAtNul);
      case ReadOutcome::CannotOpen:
        Fail(FailureKind::EFOpenError, "Impossible d'ouvrir le fichier ", path);
      case ReadOutcome::ReadFailed:
        FailRead(path);
      case ReadOutcome::NotHeld:
        break;
    }
  }
  FileBytes bytes;
  switch (files.ReadAll(path, bytes)) {
    case ReadOutcome::Read:
      break;
    case ReadOutcome::CannotOpen:
    case ReadOutcome::NotHeld:
      Fail(FailureKind::EFOpenError, "Impossible d'ouvrir le fichier ", path);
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
    Fail(FailureKind::EFCreateError, CannotCreate, path);
  }
  if (std::find(inputs.begin(), inputs.end(), out->Identity()) != inputs.end()) {
    Fail(FailureKind::EFCreateError, CannotCreate, path, " : ce fichier est lu par la fusion");
  }
  if (!out->Truncate()) {
    Fail(FailureKind::EFCreateError, CannotCreate, path);
  }

  {
    OutputWriter writer(*out);
    try {
      for (const LineList::Piece& piece : lines.Pieces()) {
        if (piece.MadeLine) {
          writer.Put(piece.Bytes);
          writer.Put(LineEnd);
        } else if (piece.Held != nullptr) {
          PutHeldText(writer, *piece.Held);
        } else {
          PutRawText(writer, piece.Bytes, Bytes::Lasting);
        }
      }
    } catch (const Failure&) {
      writer.ThrowEarlierFailure();
      throw;
    }
    writer.Finish();
  }
  if (!out->Close()) {
    Fail(FailureKind::EWriteError, "Erreur d'écriture dans le flux");
  }
}

bool FileIsPresent(FileSystem& files, const std::string& path) {
  return !path.empty() && files.IsPresent(path);
}

}  // namespace bulkjoin
