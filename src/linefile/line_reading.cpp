// Reading files into lists of lines: small files whole, large ones counted and held.
#include "linefile/line_file.h"

#include <algorithm>
#include <atomic>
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

namespace bulkjoin {

namespace {

// What scanning a part of a held file found.
struct PartScan {
  LineTally Tally;
  std::int64_t Length = 0;  // the bytes before the first NUL
  bool CutAtNul = false;
  bool EndedEarly = false;  // the file ended before the part did
  bool Readable = true;
};

// Scans the bytes of `file` from `from` up to `to`, hashing them block by block into `sums`, and
// stops at the first NUL byte: nothing after it is used, and a sparse file of zeros costs no more
// than its first stretch. The scan of a file's second half stops too once `cutBefore` tells that
// the first half holds a NUL. `from` is the start of a block, and `to` the end of one or of the
// file, so that each thread hashes whole blocks of its own.
PartScan ScanPart(InputFile& file, std::int64_t from, std::int64_t to, char* buffer,
                  std::uint64_t* sums, const std::atomic<bool>* cutBefore,
                  bool findStatements) noexcept {
  PartScan part;
  part.Tally = LineTally(findStatements);
  BlockHashes hashes(sums);
  for (std::int64_t offset = from; offset < to;) {
    if (cutBefore != nullptr && cutBefore->load(std::memory_order_relaxed)) {
      break;
    }
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(HeldStretch, to - offset));
    std::size_t got = 0;
    if (!file.ReadAt(offset, buffer, wanted, got)) {
      part.Readable = false;
      break;
    }
    if (got == 0) {
      part.EndedEarly = true;
      break;
    }
    // Counted and hashed a cache's worth at a time, so that the hash finds the bytes that the
    // count has just brought in.
    std::string_view text(buffer, got);
    const std::size_t nul = text.find('\0');
    part.CutAtNul = nul != std::string_view::npos;
    text = text.substr(0, nul);
    for (std::size_t at = 0; at < text.size(); at += CachedPiece) {
      const std::string_view piece = text.substr(at, CachedPiece);
      part.Tally.Add(piece);
      hashes.Add(offset + static_cast<std::int64_t>(at), piece);
    }
    part.Length += static_cast<std::int64_t>(text.size());
    offset += static_cast<std::int64_t>(got);
    if (part.CutAtNul) {
      break;
    }
  }
  // The block that the bytes before a NUL, or the file's last bytes, end in.
  hashes.Finish();
  return part;
}

// Reads a held file once, to count its lines, find its first NUL byte and see whether its bytes can
// be copied as they stand. It is read up to the size it had when it was opened: a file that grew
// or shrank since has another size, which the check that ends the scan sees, so no read is spent
// on finding the end. From two stretches on, the second half is scanned on a second thread
// meanwhile: scanning costs about as much as reading. Measured on the 1 GiB benchmark deck, 15
// paired runs: the run takes 8% longer with one thread (0.70 s against 0.66 s); at 50 MiB the two
// are level.
LineList ReadHeld(std::shared_ptr<HeldText> held, HeldInputs& inputs, ReadFacts& facts,
                  StatementSearch search) {
  const bool find = search == StatementSearch::On;
  InputFile& source = *held->File;
  const std::int64_t size = source.Size();
  const std::int64_t stretches = size / static_cast<std::int64_t>(HeldStretch);
  const std::int64_t middle =
      stretches >= 2 ? stretches / 2 * static_cast<std::int64_t>(HeldStretch) : -1;
  static_assert(static_cast<std::int64_t>(HeldStretch) % SumBlock == 0,
                "the halves meet at the edge of a block");

  // Both buffers were taken when the file was held, and the hashes here: nothing can throw while
  // the thread is out.
  char* const firstBuffer = inputs.StretchBuffer(0);
  char* const secondBuffer = inputs.StretchBuffer(1);
  held->Sums.assign(static_cast<std::size_t>((size + SumBlock - 1) / SumBlock), 0);
  std::uint64_t* const sums = held->Sums.data();
  PartScan first;
  PartScan second;
  std::atomic<bool> firstCut{false};
  if (middle < 0) {
    first = ScanPart(source, 0, size, firstBuffer, sums, nullptr, find);
  } else {
    std::thread helper;
    try {
      helper = StartHelperThread(
          [&] { second = ScanPart(source, middle, size, secondBuffer, sums, &firstCut, find); });
    } catch (const std::system_error&) {
      // No second thread to be had: the halves are scanned one after the other.
    } catch (const std::bad_alloc&) {
    }
    first = ScanPart(source, 0, middle, firstBuffer, sums, nullptr, find);
    firstCut.store(first.CutAtNul || first.EndedEarly);
    if (helper.joinable()) {
      helper.join();
    } else if (!firstCut.load()) {
      second = ScanPart(source, middle, size, secondBuffer, sums, nullptr, find);
    }
  }
  if (!first.Readable || !second.Readable) {
    FailRead(held->Path);
  }
  // What was counted must be what the file holds: a writer that ignored the lock meanwhile has
  // made the count worthless. That is not looked at here: every later pass over the file's bytes
  // ends by comparing the file with what it was when it was opened, before the count, and a file
  // opened again must be as it was then.
  if (held->OpenAgainIn != nullptr) {
    held->File.reset();
  }
  // The second half counts unless the file ends in the first, at a NUL byte or its last byte.
  if (middle >= 0 && !first.CutAtNul && !first.EndedEarly) {
    first.Tally.Append(second.Tally);
    first.Length += second.Length;
    first.CutAtNul = second.CutAtNul;
  }
  facts.CutAtNul = first.CutAtNul;
  held->Statements = first.Tally.TakeStatements();
  held->StatementsFound = find;
  facts.Statements = held->Statements;
  held->Sums.resize(static_cast<std::size_t>((first.Length + SumBlock - 1) / SumBlock));
  held->CutAtNul = first.CutAtNul;
  held->Lines = first.Tally.Lines();
  held->Length = first.Length;
  held->CrLfOnly = first.Tally.CrLfOnly();
  held->EndsWithBreak = first.Tally.EndsWithBreak();
  LineList lines;
  lines.AppendHeld(std::move(held), first.Tally.Lines());
  return lines;
}

// Reads a file that is not held into one buffer. One byte more than its size is asked for, so that
// the read that finds the end needs no second buffer; a file that grew meanwhile (or one that
// reports no size, as in /proc) is still read to its real end.
LineList ReadWhole(InputFile& file, const std::string& path, ReadFacts& facts,
                   StatementSearch search) {
  std::size_t capacity = static_cast<std::size_t>(std::max<std::int64_t>(file.Size(), 0)) + 1;
  std::shared_ptr<char[]> data = LargeBuffer(capacity);
  std::size_t done = 0;
  for (;;) {
    if (done == capacity) {
      capacity *= 2;
      std::shared_ptr<char[]> larger = LargeBuffer(capacity);
      std::memcpy(larger.get(), data.get(), done);
      data = std::move(larger);
    }
    std::size_t got = 0;
    if (!file.ReadAt(static_cast<std::int64_t>(done), data.get() + done, capacity - done, got)) {
      FailRead(path);
    }
    if (got == 0) {
      break;
    }
    done += got;
  }
  std::string_view text(data.get(), done);
  const std::size_t nul = text.find('\0');
  facts.CutAtNul = nul != std::string_view::npos;
  text = text.substr(0, nul);

  LineList lines;
  if (search == StatementSearch::Off) {
    lines.AppendRun(std::shared_ptr<const char[]>(std::move(data)), text, CountLines(text));
    return lines;
  }
  // A cache's worth at a time, so that a stretch where a line may start with 'i' is walked again
  // while it is still in the cache.
  LineTally tally(true);
  for (std::size_t at = 0; at < text.size(); at += CachedPiece) {
    tally.Add(text.substr(at, CachedPiece));
  }
  facts.Statements = tally.TakeStatements();
  lines.AppendRun(std::shared_ptr<const char[]>(std::move(data)), text, tally.Lines());
  return lines;
}

LineList ReadOpened(FileSystem& files, std::unique_ptr<InputFile> file, const std::string& path,
                    ReadFacts& facts, HeldInputs& held, StatementSearch search) {
  facts.Identity = file->Identity();
  std::shared_ptr<HeldText> counted = held.AlreadyCounted(*file);
  // A file counted without a search for statements is counted again when one is wanted.
  if (counted != nullptr && (counted->StatementsFound || search == StatementSearch::Off)) {
    facts.CutAtNul = counted->CutAtNul;
    if (search == StatementSearch::On) {
      facts.Statements = counted->Statements;
    }
    const std::int64_t count = counted->Lines;
    LineList lines;
    lines.AppendHeld(std::move(counted), count);
    return lines;
  }
  if (std::shared_ptr<HeldText> text = held.Hold(files, file, path)) {
    return ReadHeld(std::move(text), held, facts, search);
  }
  return ReadWhole(*file, path, facts, search);
}

}  // namespace

LineList ReadLineFile(FileSystem& files, const std::string& path, ReadFacts& facts,
                      HeldInputs& held, StatementSearch search) {
  std::unique_ptr<InputFile> file;
  switch (files.OpenInput(path, file)) {
    case OpenOutcome::Opened:
      break;
    case OpenOutcome::CannotOpen:
      Fail(FailureKind::EFOpenError, french::CannotOpen, path);
    case OpenOutcome::CannotRead:
      FailRead(path);
    case OpenOutcome::TooManyOpen:
      FailTooManyOpen();
  }
  return ReadOpened(files, std::move(file), path, facts, held, search);
}

std::optional<LineList> ReadLineFileIfItOpens(FileSystem& files, const std::string& path,
                                              ReadFacts& facts, HeldInputs& held,
                                              StatementSearch search) {
  std::unique_ptr<InputFile> file;
  if (path.empty() || files.OpenInput(path, file) != OpenOutcome::Opened) {
    return std::nullopt;
  }
  return ReadOpened(files, std::move(file), path, facts, held, search);
}

bool FileIsPresent(FileSystem& files, const std::string& path) {
  return !path.empty() && files.IsPresent(path);
}

void FailRead(const std::string& path) {
  Fail(FailureKind::EReadError, french::CannotRead, path);
}

void FailTooManyOpen() {
  Fail(FailureKind::EInOutError, french::TooManyOpen);
}

}  // namespace bulkjoin
