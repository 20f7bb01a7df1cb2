// The portable defaults of the platform interface, for sides that have nothing better.
#include "platform/platform.h"

#include <algorithm>

namespace bulkjoin {

CopyOutcome OutputFile::CopyFrom(InputFile& file, std::int64_t offset, std::int64_t size) {
  constexpr std::int64_t Stretch = std::int64_t{1} << 20;
  const std::unique_ptr<char[]> buffer(
      new char[static_cast<std::size_t>(std::clamp<std::int64_t>(size, 1, Stretch))]);
  while (size > 0) {
    std::size_t got = 0;
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(size, Stretch));
    if (!file.ReadAt(offset, buffer.get(), wanted, got) || got == 0) {
      return CopyOutcome::ReadFailed;
    }
    if (!Write(buffer.get(), got)) {
      return CopyOutcome::WriteFailed;
    }
    offset += static_cast<std::int64_t>(got);
    size -= static_cast<std::int64_t>(got);
  }
  return CopyOutcome::Copied;
}

PathKind FileSystem::KindOf(const std::string& path) {
  return IsPresent(path) ? PathKind::File : PathKind::Missing;
}

bool FileSystem::ListFolder(const std::string&, std::vector<std::string>&) {
  return false;
}

bool FileSystem::CanKeepOpen(InputFile&) {
  return true;
}

}  // namespace bulkjoin
