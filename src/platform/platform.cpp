// The portable defaults of the platform interface, for sides that have nothing better.
#include "platform/platform.h"

#include <algorithm>

namespace bulkjoin {

CopyOutcome OutputFile::CopyFrom(InputFile& file, std::int64_t offset, std::int64_t size) {
  constexpr std::int64_t Stretch = std::int64_t{1} << 20;
  // The clamp keeps the buffer between one byte and 1 MiB: a 5 MiB copy reuses 1 MiB five times or
  // more.
  const std::unique_ptr<char[]> buffer(
      new char[static_cast<std::size_t>(std::clamp<std::int64_t>(size, 1, Stretch))]);
  while (size > 0) {
    std::size_t got = 0;
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(size, Stretch));
    // Reading nothing while bytes are still owed means the input ended early; without this test
    // the loop would never end.
    if (!file.ReadAt(offset, buffer.get(), wanted, got) || got == 0) {
      return CopyOutcome::ReadFailed;
    }
    if (!Write(buffer.get(), got)) {
      return CopyOutcome::WriteFailed;
    }
    // Advances by what was read, not what was wanted, so a short read just takes another turn.
    offset += static_cast<std::int64_t>(got);
    size -= static_cast<std::int64_t>(got);
  }
  return CopyOutcome::Copied;
}

// A folder comes out as Missing here, since IsPresent is true for regular files only.
PathKind FileSystem::KindOf(const std::string& path) {
  return IsPresent(path) ? PathKind::File : PathKind::Missing;
}

bool FileSystem::ListFolder(const std::string&, std::vector<std::string>&) {
  return false;
}

std::string OwnTextInLatin1(std::string_view utf8) {
  std::string bytes;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // Two-byte sequences C2 xx and C3 xx are U+0080 to U+00FF, one Latin-1 byte each.
    if ((lead == 0xC2 || lead == 0xC3) && i + 1 < utf8.size()) {
      const auto trail = static_cast<unsigned char>(utf8[i + 1]);
      // C3 A9 gives 0xC0 | 0x29 = 0xE9; the lead's low two bits become the top two.
      bytes += static_cast<char>(((lead & 0x03) << 6) | (trail & 0x3F));
      ++i;
    } else {
      // Other bytes pass through unchanged, as does a lead byte that ends the text.
      bytes += utf8[i];
    }
  }
  return bytes;
}

bool FileSystem::MayNameAFile(std::string_view) {
  return true;
}

bool FileSystem::CanKeepOpen(InputFile&) {
  return true;
}

}  // namespace bulkjoin
