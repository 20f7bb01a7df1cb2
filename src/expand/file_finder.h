// Finding the file an include names. Decks written on Windows name their files in any letter case,
// since Windows finds them so; on a host whose file names differ by letter case, a path that is not
// found as written is resolved one component at a time against the folders' entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace bulkjoin {

// The key under which names that differ only in letter case meet: A-Z folded the way the code
// page folds them, the second byte of a two-byte character left alone.
std::string CaseFoldKey(std::string_view name, const CodePage& code);

// Lives for one run: folder listings and resolved folders are kept, so that many includes in one
// large folder cost one listing of it. Files that appear during the run are not seen by it.
class FileFinder {
 public:
  FileFinder(FileSystem& files, const PathStyle& paths, const CodePage& code)
      : files_(files), paths_(paths), code_(code) {}

  // The path of the existing file that `path` names: `path` itself when it is found as written
  // (one look-up, as when nothing else is tried). Otherwise, where the host's PathStyle asks for
  // it, the path is resolved one component at a time: a component there as written is taken as it
  // is; one that is not is matched, in any letter case, against the entries of its folder that are
  // of the kind it needs (a folder, or a file for the last one), and taken when exactly one
  // matches. Nullopt when nothing is found.
  std::optional<std::string> FindFile(const std::string& path);

 private:
  // Entries of one folder by their CaseFoldKey.
  using Listing = std::unordered_map<std::string, std::vector<std::string>>;

  // The folder that `directory` (empty, or ending with a separator) names, spelled the same way.
  std::optional<std::string> FindFolder(const std::string& directory);
  // The only entry of `folder` (a found directory part) of kind `kind` whose name is `name` in any
  // letter case.
  std::optional<std::string> MatchEntry(const std::string& folder, std::string_view name,
                                        PathKind kind);
  const Listing& ListingOf(const std::string& folder);

  FileSystem& files_;
  const PathStyle& paths_;
  const CodePage& code_;
  std::unordered_map<std::string, std::optional<std::string>> folders_;
  std::unordered_map<std::string, Listing> listings_;
};

}  // namespace bulkjoin
