#include "linefile/held_text.h"

#include <cstring>

#include "linefile/line_file_failures.h"

namespace bulkjoin {

std::size_t ReadHeldAgain(const HeldText& held, std::int64_t offset, char* into, std::size_t size) {
  std::size_t got = 0;
  if (held.File == nullptr || !held.File->ReadAt(offset, into, size, got) || got == 0 ||
      std::memchr(into, '\0', got) != nullptr) {
    FailRead(held.Path);
  }
  return got;
}

void FailIfChanged(const HeldText& held) {
  if (held.File == nullptr || !held.File->Unchanged()) {
    FailRead(held.Path);
  }
}

std::shared_ptr<HeldText> HeldInputs::Hold(FileSystem& files, std::unique_ptr<InputFile>& file,
                                           const std::string& path) {
  // A held file that no list refers to (one with no lines) has closed already.
  std::erase_if(held_, [](const std::weak_ptr<HeldText>& held) { return held.expired(); });
  if (file->Size() < rule_.From || held_.size() >= rule_.Most || !files.CanKeepOpen(*file)) {
    return nullptr;
  }
  // Taken with the first held file, before a file's second half is counted on a second thread,
  // which must find them there.
  StretchBuffer(0);
  auto held = std::make_shared<HeldText>();
  held->File = std::move(file);
  held->Path = path;
  held_.push_back(held);
  return held;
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
    }
  }
  held_.clear();
  stretches_.reset();
}

}  // namespace bulkjoin
