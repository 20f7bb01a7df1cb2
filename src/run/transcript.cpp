/*
 * Passes the program's lines to standard output and turns the codes that the console calls return
 * into failures. The first WriteLine asks what kind of output it has, and the answer holds for the
 * rest of the run. Text for a file or pipe collects in block_, which goes out when full or at
 * Flush, so a run must call Flush before it ends.
 */
#include "run/transcript.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "failure/failure.h"
#include "failure/french_texts.h"

namespace bulkjoin {

namespace {

constexpr unsigned char CtrlZ = 26;

}  // namespace

std::string ConsoleFailureText(int code) {
  for (const french::ConsoleText& known : french::ConsoleTexts) {
    if (known.Code == code) {
      return std::string(known.Text);
    }
  }
  return french::OtherConsoleFailure + std::to_string(code);
}

void Transcript::Check(int code) {
  if (code != 0) {
    Fail(FailureKind::EInOutError, ConsoleFailureText(code));
  }
}

void Transcript::WriteLine(std::string_view text) {
  if (!kind_) {
    OutputKind kind;
    Check(console_.QueryOutputKind(kind));
    kind_ = kind;
  }
  if (*kind_ == OutputKind::Console) {
    // One write per line, so that the line appears whole.
    Check(console_.Write(std::string(text) + "\r\n"));
    return;
  }
  Gather(text);
  Gather("\r\n");
}

// With 100 bytes held, a text of 60 fills the block with 28, writes it out and leaves 32 held.
void Transcript::Gather(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t take = std::min(BlockSize - used_, bytes.size());
    std::memcpy(block_ + used_, bytes.data(), take);
    used_ += take;
    bytes.remove_prefix(take);
    if (used_ == BlockSize) {
      // The block is gone whether or not the write succeeds, as it would be from a system buffer.
      used_ = 0;
      Check(console_.Write({block_, BlockSize}));
    }
  }
}

void Transcript::Flush() {
  if (used_ > 0) {
    // Emptied before the write, so that a failure report after a failed write does not send the
    // same bytes again.
    const std::size_t size = std::exchange(used_, 0);
    Check(console_.Write({block_, size}));
  }
}

void Transcript::WaitForEnter() {
  for (;;) {
    std::optional<unsigned char> byte;
    Check(console_.ReadByte(byte));
    if (!byte || *byte == '\n' || *byte == CtrlZ) {
      return;
    }
  }
}

// Drops the codes instead of calling Check: this runs inside the handler of a failure, where a
// second one would leave RunMerge uncaught.
void Transcript::WriteFailureReport(const std::vector<TextPiece>& report) {
  if (used_ > 0) {
    console_.Write({block_, used_});
    used_ = 0;
  }
  console_.WriteText(report);
}

}  // namespace bulkjoin
