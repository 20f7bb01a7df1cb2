/*
 * Keeps large inputs on disk and reads them again later, checking that their bytes are still those
 * that were counted. HeldInputs::Hold decides whether a file goes into memory or becomes a
 * HeldText, and BlockHashes turns counted bytes into one hash per block. A later reader gets the
 * file from HeldSource and reads it through ReadHeldAgain, where a SumCheck can compare the
 * hashes. HeldInputs has only weak references to the texts, so it does not keep them alive;
 * Release closes those that remain.
 */
#include "linefile/held_text.h"

#include <algorithm>

#include "linefile/line_file_failures.h"

// Inlined: the Windows program takes the hash as the Linux one does, with no library of its own.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace bulkjoin {

namespace {

static_assert(sizeof(XXH3_state_t) <= StreamHash::StateBytes && alignof(XXH3_state_t) <= 64,
              "StreamHash keeps room for XXH3's state");

// The storage is unsigned char, in which XXH3's plain state comes to exist as it is first used.
XXH3_state_t* HashState(unsigned char* storage) {
  return reinterpret_cast<XXH3_state_t*>(storage);
}

const XXH3_state_t* HashState(const unsigned char* storage) {
  return reinterpret_cast<const XXH3_state_t*>(storage);
}

}  // namespace

void StreamHash::Reset() noexcept {
  XXH3_64bits_reset(HashState(state_));
}

void StreamHash::Add(std::string_view bytes) noexcept {
  XXH3_64bits_update(HashState(state_), bytes.data(), bytes.size());
}

// Taking the digest leaves the state as it was, so a caller must Reset before hashing other bytes.
std::uint64_t StreamHash::Value() const noexcept {
  return XXH3_64bits_digest(HashState(state_));
}

void BlockHashes::Add(std::int64_t offset, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const std::int64_t block = offset / SumBlock;
    if (block != block_) {
      block_ = block;
      hash_.Reset();
    }
    // Cuts the bytes at the block's end: 1,000 bytes at offset 1,048,000 give 576 to block 0,
    // whose hash is then stored, and 424 to block 1.
    const auto size = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(bytes.size()), (block + 1) * SumBlock - offset));
    hash_.Add(bytes.substr(0, size));
    offset += static_cast<std::int64_t>(size);
    bytes.remove_prefix(size);
    if (offset % SumBlock == 0) {
      sums_[static_cast<std::size_t>(block)] = hash_.Value();
      block_ = -1;
    }
  }
}

// Stores the hash of a last, shorter block. A text that ends exactly on a block boundary has
// stored it in Add, and nothing is left to do.
void BlockHashes::Finish() noexcept {
  if (block_ >= 0) {
    sums_[static_cast<std::size_t>(block_)] = hash_.Value();
    block_ = -1;
  }
}

void SumCheck::Add(std::int64_t offset, std::string_view bytes) {
  // A jump, or the first call, as next_ starts at -1, drops the hash begun. Reading from 1,500,000
  // leaves block 1 unchecked; checking starts with block 2, at 2,097,152.
  if (offset != next_) {
    whole_ = offset % SumBlock == 0;
    hash_.Reset();
  }
  while (!bytes.empty()) {
    const std::int64_t block = offset / SumBlock;
    // The last block ends with the counted text, as its stored hash does: with a Length of
    // 1,500,000, block 1 ends there and not at 2,097,152.
    const std::int64_t blockEnd = std::min((block + 1) * SumBlock, held_->Length);
    const auto size = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()), blockEnd - offset));
    if (size == 0) {
      break;  // past the bytes that were counted: the reader fails on them itself
    }
    if (whole_) {
      hash_.Add(bytes.substr(0, size));
    }
    offset += static_cast<std::int64_t>(size);
    bytes.remove_prefix(size);
    if (offset == blockEnd) {
      if (whole_ && static_cast<std::size_t>(block) < held_->Sums.size() &&
          held_->Sums[static_cast<std::size_t>(block)] != hash_.Value()) {
        FailRead(held_->Path);
      }
      // The bytes that follow begin a new block at its start, so it can be checked even if this
      // one could not.
      whole_ = true;
      hash_.Reset();
    }
  }
  next_ = offset;
}

// The result may refer to the file that `reopened` owns, so the caller must keep that alive while
// reading.
InputFile& HeldSource(const HeldText& held, std::unique_ptr<InputFile>& reopened) {
  if (held.File != nullptr) {
    return *held.File;
  }
  // Release clears both File and OpenAgainIn, so a text used after it fails here.
  if (held.OpenAgainIn == nullptr) {
    FailRead(held.Path);
  }
  switch (held.OpenAgainIn->OpenInput(held.Path, reopened)) {
    case OpenOutcome::Opened:
      // The path may now lead to another file, so the state is compared before a byte is read.
      if (reopened->State() != held.Counted) {
        FailRead(held.Path);
      }
      return *reopened;
    case OpenOutcome::TooManyOpen:
      FailTooManyOpen();
    case OpenOutcome::CannotOpen:
    case OpenOutcome::CannotRead:
      break;
  }
  FailRead(held.Path);
}

std::size_t ReadHeldAgain(const HeldText& held, InputFile& source, std::int64_t offset, char* into,
                          std::size_t size, SumCheck* sums) {
  std::size_t got = 0;
  // Fewer bytes than asked for are accepted, so callers must advance by the returned count. None
  // at all is a failure, so `size` must not be zero.
  if (!source.ReadAt(offset, into, size, got) || got == 0) {
    FailRead(held.Path);
  }
  // Both passes go over one piece before the next: 150,000 bytes make two pieces of 65,536 and one
  // of 18,928.
  for (std::size_t at = 0; at < got; at += CachedPiece) {
    const std::string_view piece(into + at, std::min(CachedPiece, got - at));
    if (piece.find('\0') != std::string_view::npos) {
      FailRead(held.Path);
    }
    if (sums != nullptr) {
      sums->Add(offset + static_cast<std::int64_t>(at), piece);
    }
  }
  return got;
}

void FailIfChanged(const HeldText& held, InputFile& source) {
  if (!source.Unchanged()) {
    FailRead(held.Path);
  }
}

void FailIfChanged(const HeldText& held) {
  if (held.File == nullptr) {
    FailRead(held.Path);
  }
  FailIfChanged(held, *held.File);
}

std::shared_ptr<HeldText> HeldInputs::Hold(FileSystem& files, std::unique_ptr<InputFile>& file,
                                           const std::string& path) {
  const std::int64_t size = file->Size();
  // A file that reports no size may have no positions to read it again at either.
  if (size <= 0) {
    return nullptr;
  }
  // Compared with what is left of the budget, so the total cannot pass it. With 1,000,000 of
  // 1,048,576 bytes used, a file of 50,000 is held, yet a later one of 40,000 still fits in
  // memory.
  if (size <= rule_.InMemory - inMemory_) {
    inMemory_ += size;
    return nullptr;
  }
  if (held_.size() >= 2 * sweptAt_) {
    // A held file that no list refers to (one with no lines) has closed already.
    std::erase_if(held_, [](const std::weak_ptr<HeldText>& held) { return held.expired(); });
    open_ = static_cast<std::size_t>(std::count_if(
        held_.begin(), held_.end(),
        [](const std::weak_ptr<HeldText>& held) { return held.lock()->File != nullptr; }));
    sweptAt_ = held_.size();
  }
  // Files closed since the last sweep still count in open_, so the limit may be met early but is
  // not exceeded.
  const bool keepOpen = open_ < rule_.MostOpen && files.CanKeepOpen(*file);
  // Taken with the first held file, before a file's second half is counted on a second thread,
  // which must find them there.
  StretchBuffer(0);
  auto held = std::make_shared<HeldText>();
  held->File = std::move(file);
  held->Path = path;
  held->Counted = held->File->State();
  if (keepOpen) {
    ++open_;
  } else {
    held->OpenAgainIn = &files;
  }
  held_.push_back(held);
  const FileIdentity identity = held->Counted.Identity;
  // A file held again after a change replaces its older entry, so lookups find the newest count.
  byIdentity_[{identity.Volume, identity.Index}] = held;
  return held;
}

std::shared_ptr<HeldText> HeldInputs::AlreadyCounted(const InputFile& file) const {
  const FileIdentity identity = file.Identity();
  const auto found = byIdentity_.find({identity.Volume, identity.Index});
  if (found == byIdentity_.end()) {
    return nullptr;
  }
  std::shared_ptr<HeldText> held = found->second.lock();
  // The identity alone is not enough: a file written since it was counted has another state and
  // must be counted anew.
  return held != nullptr && held->Counted == file.State() ? held : nullptr;
}

std::vector<FileIdentity> HeldInputs::Identities() const {
  std::vector<FileIdentity> identities;
  for (const std::weak_ptr<HeldText>& entry : held_) {
    const std::shared_ptr<HeldText> held = entry.lock();
    if (held != nullptr && held->File != nullptr) {
      identities.push_back(held->File->Identity());
    }
  }
  return identities;
}

// `which` is 0 or 1, the halves of one allocation made at the first call and kept until Release.
char* HeldInputs::StretchBuffer(std::size_t which) {
  if (!stretches_) {
    stretches_ = LargeBuffer(2 * HeldStretch);
  }
  return stretches_.get() + which * HeldStretch;
}

void HeldInputs::Release() {
  for (const std::weak_ptr<HeldText>& entry : held_) {
    // The lists may still own these texts, so the files are closed inside them rather than left to
    // their destruction.
    if (const std::shared_ptr<HeldText> held = entry.lock()) {
      held->File.reset();
      held->OpenAgainIn = nullptr;
    }
  }
  held_.clear();
  byIdentity_.clear();
  sweptAt_ = 0;
  open_ = 0;
  stretches_.reset();
}

}  // namespace bulkjoin
