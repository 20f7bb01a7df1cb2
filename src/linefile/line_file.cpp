#include "linefile/line_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "failure/failure.h"
#include "linefile/line_split.h"

namespace bulkjoin {

namespace {

constexpr std::string_view LineEnd = "\r\n";
constexpr const char* CannotCreate = "Impossible de créer le fichier ";

// Gathers small pieces of the output into large writes; large pieces go out as they stand.
class ChunkedWriter {
 public:
  explicit ChunkedWriter(OutputFile& out) : out_(out), buffer_(new char[Capacity]) {}

  void Put(std::string_view bytes) {
    if (bytes.size() >= DirectWrite) {
      Flush();
      WriteOut(bytes);
      return;
    }
    if (used_ + bytes.size() > Capacity) {
      Flush();
    }
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }

  void Flush() {
    WriteOut({buffer_.get(), used_});
    used_ = 0;
  }

 private:
  static constexpr std::size_t Capacity = std::size_t{1} << 20;
  static constexpr std::size_t DirectWrite = std::size_t{1} << 16;

  void WriteOut(std::string_view bytes) {
    if (!bytes.empty() && !out_.Write(bytes.data(), bytes.size())) {
      Fail(FailureKind::EWriteError, "Erreur d'écriture dans le flux");
    }
  }

  OutputFile& out_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

// Writes raw file text with every line break made CR LF. Runs of lines that already end in CR LF
// go out as they stand.
void PutRawText(ChunkedWriter& writer, std::string_view text) {
  std::size_t spanStart = 0;
  for (;;) {
    const std::size_t lone = FindLoneBreak(text, spanStart);
    if (lone == text.size()) {
      break;
    }
    writer.Put(text.substr(spanStart, lone - spanStart));
    writer.Put(LineEnd);
    spanStart = lone + 1;
  }
  const std::string_view rest = text.substr(spanStart);
  writer.Put(rest);
  if (!rest.empty() && rest.back() != '\n') {  // the last line had no break
    writer.Put(LineEnd);
  }
}

}  // namespace

LineList ReadLineFile(FileSystem& files, const std::string& path, ReadFacts& facts) {
  FileBytes bytes;
  switch (files.ReadAll(path, bytes)) {
    case ReadOutcome::Read:
      break;
    case ReadOutcome::CannotOpen:
      Fail(FailureKind::EFOpenError, "Impossible d'ouvrir le fichier ", path);
    case ReadOutcome::ReadFailed:
      Fail(FailureKind::EReadError, "Erreur de lecture du fichier ", path);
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

  ChunkedWriter writer(*out);
  for (const LineList::Piece& piece : lines.Pieces()) {
    if (piece.MadeLine) {
      writer.Put(piece.Bytes);
      writer.Put(LineEnd);
    } else {
      PutRawText(writer, piece.Bytes);
    }
  }
  writer.Flush();
  if (!out->Close()) {
    Fail(FailureKind::EWriteError, "Erreur d'écriture dans le flux");
  }
}

bool FileIsPresent(FileSystem& files, const std::string& path) {
  return !path.empty() && files.IsPresent(path);
}

}  // namespace bulkjoin
