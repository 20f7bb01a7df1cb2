/*
 * Resolves a path to an existing file, first by one look-up as written, then, where the path style
 * asks for it, by matching names whatever their letter case. For the second way the path is split
 * into collapsed components, its folders are resolved from the root down, and the last component
 * is matched as a file. Two maps shared by the look-ups keep resolved folders and folder listings,
 * failures included, so a repeated name costs no second search.
 */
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
    // One byte at a time, so that the bytes of a two-byte character are never handed over for
    // folding.
    code.UpperCase(&key[pos], 1);
  }
  return key;
}

std::optional<std::string> FileFinder::FindFile(const std::string& path) {
  if (FileIsPresent(files_, path)) {
    return path;
  }
  // SpellOut reads the first byte of the path, so an empty one must stop here.
  if (!paths_.FindsCaseVariants || path.empty()) {
    return std::nullopt;
  }
  Spelling spelled = SpellOut(path);
  if (spelled.EndsWithSeparator || spelled.Names.empty()) {
    return std::nullopt;  // a folder's name
  }
  // The names are views into `path`, so this one stays valid after the pop.
  const std::string_view name = spelled.Names.back();
  spelled.Names.pop_back();
  std::optional<std::string> found = FindFolder(spelled.Root, spelled.Names);
  if (!found || !AppendEntry(*found, name, PathKind::File)) {
    return std::nullopt;
  }
  return found;
}

// Needs a non-empty path. "a/./b/../C.bdf" gives a and C.bdf; "a/../../b" gives ".." and b, since
// a is gone when the second ".." comes.
FileFinder::Spelling FileFinder::SpellOut(std::string_view path) const {
  Spelling spelled;
  std::size_t pos = 0;
  if (path[0] == paths_.Separator) {
    spelled.Root = path.substr(0, 1);
    pos = 1;
  }
  std::size_t leadingUps = 0;  // ".." that begin a relative path stay: they lead out of it
  for (;;) {
    std::size_t end = pos;
    while (end < path.size() && path[end] != paths_.Separator) {
      end += CharLength(path, end, code_);
    }
    const std::string_view name = path.substr(pos, end - pos);
    if (name == "..") {
      // Beyond the leading ".." there is a real component to take away.
      if (spelled.Names.size() > leadingUps) {
        spelled.Names.pop_back();
      } else if (spelled.Root.empty()) {
        spelled.Names.push_back(name);
        ++leadingUps;
      }  // the root's parent is the root
    } else if (!name.empty() && name != ".") {
      spelled.Names.push_back(name);
    }
    if (end == path.size()) {
      spelled.EndsWithSeparator = name.empty();
      return spelled;
    }
    pos = end + 1;
  }
}

std::optional<std::string> FileFinder::FindFolder(std::string_view root,
                                                  const std::vector<std::string_view>& names) {
  std::string spelling(root);
  for (const std::string_view name : names) {
    spelling += name;
    spelling += paths_.Separator;
  }
  // Keyed by the spelling asked for, not the one found: "Sub/" and "SUB/" are resolved separately,
  // even when both lead to one folder.
  if (const auto known = folders_.find(spelling); known != folders_.end()) {
    return known->second;
  }
  // Built in place, one component after the other: the path is never copied per component.
  std::optional<std::string> found(root);
  for (const std::string_view name : names) {
    if (!AppendEntry(*found, name, PathKind::Folder)) {
      found.reset();
      break;
    }
    *found += paths_.Separator;
  }
  folders_.emplace(std::move(spelling), found);
  return found;
}

bool FileFinder::AppendEntry(std::string& path, std::string_view name, PathKind kind) {
  const std::size_t folderEnd = path.size();
  path += name;
  const PathKind asWritten = files_.KindOf(path);
  path.resize(folderEnd);
  if (asWritten == kind) {
    path += name;
    return true;
  }
  if (asWritten != PathKind::Missing) {
    return false;  // there as written, but of the other kind
  }
  const Listing& listing = ListingOf(path);
  const auto variants = listing.find(CaseFoldKey(name, code_));
  if (variants == listing.end()) {
    return false;
  }
  // With Data.bdf and DATA.bdf in the folder, data.bdf matches neither. A folder DATA.bdf would
  // not count against the file, as the kind is checked first.
  const std::string* match = nullptr;
  for (const std::string& entry : variants->second) {
    path += entry;
    const bool fits = files_.KindOf(path) == kind;
    path.resize(folderEnd);
    if (!fits) {
      continue;
    }
    if (match != nullptr) {
      return false;  // several variants: which one the deck meant cannot be told
    }
    match = &entry;
  }
  if (match == nullptr) {
    return false;
  }
  path += *match;
  return true;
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
  // References into an unordered_map survive later insertions, so the caller's listing stays
  // valid.
  return listings_.emplace(folder, std::move(listing)).first->second;
}

}  // namespace bulkjoin
