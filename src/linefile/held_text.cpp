#include "linefile/held_text.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "linefile/line_file_failures.h"

namespace bulkjoin {

static_assert(std::endian::native == std::endian::little, "words are summed as little-endian");

namespace {

// Bytes are summed as 64-bit words, and the words of each chunk of 256 bytes of the file weighted
// alike, by an odd number that the chunk's place gives: a changed byte always changes the sum.
constexpr std::uint64_t ChunkBytes = 256;
constexpr std::size_t Lanes = 4;  // sums kept side by side, in vector lanes
constexpr std::size_t ChunkWords = ChunkBytes / 8;

std::uint64_t Weight(std::uint64_t chunk) {
  return 2 * chunk + 1;
}

// The term of one byte at `position`: its place in its word, times its chunk's weight.
std::uint64_t ByteTerm(std::uint64_t position, char byte) {
  const std::uint64_t shifted = std::uint64_t{static_cast<unsigned char>(byte)}
                                << (8 * (position % 8));
  return shifted * Weight(position / ChunkBytes);
}

}  // namespace

std::uint64_t SumOf(std::int64_t offset, std::string_view bytes) {
  const auto start = static_cast<std::uint64_t>(offset);
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i < bytes.size() && (start + i) % ChunkBytes != 0; ++i) {
    sum += ByteTerm(start + i, bytes[i]);
  }
  // Whole chunks with additions only, which the compiler keeps in vector lanes: `running` holds
  // the sums of the words so far, and `weighted` adds them up again after each chunk, so that a
  // chunk's words count once for each chunk from it to the last. The weights follow from both.
  const std::size_t chunks = (bytes.size() - i) / ChunkBytes;
  const char* data = bytes.data() + i;
  std::uint64_t running[Lanes] = {};
  std::uint64_t weighted[Lanes] = {};
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    std::uint64_t words[ChunkWords];
    std::memcpy(words, data + chunk * ChunkBytes, sizeof words);
    std::uint64_t chunkSums[Lanes] = {};
    for (std::size_t word = 0; word < ChunkWords; word += Lanes) {
      for (std::size_t lane = 0; lane < Lanes; ++lane) {
        chunkSums[lane] += words[word + lane];
      }
    }
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
      running[lane] += chunkSums[lane];
      weighted[lane] += running[lane];
    }
  }
  std::uint64_t total = 0;
  std::uint64_t counted = 0;  // each chunk's words times (chunks - its index)
  for (std::size_t lane = 0; lane < Lanes; ++lane) {
    total += running[lane];
    counted += weighted[lane];
  }
  // The sum of index times words is chunks * total - counted.
  const std::uint64_t first = (start + i) / ChunkBytes;
  sum += Weight(first) * total + 2 * (std::uint64_t{chunks} * total - counted);
  for (i += chunks * ChunkBytes; i < bytes.size(); ++i) {
    sum += ByteTerm(start + i, bytes[i]);
  }
  return sum;
}

void AddSums(std::uint64_t* sums, std::int64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::int64_t block = offset / SumBlock;
    const auto size = static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(bytes.size()), (block + 1) * SumBlock - offset));
    sums[block] += SumOf(offset, bytes.substr(0, size));
    offset += static_cast<std::int64_t>(size);
    bytes.remove_prefix(size);
  }
}

void SumCheck::Add(std::int64_t offset, std::string_view bytes) {
  if (offset != next_) {
    whole_ = offset % SumBlock == 0;
    sum_ = 0;
  }
  while (!bytes.empty()) {
    const std::int64_t block = offset / SumBlock;
    const std::int64_t blockEnd = std::min((block + 1) * SumBlock, held_->Length);
    const auto size = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(bytes.size()), blockEnd - offset));
    if (size == 0) {
      break;  // past the bytes that were counted: the reader fails on them itself
    }
    sum_ += SumOf(offset, bytes.substr(0, size));
    offset += static_cast<std::int64_t>(size);
    bytes.remove_prefix(size);
    if (offset == blockEnd) {
      if (whole_ && static_cast<std::size_t>(block) < held_->Sums.size() &&
          held_->Sums[static_cast<std::size_t>(block)] != sum_) {
        FailRead(held_->Path);
      }
      whole_ = true;
      sum_ = 0;
    }
  }
  next_ = offset;
}

InputFile& HeldSource(const HeldText& held, std::unique_ptr<InputFile>& reopened) {
  if (held.File != nullptr) {
    return *held.File;
  }
  if (held.OpenAgainIn == nullptr) {
    FailRead(held.Path);
  }
  switch (held.OpenAgainIn->OpenInput(held.Path, reopened)) {
    case OpenOutcome::Opened:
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
  if (!source.ReadAt(offset, into, size, got) || got == 0) {
    FailRead(held.Path);
  }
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

char* HeldInputs::StretchBuffer(std::size_t which) {
  if (!stretches_) {
    stretches_ = LargeBuffer(2 * HeldStretch);
  }
  return stretches_.get() + which * HeldStretch;
}

void HeldInputs::Release() {
  for (const std::weak_ptr<HeldText>& entry : held_) {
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
