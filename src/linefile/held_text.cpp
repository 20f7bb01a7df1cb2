#include "linefile/held_text.h"

#include <algorithm>
#include <cstring>

#include "linefile/line_file_failures.h"

namespace bulkjoin {

InputFile& HeldSource(const HeldText& held, std::unique_ptr<InputFile>& reopened) {
  if (held.File != nullptr) {
    return *held.File;
  }
  if (held.OpenAgainIn == nullptr ||
      held.OpenAgainIn->OpenInput(held.Path, reopened) != OpenOutcome::Opened ||
      reopened->State() != held.Counted) {
    FailRead(held.Path);
  }
  return *reopened;
}

std::size_t ReadHeldAgain(const HeldText& held, InputFile& source, std::int64_t offset, char* into,
                          std::size_t size) {
  std::size_t got = 0;
  if (!source.ReadAt(offset, into, size, got) || got == 0 ||
      std::memchr(into, '\0', got) != nullptr) {
    FailRead(held.Path);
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
