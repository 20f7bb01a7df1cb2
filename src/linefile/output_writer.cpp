#include "linefile/output_writer.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <system_error>
#include <utility>

#include "linefile/held_text.h"
#include "linefile/line_file_failures.h"

namespace bulkjoin {

OutputWriter::OutputWriter(OutputFile& out, std::int64_t expectedSize) : out_(out) {
  // Enough blocks to prepare the next file while a large one is copied, but no more than the
  // output fills: a small deck must not pay for memory it never uses. A written block is the next
  // one used again, so only as many are touched, and cost fresh memory, as ever wait at once.
  const auto wanted =
      static_cast<std::size_t>(std::max<std::int64_t>(expectedSize, 1) - 1) / BlockSize + 1;
  std::size_t count = std::min(wanted, MostBlocks);
  try {
    blocks_ = LargeBuffer(BlockSize * count, BufferUse::AsNeeded);
  } catch (const std::bad_alloc&) {
    // Short of memory: one block still writes everything, only without running ahead.
    count = 1;
    blocks_ = LargeBuffer(BlockSize);
  }
  for (std::size_t block = 0; block < count; ++block) {
    freeBlocks_.push_back(block);
  }
  try {
    thread_ = StartHelperThread([this] { Run(); });
  } catch (const std::system_error&) {
    // No second thread to be had: everything is written here, as it is given.
  } catch (const std::bad_alloc&) {
  }
}

OutputWriter::~OutputWriter() {
  if (thread_.joinable()) {
    {
      const std::lock_guard lock(mutex_);
      finishing_ = true;
      dropping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
}

void OutputWriter::PutAcrossBlocks(std::string_view bytes) {
  while (!bytes.empty()) {
    if (current_ == NoBlock) {
      TakeBlock();
    }
    const std::size_t size = std::min(bytes.size(), BlockSize - used_);
    std::memcpy(blocks_.get() + current_ * BlockSize + used_, bytes.data(), size);
    used_ += size;
    bytes.remove_prefix(size);
    if (used_ == BlockSize) {
      SubmitBlock();
    }
  }
}

char* OutputWriter::Room(std::size_t size) {
  assert(size <= BlockSize && "no more room than a block");
  if (RoomLeft() < size) {
    SubmitBlock();
    TakeBlock();
  }
  return blocks_.get() + current_ * BlockSize + used_;
}

void OutputWriter::TakeBlock() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !freeBlocks_.empty() || failure_; });
  if (failure_) {
    std::rethrow_exception(failure_);
  }
  current_ = freeBlocks_.back();
  freeBlocks_.pop_back();
  used_ = 0;
}

void OutputWriter::PutHeldCopy(const HeldText& held, std::int64_t from, std::int64_t size) {
  SubmitBlock();
  Submit({NoBlock, {}, &held, from, size});
}

void OutputWriter::Finish() {
  SubmitBlock();
  ThrowEarlierFailure();
}

void OutputWriter::ThrowEarlierFailure() {
  if (thread_.joinable()) {
    {
      const std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  if (failure_) {
    std::rethrow_exception(failure_);
  }
}

void OutputWriter::SubmitBlock() {
  if (current_ == NoBlock || used_ == 0) {
    return;
  }
  const std::size_t block = current_;
  current_ = NoBlock;
  Submit({block, {blocks_.get() + block * BlockSize, used_}, nullptr});
}

void OutputWriter::Submit(const Job& job) {
  if (!thread_.joinable()) {
    Execute(job);
    if (job.Block != NoBlock) {
      freeBlocks_.push_back(job.Block);
    }
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    if (failure_) {
      // Whatever failed came earlier in the output than this, so it is the failure to report.
      if (job.Block != NoBlock) {
        freeBlocks_.push_back(job.Block);
      }
      std::rethrow_exception(failure_);
    }
    jobs_.push_back(job);
  }
  changed_.notify_all();
}

void OutputWriter::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return finishing_ || !jobs_.empty(); });
    if (jobs_.empty()) {
      return;
    }
    const Job job = jobs_.front();
    jobs_.pop_front();
    // After a failure, or once the run has given up, what is left is dropped.
    const bool write = !failure_ && !dropping_;
    lock.unlock();
    std::exception_ptr failed;
    if (write) {
      try {
        Execute(job);
      } catch (...) {
        failed = std::current_exception();
      }
    }
    lock.lock();
    if (failed && !failure_) {
      failure_ = std::move(failed);
    }
    if (job.Block != NoBlock) {
      freeBlocks_.push_back(job.Block);
    }
    changed_.notify_all();
  }
}

void OutputWriter::Execute(const Job& job) {
  if (job.Held == nullptr) {
    if (!out_.Write(job.Bytes.data(), job.Bytes.size())) {
      FailWrite();
    }
    return;
  }
  // The bytes go file to file, never through memory: the file is looked at before and after.
  FailIfChanged(*job.Held);
  switch (out_.CopyFrom(*job.Held->File, job.HeldFrom, job.HeldSize)) {
    case CopyOutcome::Copied:
      FailIfChanged(*job.Held);
      return;
    case CopyOutcome::ReadFailed:
      FailRead(job.Held->Path);
    case CopyOutcome::WriteFailed:
      FailWrite();
  }
}

}  // namespace bulkjoin
