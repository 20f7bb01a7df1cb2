// OutputWriter: the output's bytes go to the file from a second thread, in the order they are
// given, so that the system's copying of one block overlaps the preparing of the next. On a
// gigabyte deck the writing and the reading of the includes each cost about as much as the other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace bulkjoin {

struct HeldText;

class OutputWriter {
 public:
  static constexpr std::size_t BlockSize = std::size_t{1} << 20;

  // `expectedSize` is about how many bytes will be given: it decides how many blocks may be used.
  OutputWriter(OutputFile& out, std::int64_t expectedSize);
  // Stops the thread. Bytes still waiting are dropped: the run is failing by then.
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Copies `bytes` into the block being gathered.
  void Put(std::string_view bytes) {
    if (current_ != NoBlock && bytes.size() < BlockSize - used_) {
      std::memcpy(blocks_.get() + current_ * BlockSize + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
      return;
    }
    PutAcrossBlocks(bytes);
  }
  // The bytes that the block being gathered can still take.
  std::size_t RoomLeft() const { return current_ == NoBlock ? 0 : BlockSize - used_; }
  // Room for `size` bytes (at most a block) at the end of the block being gathered, which is
  // closed first and another taken if it has less. The caller then says how many it filled.
  char* Room(std::size_t size);
  void Filled(std::size_t size) { used_ += size; }
  // Appends `size` bytes of a held file from `from` on, copied file to file.
  void PutHeldCopy(const HeldText& held, std::int64_t from, std::int64_t size);
  // Waits until everything given is written, and throws the first failure met on the way.
  void Finish();
  // Writes what was handed to the thread, not the block being gathered, and throws its failure if
  // it had one: a failure here must not hide one that came earlier in the output.
  void ThrowEarlierFailure();

 private:
  // One thing to write: a gathered block (its index and bytes), or a piece of held file to copy.
  struct Job {
    std::size_t Block = 0;
    std::string_view Bytes;
    const HeldText* Held = nullptr;
    std::int64_t HeldFrom = 0;
    std::int64_t HeldSize = 0;
  };

  void PutAcrossBlocks(std::string_view bytes);
  void TakeBlock();
  void Submit(const Job& job);
  void SubmitBlock();
  void Run();
  void Execute(const Job& job);

  static constexpr std::size_t MostBlocks = 16;
  static constexpr std::size_t NoBlock = MostBlocks;

  OutputFile& out_;
  std::shared_ptr<char[]> blocks_;
  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::vector<std::size_t> freeBlocks_;
  bool finishing_ = false;  // no more jobs come: the thread ends once the queue is empty
  bool dropping_ = false;   // the run gave up: jobs left are dropped unwritten
  std::exception_ptr failure_;
  // The block being gathered, owned by this side until it is submitted.
  std::size_t current_ = NoBlock;
  std::size_t used_ = 0;
  std::thread thread_;
};

}  // namespace bulkjoin
