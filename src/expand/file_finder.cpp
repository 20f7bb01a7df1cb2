#include "expand/file_finder.h"

#include <utility>

#include "expand/name_steps.h"
#include "linefile/line_file.h"

namespace bulkjoin {

std::string CaseFoldKey(std::string_view name, const CodePage& code) {
  std::string key(name);
  for (std::size_t pos = 0; pos < key.size(); ++pos) {
    if (code.IsLeadByte(static_cast<unsigned char>(key[pos])) && pos + 1 < key.size()) {
      ++pos;  // the second byte is no letter
      continue;
    }
    code.UpperCase(&key[pos], 1);
  }
  return key;
}

std::optional<std::string> FileFinder::FindFile(const std::string& path) {
  if (FileIsPresent(files_, path)) {
    return path;
  }
  if (!paths_.FindsCaseVariants || path.empty()) {
    return std::nullopt;
  }
  const std::string_view directory = DirectoryPart(path, paths_, code_);
  const std::string_view name = std::string_view(path).substr(directory.size());
  const std::optional<std::string> folder = FindFolder(std::string(directory));
  if (!folder) {
    return std::nullopt;
  }
  // A name there as written is taken: when it is no file, the include is missing.
  std::string asWritten = *folder + std::string(name);
  switch (files_.KindOf(asWritten)) {
    case PathKind::File:
      return asWritten;
    case PathKind::Missing:
      return MatchEntry(*folder, name, PathKind::File);
    case PathKind::Folder:
    case PathKind::Other:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> FileFinder::FindFolder(const std::string& directory) {
  // The current folder and the root are there as they are.
  if (directory.empty() || directory == std::string_view(&paths_.Separator, 1)) {
    return directory;
  }
  if (const auto known = folders_.find(directory); known != folders_.end()) {
    return known->second;
  }
  const std::string_view within = std::string_view(directory).substr(0, directory.size() - 1);
  const std::string_view parentPart = DirectoryPart(within, paths_, code_);
  const std::string_view name = within.substr(parentPart.size());
  std::optional<std::string> found;
  if (const std::optional<std::string> parent = FindFolder(std::string(parentPart))) {
    std::string asWritten = *parent + std::string(name);
    switch (files_.KindOf(asWritten)) {
      case PathKind::Folder:
        found = std::move(asWritten);
        break;
      case PathKind::Missing:
        found = MatchEntry(*parent, name, PathKind::Folder);
        break;
      case PathKind::File:
      case PathKind::Other:
        break;
    }
    if (found) {
      *found += paths_.Separator;
    }
  }
  folders_.emplace(directory, found);
  return found;
}

std::optional<std::string> FileFinder::MatchEntry(const std::string& folder, std::string_view name,
                                                  PathKind kind) {
  const Listing& listing = ListingOf(folder);
  const auto variants = listing.find(CaseFoldKey(name, code_));
  if (variants == listing.end()) {
    return std::nullopt;
  }
  std::optional<std::string> match;
  for (const std::string& entry : variants->second) {
    std::string path = folder + entry;
    if (files_.KindOf(path) != kind) {
      continue;
    }
    if (match) {
      return std::nullopt;  // several variants: which one the deck meant cannot be told
    }
    match = std::move(path);
  }
  return match;
}

const FileFinder::Listing& FileFinder::ListingOf(const std::string& folder) {
  if (const auto known = listings_.find(folder); known != listings_.end()) {
    return known->second;
  }
  std::vector<std::string> names;
  Listing listing;
  // A folder that cannot be listed has no variants to offer.
  if (files_.ListFolder(folder, names)) {
    for (std::string& name : names) {
      listing[CaseFoldKey(name, code_)].push_back(std::move(name));
    }
  }
  return listings_.emplace(folder, std::move(listing)).first->second;
}

}  // namespace bulkjoin
