// An in-memory file system for the core's tests: files are byte strings, identities are handed out
// per name, and any file can be made to refuse opening or writing.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace bulkjoin::testing {

class MemoryFileSystem : public FileSystem {
 public:
  std::map<std::string, std::string> Files;
  std::set<std::string> Locked;       // cannot be opened, for reading or for writing
  std::set<std::string> Unreadable;   // opens, then fails to read
  std::size_t WriteLimit = SIZE_MAX;  // bytes that writes may store in all before they fail
  bool RenameRefused = false;         // the commit cannot replace the output's name
  bool HoldFiles = false;             // inputs may be kept open (CanKeepOpen), and so held
  bool SizesUnknown = false;          // inputs report a size of 0, as files in /proc do
  // Files whose bytes are their text over and over, up to this size: large files that take
  // no memory.
  std::map<std::string, std::int64_t> RepeatedTo;
  // The most that one read of an input returns: the system may return less than was asked.
  std::size_t MostPerRead = SIZE_MAX;
  // Files whose size and times have changed since they were opened. A change of bytes alone is
  // one that falls within the clock's resolution, which only the bytes themselves can tell.
  std::set<std::string> Touched;
  // Folders are those that hold a file or a folder named here, with '/' between names.
  std::set<std::string> Folders;
  std::map<std::string, int> Listings;  // how often each folder was listed
  std::size_t OpenInputs = 0;           // inputs open now
  std::size_t MostOpenInputs = 0;       // the most that were open at once

  bool IsPresent(const std::string& path) override { return Files.count(path) > 0; }

  PathKind KindOf(const std::string& path) override {
    if (Files.count(path) > 0) {
      return PathKind::File;
    }
    return IsFolder(path) ? PathKind::Folder : PathKind::Missing;
  }

  bool ListFolder(const std::string& path, std::vector<std::string>& names) override {
    ++Listings[path];
    if (!path.empty() && !IsFolder(path)) {
      return false;
    }
    const std::string prefix = path.empty() || path.back() == '/' ? path : path + '/';
    std::set<std::string> found;
    ForEachName([&](const std::string& name) {
      if (name.size() > prefix.size() && name.starts_with(prefix)) {
        const std::size_t end = name.find('/', prefix.size());
        const std::string entry = name.substr(prefix.size(), end - prefix.size());
        if (!entry.empty()) {
          found.insert(entry);
        }
      }
    });
    names.assign(found.begin(), found.end());
    return true;
  }

  // An input reads what the file holds at the time of each read, as a file on disk would.
  OpenOutcome OpenInput(const std::string& path, std::unique_ptr<InputFile>& file) override {
    if (Files.count(path) == 0 || Locked.count(path)) {
      return OpenOutcome::CannotOpen;
    }
    file = std::make_unique<MemoryInputFile>(*this, path);
    return OpenOutcome::Opened;
  }

  bool CanKeepOpen(InputFile&) override { return HoldFiles; }

  // The output's bytes are gathered apart and take the name at the commit, as a temporary file
  // renamed over it would.
  std::unique_ptr<OutputFile> OpenOutput(const std::string& path, std::int64_t,
                                         const std::vector<FileIdentity>&,
                                         bool& tooManyOpen) override {
    tooManyOpen = false;
    if (Locked.count(path)) {
      return nullptr;
    }
    std::optional<FileIdentity> previous;
    if (Files.count(path) > 0) {
      previous = IdentityOf(path);
    }
    return std::make_unique<MemoryOutput>(*this, path, previous);
  }

  // Moves a file to another name, over whatever was there, as rename does: it keeps its identity.
  void Rename(const std::string& from, const std::string& to) {
    const FileIdentity identity = IdentityOf(from);
    Files[to] = std::move(Files.at(from));
    Files.erase(from);
    identities_.erase(from);
    identities_[to] = identity.Index;
  }

  FileIdentity IdentityOf(const std::string& path) {
    auto [entry, added] = identities_.try_emplace(path, identities_.size() + 1);
    return {1, entry->second};
  }

 private:
  class MemoryInputFile : public InputFile {
   public:
    MemoryInputFile(MemoryFileSystem& files, std::string path)
        : files_(files),
          path_(std::move(path)),
          // A file touched before it was opened shows it in its times.
          opened_{files_.IdentityOf(path_),
                  files_.SizesUnknown ? 0
                  : files_.RepeatedTo.count(path_) > 0
                      ? files_.RepeatedTo[path_]
                      : static_cast<std::int64_t>(files_.Files[path_].size()),
                  static_cast<std::int64_t>(files_.Touched.count(path_))} {
      files_.MostOpenInputs = std::max(files_.MostOpenInputs, ++files_.OpenInputs);
    }
    ~MemoryInputFile() override { --files_.OpenInputs; }
    MemoryInputFile(const MemoryInputFile&) = delete;
    MemoryInputFile& operator=(const MemoryInputFile&) = delete;
    bool ReadAt(std::int64_t offset, char* data, std::size_t size, std::size_t& got) override {
      if (files_.Unreadable.count(path_)) {
        return false;
      }
      // Looked up without operator[]: the output is written from another thread meanwhile.
      const auto file = files_.Files.find(path_);
      if (file == files_.Files.end()) {
        return false;
      }
      const std::string& bytes = file->second;
      const auto repeated = files_.RepeatedTo.find(path_);
      const std::int64_t end = repeated != files_.RepeatedTo.end()
                                   ? repeated->second
                                   : static_cast<std::int64_t>(bytes.size());
      size = std::min(size, files_.MostPerRead);
      got = offset < end && !bytes.empty() ? static_cast<std::size_t>(std::min<std::int64_t>(
                                                 static_cast<std::int64_t>(size), end - offset))
                                           : 0;
      for (std::size_t done = 0; done < got;) {
        const auto at = static_cast<std::size_t>((offset + static_cast<std::int64_t>(done)) %
                                                 static_cast<std::int64_t>(bytes.size()));
        const std::size_t piece = std::min(got - done, bytes.size() - at);
        std::copy_n(bytes.data() + at, piece, data + done);
        done += piece;
      }
      return true;
    }

    const FileState& State() const override { return opened_; }
    bool Unchanged() override { return files_.Touched.count(path_) == 0; }

   private:
    MemoryFileSystem& files_;
    std::string path_;
    FileState opened_;
  };

  class MemoryOutput : public OutputFile {
   public:
    MemoryOutput(MemoryFileSystem& files, std::string path, std::optional<FileIdentity> previous)
        : files_(files), path_(std::move(path)), previous_(previous) {}
    std::optional<FileIdentity> Previous() const override { return previous_; }
    bool Write(const char* data, std::size_t size) override {
      const std::size_t room = std::min(size, files_.WriteLimit);
      bytes_.append(data, room);
      files_.WriteLimit -= room;
      return room == size;
    }
    bool Commit() override {
      if (files_.RenameRefused) {
        return false;
      }
      files_.Files[path_] = std::move(bytes_);
      return true;
    }
    NameRefusal Refusal() const override {
      return files_.RenameRefused ? NameRefusal::Held : NameRefusal::None;
    }
    void RollBack() override { bytes_.clear(); }

   private:
    MemoryFileSystem& files_;
    std::string path_;
    std::optional<FileIdentity> previous_;
    std::string bytes_;
  };

  bool IsFolder(const std::string& path) {
    if (path.empty()) {
      return false;
    }
    const std::string prefix = path.back() == '/' ? path : path + '/';
    bool found = Folders.count(path) > 0;
    ForEachName([&](const std::string& name) { found = found || name.starts_with(prefix); });
    return found;
  }

  template <typename Visit>
  void ForEachName(Visit visit) {
    for (const std::string& folder : Folders) {
      visit(folder);
    }
    for (const auto& file : Files) {
      visit(file.first);
    }
  }

  std::map<std::string, std::uint64_t> identities_;
};

}  // namespace bulkjoin::testing
