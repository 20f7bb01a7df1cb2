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
  // it, the path is read as Windows reads it, by its spelling alone: empty components and "." go,
  // and ".." takes away the component before it. Then it is resolved one component at a time: a
  // component there as written is taken as it is; one that is not is matched, in any letter case,
  // against the entries of its folder that are of the kind it needs (a folder, or a file for the
  // last one), and taken when exactly one matches. Nullopt when nothing is found. Time and memory
  // grow with the path's length, never faster.
  std::optional<std::string> FindFile(const std::string& path);

 private:
  // Entries of one folder by their CaseFoldKey.
  using Listing = std::unordered_map<std::string, std::vector<std::string>>;

  // A path by its spelling: its root (a separator, or nothing) and its components, collapsed.
  struct Spelling {
    std::string_view Root;
    std::vector<std::string_view> Names;
    bool EndsWithSeparator = false;
  };
  Spelling SpellOut(std::string_view path) const;

  // The folder that `root` and `names` name, ending with a separator unless it is the current one.
  std::optional<std::string> FindFolder(std::string_view root,
                                        const std::vector<std::string_view>& names);
  // Appends to `path`, a found folder, its entry `name` of kind `kind`: as written, or else the
  // only entry that matches it in any letter case. False, `path` unchanged, when there is none.
  bool AppendEntry(std::string& path, std::string_view name, PathKind kind);
  const Listing& ListingOf(const std::string& folder);

  FileSystem& files_;
  const PathStyle& paths_;
  const CodePage& code_;
  // Found folders by their spelling, collapsed: one for each folder that includes name.
  std::unordered_map<std::string, std::optional<std::string>> folders_;
  std::unordered_map<std::string, Listing> listings_;
};

}  // namespace bulkjoin
